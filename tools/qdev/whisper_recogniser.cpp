// The whisper recogniser from a shell.
//   qdev whisper write OUT (--random [KEY=VALUE ...] | --empty [base] [KEY=VALUE ...] | --hand [LANG])
//     a synthetic model file: seeded random weights (seed=N and the shape keys n_vocab,
//     n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
//     n_text_head, n_text_layer, n_mels, ftype), no tensors at all (zero weights; "base"
//     gives whisper-base's shape), or the hand-set model (its chain after SOT is BEG,
//     " hello", " world", a timestamp, EOT; with LANG, SOT is followed by that language)
//   qdev whisper load MODEL [--flash]           loads the model and its state; the log shows each step
//   qdev whisper tokenize MODEL "text"          token ids and their texts
//   qdev whisper mel FILE [--model MODEL] [--threads N]
//     the log-mel spectrogram (80 bands of the standard filters without a model)
//   qdev whisper greedy MODEL [FILE] [--steps N] [--flash]
//     encodes FILE (or 1 s of silence), then decodes greedily from SOT
//   qdev whisper detect MODEL [FILE]            language detection: the five most likely languages
//   qdev whisper transcribe MODEL FILE [--beam N] [--threads N] [--language L] [--audio-ctx N]
//                           [--dtw (topN|PRESET)] [--vad VAD_MODEL]
//     a full run; prints every segment with its times and its tokens (t0 .. t1, and the
//     alignment-head time with --dtw: the heads of the top N text layers or a built-in
//     preset 3..14); --vad runs the voice-activity pass first (times are of the recording)

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "engine/core/mel.h"
#include "engine/core/sonus_audio.h"
#include "engine/families/whisper/whisper_impl.h"
#include "testing/whisper_writer.h"
#include "tools/qdev/qdev.h"

