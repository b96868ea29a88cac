// The two voice-activity detectors from a shell.
//   qdev vad silero MODEL.bin FILE [--threshold P] [--probs]
//     whisper VAD: speech segments (seconds) with the transcription pipeline's settings,
//     and with --probs the probability of every 32 ms window
//   qdev vad firered MODEL.gguf FILE [--threshold P] [--probs]
//     FireRedVAD: speech spans (seconds) with the pipeline's settings. A model to try it on
//     (a hand-set energy detector): qdev gguf write fr.gguf --layout firered_vad
//   qdev vad convert MODEL.onnx OUT.bin [--version X.Y.Z]
//     converts a Silero-form ONNX model into the whisper VAD's model file
// FILE is any audio file the engine decodes (made 16 kHz mono).

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/sonus_audio.h"
#include "engine/families/firered_vad/firered_vad.h"
#include "engine/families/whisper_vad/whisper_vad.h"
#include "platform/process.h"
#include "testing/firered_vad_model.h"
#include "tools/qdev/qdev.h"

namespace {

struct Options {
  std::vector<std::string> positional;
  // A negative value means that no threshold was given; run_silero then takes 0.3 and run_firered
  // 0.4. An explicit 0 counts as given.
  float threshold = -1.0f;
  bool probs = false;
  std::string version;
};

bool parse(const qdev::Args& a, size_t from, Options& o) {
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i] == "--probs") {
      o.probs = true;
    } else if (a[i] == "--threshold" && i + 1 < a.size()) {
      const std::string& v = a[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), o.threshold);
      // Both tests are needed: for "0.5x" from_chars reports no error and stores 0.5, and only p,
      // stopped at the x, shows that text was left over.
      if (ec != std::errc() || p != v.data() + v.size()) {
        fmt::print(stderr, "error: --threshold needs a number\n");
        return false;
      }
    } else if (a[i] == "--version" && i + 1 < a.size()) {
      o.version = a[++i];
    } else {
      o.positional.push_back(a[i]);
    }
  }
  return true;
}

bool load_audio(const std::string& path, std::vector<float>& out) {
  float* samples = nullptr;
  int32_t count = 0;
  const int32_t rc = sonus_audio_load(path.c_str(), &samples, &count, nullptr);
  if (rc != 0) {
    fmt::print(stderr, "error: cannot decode {} ({})\n", path, rc);
    return false;
  }
  // The samples are copied into the vector so that the decoder's buffer can be released here and
  // callers have nothing to free.
  out.assign(samples, samples + count);
  sonus_audio_free(samples);
  return true;
}

int run_silero(const Options& o) {
  std::vector<float> audio;
  if (!load_audio(o.positional[1], audio)) return 1;
  whisper_vad_context_options copts;
  whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(o.positional[0].c_str(), copts);
  if (!ctx) return 1;
  // the transcription pipeline's settings
  whisper_vad_options vo;
  vo.threshold = o.threshold >= 0 ? o.threshold : 0.3f;
  vo.min_speech_ms = 250;
  vo.min_silence_ms = 100;
  vo.max_speech_s = 25.0f;
  vo.speech_padding_ms = 30;
  vo.samples_overlap_s = 0.1f;
  whisper_vad_segments* segs = whisper_vad_segments_from_samples(ctx, vo, audio.data(), static_cast<int>(audio.size()));
  if (!segs) {
    // The context belongs to this function, so this early exit has to free it as the normal end
    // does.
    whisper_vad_context_free(ctx);
    return 1;
  }
  if (o.probs) {
    // The probabilities are held by the context and come from the segmentation call above, so they
    // are read after that call and before the context is freed. A window is 512 samples, 0.032 s
    // at 16 kHz: window 100 starts at 3.200 s.
    const auto& probs = whisper_vad_probs(ctx);
    for (size_t i = 0; i < probs.size(); ++i) fmt::print("window {:5d} {:7.3f}s {:.4f}\n", i, i * 0.032, probs[i]);
  }
  fmt::print("{} samples ({:.2f} s), {} segments\n", audio.size(), audio.size() / 16000.0,
             whisper_vad_n_segments(segs));
  for (int i = 0; i < whisper_vad_n_segments(segs); ++i) {
    // Segment times count hundredths of a second: 152 prints as 1.52.
    fmt::print("{:.2f} {:.2f}\n", whisper_vad_segment_t0(segs, i) / 100.0, whisper_vad_segment_t1(segs, i) / 100.0);
  }
  whisper_vad_segments_free(segs);
  whisper_vad_context_free(ctx);
  return 0;
}

