// funasr transcription: features, the audio stack, a chat prompt whose placeholder rows
// take the adaptor's frames, the prompt pass and token-by-token decoding until the end
// token, a run of one token or the token limit, and the tokens' bytes as the transcript.

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/core/sonus_log.h"
#include "engine/core/sonus_result.h"
#include "engine/families/funasr/funasr_impl.h"

// The fixed text before the audio rows. It is tokenized apart from the suffix, so no token can
// span the place where the audio goes.
const char* const kFunasrPrefix =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
    "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A";
// It ends with the opened assistant turn, so the logits of the prompt's last position already
// choose the first transcript token.
const char* const kFunasrSuffix = "<|im_end|>\n<|im_start|>assistant\n";

namespace {

constexpr int kMaxTokens = 512;
constexpr int kMaxRepeats = 20;

// "  funasr_bench: STAGE ms" at the end of each stage when FUNASR_BENCH is on.
struct stage_timer {
  bool on;
  // A null label silences the destructor, which lets the decoding loop read ms() and print its own
  // line.
  const char* label;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double ms() const { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); }
  // Printing on scope exit also covers early returns; the inner blocks around the stages end one
  // timing before the next begins.
  ~stage_timer() {
    if (on && label) sonus_log(GGML_LOG_LEVEL_INFO, "  funasr_bench: %-22s %.2f ms\n", label, ms());
  }
};

}  // namespace

std::vector<int32_t> funasr_tokenize(const core_bpe_vocab& vocab, const std::string& text) {
  return vocab.tokenize(text);
}

std::string funasr_token_bytes(const core_bpe_vocab& vocab, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= vocab.tokens.size()) return {};
  return sonus::bpe_token_bytes(vocab.tokens[static_cast<size_t>(id)]);
}

int32_t funasr_pick_token(float temperature, const std::vector<float>& logits) {
  if (logits.empty()) return 0;
  size_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[best]) best = i;
  // The negated test sends a NaN temperature, like zero and negative ones, to the greedy choice.
  if (!(temperature > 0.0f)) return static_cast<int32_t>(best);
  const double top = logits[best];
  std::vector<double> p(logits.size());
  // Subtracting the largest logit caps the weights at exp(0) = 1, so large logits can't overflow.
  // Logits 0, 0 and 60 at temperature 0.5 give e^-120, e^-120 and 1; the distribution normalises
  // them itself.
  for (size_t i = 0; i < logits.size(); ++i) p[i] = std::exp((logits[i] - top) / temperature);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::discrete_distribution<size_t> draw(p.begin(), p.end());
  return static_cast<int32_t>(draw(rng));
}

std::string funasr_tokens_text(const core_bpe_vocab& vocab, const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.tokens.size()) continue;
    const std::string& s = vocab.tokens[static_cast<size_t>(id)];
    // Tested on the stored spelling, before decoding, so special tokens vanish from the transcript
    // while a single '<' stays.
    if (s.size() > 1 && s.compare(0, 2, "<|") == 0) continue;
    text += sonus::bpe_token_bytes(s);
  }
  return text;
}

int funasr_audio_positions(const funasr_hparams& h, int T_lfr) {
  // Without this guard zero rows would give one position, because -1 / 8 truncates to 0 and the 1
  // is added.
  if (T_lfr < 1) return 0;
  // Rounds T_lfr / 8 up: 16 rows give 15 / 8 + 1 = 2, 17 give 16 / 8 + 1 = 3.
  return h.use_low_frame_rate ? (T_lfr - 1) / 8 + 1 : T_lfr;
}