namespace {

namespace qt = quorle::testing;

// Accepts a string only if all of it is a number: "12" gives 12, while "", " 12" and "12x" fail.
// For "12x" out has already become 12, so callers must test the result and not the value.
bool to_int(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool set_shape(qt::WhisperShape& s, const std::string& key, int v) {
  // Each row ties a command-line key to the address of a member of s, so the assignment below
  // changes the caller's shape directly. A further shape key needs a row here.
  const std::pair<const char*, int32_t*> fields[] = {{"n_vocab", &s.n_vocab},
                                                     {"n_audio_ctx", &s.n_audio_ctx},
                                                     {"n_audio_state", &s.n_audio_state},
                                                     {"n_audio_head", &s.n_audio_head},
                                                     {"n_audio_layer", &s.n_audio_layer},
                                                     {"n_text_ctx", &s.n_text_ctx},
                                                     {"n_text_state", &s.n_text_state},
                                                     {"n_text_head", &s.n_text_head},
                                                     {"n_text_layer", &s.n_text_layer},
                                                     {"n_mels", &s.n_mels},
                                                     {"ftype", &s.ftype}};
  for (const auto& [name, field] : fields)
    if (key == name) {
      *field = v;
      return true;
    }
  // An unknown key leaves the shape untouched, and write reports it as a bad setting.
  return false;
}

int write(const qdev::Args& a) {
  if (a.size() < 3) {
    fmt::print(
        stderr,
        "usage: qdev whisper write OUT (--random [KEY=VALUE ...] | --empty [base] [KEY=VALUE ...] | --hand [LANG])\n");
    return 2;
  }
  qt::WhisperFile file;
  if (a[2] == "--hand") {
    file = qt::whisper_hand_model(a.size() > 3 ? a[3] : "");
  } else if (a[2] == "--random" || a[2] == "--empty") {
    qt::WhisperShape s;
    int seed = 1;
    for (size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "base") {
        // This replaces the whole shape, so only keys after "base" adjust it: "base n_mels=128"
        // ends with 128 bands, "n_mels=128 base" with 80. The seed is kept apart and survives.
        s = qt::WhisperShape{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
        continue;
      }
      const auto eq = a[i].find('=');
      int v = 0;
      // The tests run from left to right: an equals sign, a whole number after it, then a known
      // key. "seed=7" takes the comma expression, which stores 7 and yields true; "n_mels=80" goes
      // through set_shape; "n_mels=" already fails in to_int.
      if (eq == std::string::npos || !to_int(a[i].substr(eq + 1), v) ||
          !(a[i].substr(0, eq) == "seed" ? (seed = v, true) : set_shape(s, a[i].substr(0, eq), v))) {
        fmt::print(stderr, "error: bad setting '{}'\n", a[i]);
        return 2;
      }
    }
    // The cast maps a negative seed to a large unsigned one, so -1 becomes 2^64 - 1 and every int
    // is accepted. Only the random model uses the seed.
    file = a[2] == "--random" ? qt::whisper_random_model(s, static_cast<uint64_t>(seed)) : qt::whisper_empty_model(s);
  } else {
    fmt::print(stderr, "error: unknown kind '{}'\n", a[2]);
    return 2;
  }
  auto r = qt::write_whisper_file(a[1], file);
  if (!r) {
    fmt::print(stderr, "error: {}\n", r.error());
    return 1;
  }
  // The shape is read back from the finished file description, so the line is also right for the
  // hand-set model, which takes no shape keys.
  const auto& s = file.shape;
  fmt::print(
      "{}: n_vocab {} audio {}x{} ({} heads, {} layers) text {}x{} ({} heads, {} layers) mels {} ftype {}, {} "
      "tensors\n",
      a[1], s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_head, s.n_audio_layer, s.n_text_ctx, s.n_text_state,
      s.n_text_head, s.n_text_layer, s.n_mels, s.ftype, file.tensors.size());
  return 0;
}

// The caller owns the returned context and must free it. On null the error is already printed, so
// callers just return 1.
whisper_context* open(const std::string& path, bool flash) {
  whisper_context_options o = whisper_context_options_default();
  o.flash_attn = flash;
  whisper_context* ctx = whisper_open_from_file(path.c_str(), o);
  if (!ctx) fmt::print(stderr, "error: cannot open '{}'\n", path);
  return ctx;
}

bool has_flag(const qdev::Args& a, const char* flag) { return std::find(a.begin(), a.end(), flag) != a.end(); }

// Takes the argument after the first match of name; an absent option, or one that comes last,
// gives def. The value is not inspected: "--threads --flash" yields "--flash", which to_int then
// refuses.
std::string option(const qdev::Args& a, const char* name, const std::string& def) {
  auto it = std::find(a.begin(), a.end(), name);
  return it != a.end() && it + 1 != a.end() ? *(it + 1) : def;
}

// The first argument after `from` that is neither an option nor an option's value.
std::string positional(const qdev::Args& a, size_t from) {
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i].rfind("--", 0) == 0) {
      // Apart from --flash, an option is skipped together with its value, so "--beam 5 a.wav"
      // yields "a.wav". A new option without a value has to be added to this test, or the argument
      // after it is lost.
      if (a[i] != "--flash") ++i;
      continue;
    }
    return a[i];
  }
  return "";
}

std::vector<float> audio_or_silence(const std::string& path) {
  // One second of zeros at 16 kHz, which lets greedy and detect run without a file.
  if (path.empty()) return std::vector<float>(16000, 0.0f);
  float* samples = nullptr;
  int32_t n = 0;
  if (sonus_audio_load(path.c_str(), &samples, &n, nullptr) != 0 || n <= 0) {
    fmt::print(stderr, "error: cannot decode '{}'\n", path);
    // An empty vector stands for failure; mel, greedy and detect catch it with their test for more
    // than 200 samples.
    return {};
  }
  std::vector<float> v(samples, samples + n);
  sonus_audio_free(samples);
  return v;
}

int load(const qdev::Args& a) {
  if (a.size() < 2) {
    fmt::print(stderr, "usage: qdev whisper load MODEL [--flash]\n");
    return 2;
  }
  whisper_context* ctx = open(a[1], has_flag(a, "--flash"));
  if (!ctx) return 1;
  // v refers into the context, so it may be used only until whisper_context_free below.
  const auto& v = ctx->vocab;
  fmt::print("loaded in {:.1f} ms: {} tensors, EOT {} SOT {} TRANSCRIBE {} BEG {}, {} languages\n",
             ctx->load_time_us / 1e3, ctx->model.n_loaded, v.eot, v.sot, v.transcribe, v.beg, v.num_languages());
  whisper_context_free(ctx);
  return 0;
}

