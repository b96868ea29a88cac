// The omniasr family run directly, with the settings a session never changes.
//   qdev omniasr MODEL AUDIO [--verbosity V] [--language L] [--beam K] [--temperature T]
//                [--max-tokens N] [--threads N]
//     AUDIO is a file the engine decodes (as 16 kHz mono) or "silence:N" (N zero samples).
//     Prints the transcript, and for LLM models each token with its probability. Verbosity 2
//     adds tensor statistics, per-token lines and the performance report; OMNIASR_DUMP_DIR
//     and OMNIASR_BENCH work as in any run.

#include "engine/families/omniasr/omniasr.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/omniasr_model.h"
#include "tools/qdev/qdev.h"

namespace {

const char* kUsage =
    "usage: qdev omniasr MODEL AUDIO|silence:N [--verbosity V] [--language L] [--beam K] [--temperature T] "
    "[--max-tokens N] [--threads N]\n";

int run(const qdev::Args& a) {
  if (a.size() < 2 || a.size() % 2 != 0) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  omniasr_context_params p = omniasr_context_default_params();
  std::string language;
  for (size_t i = 2; i + 1 < a.size(); i += 2) {
    const std::string& k = a[i];
    bool ok = true;
    if (k == "--verbosity") {
      ok = qdev::parse_int(a[i + 1], p.verbosity);
    } else if (k == "--beam") {
      ok = qdev::parse_int(a[i + 1], p.beam_size);
    } else if (k == "--max-tokens") {
      ok = qdev::parse_int(a[i + 1], p.max_new_tokens);
    } else if (k == "--threads") {
      ok = qdev::parse_int(a[i + 1], p.n_threads);
    } else if (k == "--language") {
      language = a[i + 1];
    } else if (k == "--temperature") {
      char* end = nullptr;
      p.temperature = std::strtof(a[i + 1].c_str(), &end);
      ok = end != a[i + 1].c_str() && *end == '\0';
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (!language.empty()) p.language = language.c_str();
  std::vector<float> pcm;
  if (a[1].rfind("silence:", 0) == 0) {
    int n = 0;
    if (!qdev::parse_int(a[1].substr(8), n) || n < 0) {
      std::fprintf(stderr, "error: silence:N needs a sample count\n");
      return 2;
    }
    pcm.assign(static_cast<size_t>(n), 0.0f);
  } else {
    float* samples = nullptr;
    int32_t count = 0;
    if (sonus_audio_load(a[1].c_str(), &samples, &count, nullptr) != 0 || samples == nullptr) {
      std::fprintf(stderr, "error: cannot read audio from '%s'\n", a[1].c_str());
      return 1;
    }
    pcm.assign(samples, samples + count);
    sonus_audio_free(samples);
  }
  omniasr_context* c = omniasr_init_from_file(a[0].c_str(), &p);
  if (c == nullptr) {
    std::printf("no model\n");
    return 1;
  }
  const int n = static_cast<int>(pcm.size());
  int rc = 0;
  if (sonus_token_result* r = omniasr_transcribe_tokens(c, pcm.data(), n)) {
    std::printf("%s\n", r->text ? r->text : "");
    for (int i = 0; i < r->count; ++i)
      std::printf("  %d %s %.4f\n", r->ids[i], omniasr_token_text(c, r->ids[i]), static_cast<double>(r->probs[i]));
    sonus_token_result_free(r);
  } else if (char* text = omniasr_transcribe(c, pcm.data(), n)) {
    std::printf("%s\n", text);
    std::free(text);
  } else {
    std::printf("no text\n");
    rc = 1;
  }
  omniasr_free(c);
  return rc;
}

// `qdev gguf write --layout omniasr` needs the layout linked in
[[gnu::used]] auto* const keep_omniasr_layout = &quorle::testing::omniasr_model;

qdev::Subcommand cmd("omniasr",
                     "MODEL AUDIO|silence:N [--verbosity V] [--language L] [--beam K] [--temperature T] "
                     "[--max-tokens N] [--threads N]",
                     run);

}  // namespace