// Returns rows of d floats in the order prefix, audio, suffix. The three counts are written before
// the size check, so they hold even when the result is empty.
std::vector<float> funasr_prompt_embeds(funasr_context* c, const std::vector<float>& adaptor, int T_lfr, int* n_prefix,
                                        int* n_audio, int* n_prompt) {
  std::vector<int32_t> prefix, suffix;
  {
    stage_timer t{c->bench, "prompt_tokenize"};
    prefix = funasr_tokenize(c->vocab, kFunasrPrefix);
    suffix = funasr_tokenize(c->vocab, kFunasrSuffix);
  }
  const int P = funasr_audio_positions(c->hp, T_lfr);
  const int L = static_cast<int>(prefix.size() + suffix.size()) + P;
  if (std::getenv("SONUS_VERBOSE"))
    sonus_log(GGML_LOG_LEVEL_INFO,
              "funasr: T_lfr=%d use_low_frame_rate=%d fake_token_len=%d (prefix=%zu suffix=%zu prompt=%d)\n", T_lfr,
              c->hp.use_low_frame_rate ? 1 : 0, P, prefix.size(), suffix.size(), L);
  *n_prefix = static_cast<int>(prefix.size());
  *n_audio = P;
  *n_prompt = L;
  const auto d = static_cast<size_t>(c->lm.d_model);
  // the load refused an adaptor narrower or wider than the language model
  if (adaptor.size() < static_cast<size_t>(P) * d) return {};
  std::vector<int32_t> ids = prefix;
  // Id 0 only reserves the P rows; the copy below replaces whatever it embeds to. The adaptor may
  // hold more rows than P, and only its first P are used.
  ids.insert(ids.end(), static_cast<size_t>(P), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  stage_timer t{c->bench, "embed"};
  std::vector<float> embeds = funasr_embed_tokens(c, ids);
  if (embeds.empty()) return {};
  std::copy(adaptor.begin(), adaptor.begin() + static_cast<ptrdiff_t>(P * d),
            embeds.begin() + static_cast<ptrdiff_t>(prefix.size() * d));
  return embeds;
}

std::string funasr_transcribe_text(funasr_context* c, const float* pcm, int n_samples) {
  const bool dump = c->dump_stages;
  const funasr_hparams& h = c->hp;
  int T = 0, D = 0;
  std::vector<float> feats;
  {
    stage_timer t{c->bench, "fbank+lfr"};
    feats = sanm_compute_features(h.front, pcm, n_samples, &T, &D);
  }
  if (T < 1) return {};
  std::vector<float> adaptor;
  {
    stage_timer t{c->bench, "enc+ada_compute"};
    adaptor = funasr_run_encoder(c, feats.data(), T, D);
  }
  if (adaptor.empty()) return {};
  int n_prefix = 0, P = 0, L = 0;
  const std::vector<float> embeds = funasr_prompt_embeds(c, adaptor, T, &n_prefix, &P, &L);
  if (embeds.empty()) return {};
  const auto d = static_cast<size_t>(c->lm.d_model);
  if (dump) funasr_dump_line("spliced_audio_embeds", embeds.data() + n_prefix * d, static_cast<size_t>(P) * d);
  {
    stage_timer t{c->bench, "kv_init"};
    // Room for the prompt, every token that may be fed back and 16 spare positions: a prompt of 20
    // asks for 548.
    if (!funasr_kv_init(c, L + kMaxTokens + 16)) {
      sonus_log(GGML_LOG_LEVEL_ERROR, "funasr: kv_init failed\n");
      return {};
    }
  }
  std::vector<float> logits;
  {
    stage_timer t{c->bench, "llm_prefill"};
    logits = funasr_run_llm(c, embeds.data(), L, 0);
  }
  if (logits.empty()) return {};
  if (dump) {
    const funasr_stats s = funasr_stats_of(logits.data(), logits.size());
    const int argmax = funasr_pick_token(0.0f, logits);
    sonus_log(GGML_LOG_LEVEL_INFO, "%s argmax=%-6d nan=%d inf=%d\n",
              funasr_stats_head("prefill_logits", logits.size(), s).c_str(), argmax, s.nan, s.inf);
  }

  stage_timer loop{c->bench, nullptr};
  std::vector<int32_t> tokens;
  // The prompt fills positions 0 to L - 1, so the first generated token goes in at L.
  int n_past = L, step = 0, previous = -1, repeats = 0;
  int32_t t = funasr_pick_token(c->params.temperature, logits);
  while (t != static_cast<int32_t>(h.eos_token_id)) {
    if (t == previous) {
      // The first copy leaves the count at 0, so the 21st copy in a row reaches 20 and stops
      // before it is stored; 20 stay in the transcript.
      if (++repeats >= kMaxRepeats) {
        sonus_log(GGML_LOG_LEVEL_WARN,
                  "funasr: greedy decode degenerated (token %d repeated >%d times). Aborting at step %d. This usually "
                  "means the audio adaptor / encoder produced unusable embeddings \xE2\x80\x94 re-run with "
                  "SONUS_VERBOSE=1 to inspect frames_spliced.\n",
                  t, repeats, step);
        break;
      }
    } else {
      repeats = 0;
      previous = t;
    }
    // Stored before it is evaluated, so a failing step below still keeps this token.
    tokens.push_back(t);
    const std::vector<float> e = funasr_embed_tokens(c, {t});
    if (e.empty()) break;
    logits = funasr_run_llm(c, e.data(), 1, n_past);
    if (logits.empty()) break;
    ++n_past;
    t = funasr_pick_token(c->params.temperature, logits);
    // After 512 stored tokens the one just picked is dropped.
    if (++step >= kMaxTokens) break;
  }
  if (c->bench) {
    const double ms = loop.ms();
    sonus_log(GGML_LOG_LEVEL_INFO, "  funasr_bench: %-22s %.2f ms  (%d tokens, %.2f ms/tok)\n", "llm_decode_total", ms,
              static_cast<int>(tokens.size()), tokens.empty() ? 0.0 : ms / static_cast<double>(tokens.size()));
  }

  return funasr_tokens_text(c->vocab, tokens);
}