int tokenize(const qdev::Args& a) {
  if (a.size() != 3) {
    fmt::print(stderr, "usage: qdev whisper tokenize MODEL \"text\"\n");
    return 2;
  }
  whisper_context_options o = whisper_context_options_default();
  // Tokenising needs the vocabulary only, so the model is opened without a state.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(a[1].c_str(), o);
  if (!ctx) return 1;
  // A token covers at least one byte, so the byte length bounds the token count. The extra slot
  // keeps the buffer non-empty for an empty text; "hello" gets 6 slots.
  std::vector<whisper_token_id> ids(a[2].size() + 1);
  const int n = whisper_tokenize(ctx, a[2].c_str(), ids.data(), static_cast<int>(ids.size()));
  for (int i = 0; i < n; ++i) fmt::print("{} '{}'\n", ids[i], whisper_vocab_token_text(ctx, ids[i]));
  whisper_context_free(ctx);
  return 0;
}

int mel(const qdev::Args& a) {
  // The search starts right after the command name, so "mel --threads 2 a.wav" and "mel a.wav
  // --threads 2" both find a.wav.
  const std::string file = positional(a, 1);
  if (file.empty()) {
    fmt::print(stderr, "usage: qdev whisper mel FILE [--model MODEL] [--threads N]\n");
    return 2;
  }
  int threads = 4;
  if (!to_int(option(a, "--threads", "4"), threads) || threads < 1) return 2;
  const std::vector<float> pcm = audio_or_silence(file);
  if (pcm.size() <= 200) {
    fmt::print(stderr, "error: the audio is shorter than a mel frame\n");
    return 1;
  }
  whisper_mel_filters filters;
  whisper_context* ctx = nullptr;
  const std::string model = option(a, "--model", "");
  if (!model.empty()) {
    // The model is opened for its filters alone, hence without a state.
    ctx = whisper_init_from_file_with_params_no_state(model.c_str(), whisper_context_options_default());
    if (!ctx) return 1;
    filters = ctx->model.filters;
  } else {
    // 201 is 400 / 2 + 1, the number of frequency bins of a 400-sample transform. It has to change
    // together with the 400 given to the filterbank and to the spectrogram call below.
    filters = {80, 201, core_mel_filterbank(16000, 400, 80, 0.0f, 8000.0f, false)};
  }
  whisper_state state;
  whisper_mel m;
  // The clock starts after the audio and the model are loaded, so the printed time covers the
  // spectrogram alone.
  const auto start = std::chrono::steady_clock::now();
  // Windows of 400 samples every 160 samples are 25 ms and 10 ms at 16 kHz. The band count is
  // taken from the filters, so it follows the model when one is given.
  whisper_log_mel_compute(state, pcm.data(), static_cast<int>(pcm.size()), 16000, 400, 160, filters.n_mel, threads,
                          filters, m);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{} samples: {} frames ({} of audio) of {} bands in {:.1f} ms on {} threads\n", pcm.size(), m.n_len,
             m.n_len_org, m.n_mel, ms, threads);
  const auto [lo, hi] = std::minmax_element(m.data.begin(), m.data.end());
  fmt::print("range {:.4f} .. {:.4f}\n", *lo, *hi);
  for (int b = 0; b < std::min(m.n_mel, 4); ++b) {
    std::string line = fmt::format("  band {:2}:", b);
    // The values lie band after band with a stride of n_len, not n_len_org: with n_len 3100, frame
    // 5 of band 2 is element 6205. The printed frames stay within those of the audio.
    for (int f = 0; f < std::min(m.n_len_org, 8); ++f) line += fmt::format(" {:.4f}", m.data[size_t(b) * m.n_len + f]);
    fmt::print("{}\n", line);
  }
  whisper_context_free(ctx);
  return 0;
}