int run_firered(const Options& o) {
  std::vector<float> audio;
  if (!load_audio(o.positional[1], audio)) return 1;
  sonus_firered_vad* model = sonus_firered_vad_load(o.positional[0].c_str());
  if (!model) {
    fmt::print(stderr, "error: cannot load {}\n", o.positional[0]);
    return 1;
  }
  const float threshold = o.threshold >= 0 ? o.threshold : 0.4f;
  if (o.probs) {
    // This pass serves the printout only; the detection below is given the samples again and not
    // these values. Frames are 0.01 s apart, so frame 250 prints as 2.50 s.
    std::vector<float> feats = firered_vad::fbank(audio.data(), static_cast<int>(audio.size()));
    const int frames = firered_vad::frame_count(static_cast<int>(audio.size()));
    const auto probs = firered_vad::probabilities(*model, feats, frames);
    for (size_t i = 0; i < probs.size(); ++i) fmt::print("frame {:6d} {:7.2f}s {:.4f}\n", i, i * 0.01, probs[i]);
  }
  float* spans = nullptr;
  int32_t count = 0;
  const int rc = sonus_firered_vad_detect(model, audio.data(), static_cast<int32_t>(audio.size()), &spans, &count,
                                          threshold, 0.2f, 0.2f);
  // Freed before rc is tested, so success and failure both release the model. The spans are a
  // separate buffer and stay readable until std::free below.
  sonus_firered_vad_free(model);
  if (rc != 0) {
    fmt::print(stderr, "error: detection failed ({})\n", rc);
    return 1;
  }
  fmt::print("{} samples ({:.2f} s), {} spans\n", audio.size(), audio.size() / 16000.0, count);
  // The spans lie flat as start and end pairs: span 1 is in elements 2 and 3.
  for (int i = 0; i < count; ++i) fmt::print("{:.2f} {:.2f}\n", spans[2 * i], spans[2 * i + 1]);
  std::free(spans);
  return 0;
}

int run_convert(const Options& o) {
  // QUORLE_SOURCE_DIR is fixed when the program is built, so the conversion needs the script to be
  // present in that source tree at run time.
  std::vector<std::string> args = {std::string(QUORLE_SOURCE_DIR) + "/tools/silero_vad_convert.py", o.positional[0],
                                   o.positional[1]};
  if (!o.version.empty()) {
    args.push_back("--version");
    args.push_back(o.version);
  }
  auto out = quorle::platform::run_process("/usr/bin/python3", args, {});
  if (!out) {
    fmt::print(stderr, "error: {}\n", out.error());
    return 1;
  }
  // Both output streams of the script are passed on before its status is tested, so its own
  // messages are seen when it fails too.
  fmt::print("{}", out->out);
  fmt::print(stderr, "{}", out->err);
  if (!out->success()) return 1;
  fmt::print("wrote {}\n", o.positional[1]);
  return 0;
}

int run(const qdev::Args& a) {
  Options o;
  // The order matters: a[0] must exist before parse starts at index 1, and the count of exactly
  // two lets the three runners read positional[0] and positional[1] without a check of their own.
  if (a.empty() || !parse(a, 1, o) || o.positional.size() != 2) {
    fmt::print(stderr,
               "usage: qdev vad silero MODEL.bin FILE [--threshold P] [--probs]\n"
               "       qdev vad firered MODEL.gguf FILE [--threshold P] [--probs]\n"
               "       qdev vad convert MODEL.onnx OUT.bin [--version X.Y.Z]\n");
    return 2;
  }
  if (a[0] == "silero") return run_silero(o);
  if (a[0] == "firered") return run_firered(o);
  if (a[0] == "convert") return run_convert(o);
  fmt::print(stderr, "error: unknown vad command {}\n", a[0]);
  return 2;
}

// keeps the synthetic model's layout in the program for `qdev gguf write`
[[gnu::used]] auto* const keep_firered_layout = &quorle::testing::firered_vad_model;

qdev::Subcommand vad_command("vad", "vad silero|firered|convert ... (voice-activity detectors)", run);

}  // namespace
