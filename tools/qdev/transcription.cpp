// Local transcription from a shell. The real engine and the real aligner by default.
//   QDEV_FAKE_ENGINE=1 qdev ...       every command of this run uses the stand-in engine and
//                                     aligner (no model weights exist on a developer box)
//   QDEV_FAKE_ALIGNER=1 qdev ...      the real engine with the stand-in aligner (the real
//                                     aligner needs a model of its own)
//   QDEV_FAKE_ENGINE_COST_NS=N        the stand-in engine spends N ns of busy work per sample
//                                     (slow runs, to act on a file while it is transcribed)
//   QDEV_FAKE_RECOGNISER=1 qdev ...   the stand-in engine with the real aligner (on the
//                                     tone model of `qdev align tone-model`)
//   qdev tone-bursts OUT.wav HZ,HZ,.. [BURST_S GAP_S]   audio the stand-in engine can name
//   qdev transcribe-local AUDIO MODEL [LANG]            the command-line run, result as JSON
//   qdev model-rules NAME                               backend, engine-model and Japanese tests

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alignment/ctc_segment.h"
#include "records/command_result.h"
#include "testing/fake_engine.h"
#include "tools/qdev/qdev.h"
#include "transcription/local_flow.h"
#include "transcription/model_rules.h"

namespace {

using namespace quorle;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

struct FakeFromEnv {
  FakeFromEnv() {
    alignment::install_ctc_aligner();
    if (env_on("QDEV_FAKE_ENGINE") || env_on("QDEV_FAKE_RECOGNISER"))
      transcription::set_engine_api(&testing::fake_engine_api());
    if (env_on("QDEV_FAKE_ENGINE") || env_on("QDEV_FAKE_ALIGNER")) transcription::set_aligner(&testing::fake_aligner());
    if (const char* cost = std::getenv("QDEV_FAKE_ENGINE_COST_NS"))
      testing::set_fake_engine_cost_ns_per_sample(std::strtod(cost, nullptr));
  }
} fake_from_env;

int tone_bursts(const qdev::Args& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: qdev tone-bursts OUT.wav HZ,HZ,... [BURST_S GAP_S]\n");
    return 2;
  }
  std::vector<double> hz;
  std::string list = args[1];
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    hz.push_back(std::strtod(list.substr(at, comma - at).c_str(), nullptr));
    at = comma + 1;
  }
  double burst = args.size() > 2 ? std::strtod(args[2].c_str(), nullptr) : 1.0;
  double gap = args.size() > 3 ? std::strtod(args[3].c_str(), nullptr) : 2.5;
  testing::write_tone_bursts(args[0], hz, burst, gap);
  return 0;
}

int transcribe_local(const qdev::Args& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: qdev transcribe-local AUDIO MODEL [LANG]\n");
    return 2;
  }
  auto r = transcription::transcribe_local(25, args[0], args[1], args.size() > 2 ? args[2] : "zh");
  if (!r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  std::printf("OK %s\n", records::to_text(*r).c_str());
  return 0;
}

int model_rules(const qdev::Args& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: qdev model-rules NAME\n");
    return 2;
  }
  const std::string& n = args[0];
  std::printf("canonical=%s backend=%s engine_model=%d parakeet_ja=%d\n", transcription::canonical_model_name(n).c_str(),
              transcription::detect_sonus_backend(n).value_or("(none)").c_str(), transcription::is_sonus_model(n),
              transcription::is_parakeet_ja_model(n));
  return 0;
}

qdev::Subcommand tone_cmd("tone-bursts", "OUT.wav HZ,HZ,... [BURST_S GAP_S]", tone_bursts);
qdev::Subcommand local_cmd("transcribe-local", "AUDIO MODEL [LANG]", transcribe_local);
qdev::Subcommand rules_cmd("model-rules", "NAME", model_rules);

}  // namespace