int greedy(const qdev::Args& a) {
  if (a.size() < 2) {
    fmt::print(stderr, "usage: qdev whisper greedy MODEL [FILE] [--steps N] [--flash]\n");
    return 2;
  }
  int steps = 6;
  if (!to_int(option(a, "--steps", "6"), steps) || steps < 1) return 2;
  whisper_context* ctx = open(a[1], has_flag(a, "--flash"));
  if (!ctx) return 1;
  const std::vector<float> pcm = audio_or_silence(positional(a, 2));
  // Stays 1 until the spectrogram and the encoder have both succeeded, so a failure runs on to the
  // one whisper_context_free at the end.
  int rc = 1;
  // The chain fixes the order: the encoder works on the spectrogram stored in the state, and the
  // decoder on what the encoder leaves there.
  if (pcm.size() > 200 && whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), int(pcm.size()), 4) == 0 &&
      whisper_encode_with_state(ctx, ctx->state, 0, 4) == 0) {
    rc = 0;
    // SOT is the whole prompt; no language or task token follows it, so those too are left to the
    // model's own choice.
    whisper_token_id token = ctx->vocab.sot;
    const int n_vocab = ctx->vocab.n_vocab;
    // One token is fed per turn at position pos, and the state holds the earlier ones, so
    // positions must rise without gaps. The second bound keeps pos inside the text context however
    // large --steps is.
    for (int pos = 0; pos < steps && pos < ctx->model.hparams.n_text_ctx; ++pos) {
      if (whisper_decode_with_state(ctx, ctx->state, &token, 1, pos, 4) != 0) {
        rc = 1;
        break;
      }
      const float* logits = whisper_state_logits(ctx->state);
      const int best = static_cast<int>(std::max_element(logits, logits + n_vocab) - logits);
      double sum = 0;
      // Gives the softmax probability of the best token as 1 / sum. Subtracting the largest logit
      // keeps every exponent at or below 0, so exp cannot overflow and the sum is at least 1.
      // Logits 2, 1, 0 give 1 + 0.368 + 0.135 = 1.503 and p = 0.665.
      for (int i = 0; i < n_vocab; ++i) sum += std::exp(double(logits[i]) - logits[best]);
      fmt::print("{:2}: {} '{}' logit {:.4f} p {:.4f}\n", pos, best, whisper_vocab_token_text(ctx, best), logits[best],
                 1.0 / sum);
      // Tested after the print, so the closing EOT appears in the list.
      if (best == ctx->vocab.eot) break;
      token = best;
    }
  }
  whisper_context_free(ctx);
  return rc;
}

int detect(const qdev::Args& a) {
  if (a.size() < 2) {
    fmt::print(stderr, "usage: qdev whisper detect MODEL [FILE]\n");
    return 2;
  }
  whisper_context* ctx = open(a[1], true);
  if (!ctx) return 1;
  const std::vector<float> pcm = audio_or_silence(a.size() > 2 ? a[2] : "");
  // One slot for each whisper language id, 0 to 99; order below must have the same length. Slots
  // that are not filled stay 0 and sort to the end.
  std::vector<float> probs(100, 0.0f);
  // Stays -1 when the audio is too short or the spectrogram fails, so the id >= 0 tests below
  // cover those cases and a failed detection alike.
  int id = -1;
  if (pcm.size() > 200 && whisper_pcm_to_mel_with_state(ctx, ctx->state, pcm.data(), int(pcm.size()), 4) == 0)
    id = whisper_lang_auto_detect_with_state(ctx, ctx->state, 0, 4, probs.data());
  if (id >= 0) {
    std::vector<int> order(100);
    std::iota(order.begin(), order.end(), 0);
    // Sorts ids and not probabilities, because the id is needed for the name: probabilities 0.1,
    // 0.7, 0.2 order the ids as 1, 2, 0.
    std::sort(order.begin(), order.end(), [&](int x, int y) { return probs[x] > probs[y]; });
    fmt::print("detected: {} ({})\n", whisper_lang_str(id), id);
    for (int i = 0; i < 5; ++i) fmt::print("  {:4} {:.6f}\n", whisper_lang_str(order[i]), probs[order[i]]);
  }
  whisper_context_free(ctx);
  return id >= 0 ? 0 : 1;
}

int transcribe(const qdev::Args& a) {
  // The second search starts at index 2, so MODEL has to come directly after the command name,
  // with options behind it: "M --beam 5 a.wav" gives M and a.wav.
  const std::string model = positional(a, 1), file = positional(a, 2);
  if (model.empty() || file.empty()) {
    fmt::print(stderr, "usage: qdev whisper transcribe MODEL FILE [--beam N] [--threads N] [--language L] "
               "[--audio-ctx N] [--dtw (topN|PRESET)] [--vad VAD_MODEL]\n");
    return 2;
  }
  int beam = 1, threads = 4, audio_ctx = 0;
  if (!to_int(option(a, "--beam", "1"), beam) || !to_int(option(a, "--threads", "4"), threads) || threads < 1 ||
      !to_int(option(a, "--audio-ctx", "0"), audio_ctx))
    return 2;
  const std::string dtw = option(a, "--dtw", "");
  whisper_context_options o = whisper_context_options_default();
  if (!dtw.empty()) {
    int n = 0;
    const bool top = dtw.rfind("top", 0) == 0;
    // "top3" leaves "3" to parse and "5" is parsed whole; "top" alone leaves an empty string and
    // is refused.
    if (!to_int(top ? dtw.substr(3) : dtw, n)) {
      fmt::print(stderr, "error: --dtw takes topN or a preset number\n");
      return 2;
    }
    o.flash_attn = false;  // the alignment heads need the plain attention
    o.dtw_token_timestamps = true;
    // n has two meanings: "top3" sets the N_TOP_MOST preset with 3 layers, while "5" is itself the
    // preset and the layer count becomes -1.
    o.dtw_aheads_preset = top ? DTW_AHEADS_N_TOP_MOST : n;
    o.dtw_n_top = top ? n : -1;
  }
  const std::vector<float> pcm = audio_or_silence(file);
  whisper_context* ctx = whisper_open_from_file(model.c_str(), o);
  if (!ctx) {
    fmt::print(stderr, "error: cannot open '{}'\n", model);
    return 1;
  }
  whisper_full_options p =
      whisper_full_options_default(beam > 1 ? WHISPER_STRATEGY_BEAM_SEARCH : WHISPER_STRATEGY_GREEDY);
  // A width of 1 or less has selected the greedy strategy above, so the width is set for beam
  // search only.
  if (beam > 1) p.beam_width = beam;
  p.n_threads = threads;
  p.log_progress = false;
  p.refine_token_times = true;
  // p stores just the character pointer, so the string needs a name and must live until
  // whisper_full returns; the same holds for vad below.
  const std::string language = option(a, "--language", "en");
  p.language = language.c_str();
  p.audio_ctx = audio_ctx;
  const std::string vad = option(a, "--vad", "");
  if (!vad.empty()) {
    p.vad = true;
    p.vad_model_file = vad.c_str();
  }
  const auto start = std::chrono::steady_clock::now();
  const int rc = whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size()));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("whisper_full: {} in {:.3f} s\n", rc, s);
  for (int i = 0; i < whisper_result_n_segments(ctx); ++i) {
    fmt::print("[{} --> {}] \"{}\"\n", whisper_format_timestamp(whisper_result_segment_t0(ctx, i)),
               whisper_format_timestamp(whisper_result_segment_t1(ctx, i)), whisper_result_segment_text(ctx, i));
    for (int j = 0; j < whisper_result_n_tokens(ctx, i); ++j) {
      const auto t = whisper_result_token_data(ctx, i, j);
      // The token is quoted first and padded afterwards, so the quotes count towards the 14
      // columns and the numbers line up.
      fmt::print("    {:6} {:14} p {:.4f}  {} .. {}{}\n", t.id, fmt::format("'{}'", whisper_result_token_text(ctx, i, j)),
                 t.p, t.t0, t.t1, dtw.empty() ? "" : fmt::format("  dtw {}", t.dtw_time));
    }
  }
  whisper_context_free(ctx);
  // The result code is printed above as it is, but the exit status is reduced to 0 or 1.
  return rc == 0 ? 0 : 1;
}

int run(const qdev::Args& args) {
  // The handlers get args whole, with the action name at index 0, which is why their own arguments
  // start at index 1. A new action needs a row here and its name in the usage texts.
  const std::pair<const char*, qdev::Run> actions[] = {
      {"write", write},   {"load", load},     {"tokenize", tokenize},    {"mel", mel},
      {"greedy", greedy}, {"detect", detect}, {"transcribe", transcribe}};
  if (!args.empty())
    for (const auto& [name, fn] : actions)
      if (args[0] == name) return fn(args);
  fmt::print(stderr, "usage: qdev whisper (write|load|tokenize|mel|greedy|detect|transcribe) ...\n");
  return 2;
}

qdev::Subcommand whisper_cmd("whisper",
                             "whisper (write|load|tokenize|mel|greedy|detect|transcribe) ...  the whisper recogniser",
                             run);

}  // namespace
