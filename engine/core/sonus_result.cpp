#include "engine/core/sonus_result.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/core/bpe.h"

namespace sonus {

int64_t duration_cs(int n_samples) { return static_cast<int64_t>(static_cast<double>(n_samples) * 100.0 / 16000.0); }

double mean_token_p(const sonus_result& result) {
  double sum = 0.0;
  size_t count = 0;
  for (const auto& seg : result.segments) {
    for (const auto& tok : seg.tokens) {
      sum += tok.p;
      ++count;
    }
  }
  return count ? sum / static_cast<double>(count) : 0.0;
}

std::string spaces_from_sentencepiece(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x96 && static_cast<unsigned char>(text[i + 2]) == 0x81) {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void result_add_token(sonus_token_bytes_fn token_text, void* ctx, int id, float p, std::string& text,
                      std::vector<sonus_token>& tokens) {
  int len = 0;
  const char* bytes = token_text ? token_text(ctx, id, &len) : nullptr;
  std::string piece =
      (bytes && len > 0) ? spaces_from_sentencepiece(std::string_view(bytes, static_cast<size_t>(len))) : std::string();
  text += piece;
  sonus_token tok;
  tok.text = std::move(piece);
  tok.p = p;
  tokens.push_back(std::move(tok));
}

namespace {

bool word_content(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 128;
}

}  // namespace

std::vector<sonus_token> split_words(const std::vector<sonus_token>& tokens) {
  std::vector<sonus_token> words;
  sonus_token word;
  float sum = 0.0f;
  int count = 0;
  bool open = false;
  auto fresh = [&] {
    word = sonus_token{};
    word.t0 = word.t1 = 0;
    word.p = 1.0f;
    sum = 0.0f;
    count = 0;
    open = false;
  };
  auto close = [&] {
    word.p = count ? sum / static_cast<float>(count) : 1.0f;
    words.push_back(std::move(word));
    fresh();
  };
  fresh();
  for (const auto& tok : tokens) {
    const std::string& t = tok.text;
    if (t.empty()) continue;
    if (t == " ") {
      if (open) close();
      continue;
    }
    const bool lead_space = t[0] == ' ';
    bool content = false;
    for (unsigned char c : t) content = content || word_content(c);
    if (lead_space && content && open) close();
    if (!open) {
      open = true;
      word.t0 = tok.t0;
      word.alternatives = tok.alternatives;
    }
    word.t1 = tok.t1;
    sum += tok.p;
    ++count;
    word.text.append(lead_space ? t.substr(1) : t);
  }
  if (open) close();
  return words;
}

sonus_result* result_single_segment(sonus_result* result, int n_samples, char* text, bool release) {
  sonus_result* out = result_text_segment(result, n_samples, text, {});
  if (release) std::free(text);
  return out;
}

sonus_result* result_text_segment(sonus_result* result, int n_samples, const char* text,
                                  const std::vector<sonus_token>& tokens) {
  if (!text) {
    delete result;
    return nullptr;
  }
  sonus_segment seg;
  seg.text = text;
  seg.t1 = duration_cs(n_samples);
  seg.tokens = split_words(tokens);
  seg.pieces = tokens;
  result->segments.push_back(std::move(seg));
  return result;
}

const int16_t* bpe_byte_decoder() {
  // The inverse of the encoder's table; built once, safely when several threads ask first.
  static const std::array<int16_t, 512> table = [] {
    std::array<int16_t, 512> t;
    t.fill(-1);
    const uint16_t* encoder = core_bpe_byte_encoder();
    for (int b = 0; b < 256; ++b) t[encoder[b]] = static_cast<int16_t>(b);
    return t;
  }();
  return table.data();
}

std::string bpe_token_bytes(std::string_view text) {
  const int16_t* table = bpe_byte_decoder();
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07;
    } else {
      ++i;  // a stray continuation byte or 11111xxx
      continue;
    }
    if (i + len > text.size()) break;
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (cp < 512 && table[cp] >= 0) out += static_cast<char>(table[cp]);
    i += len;
  }
  return out;
}

std::vector<float> resample_16k_to_24k(const float* samples, int n) {
  if (!samples || n <= 0) return {};
  const auto m = static_cast<int64_t>(static_cast<double>(n) * 24000.0 / 16000.0);
  std::vector<float> out(static_cast<size_t>(m));
  for (int64_t j = 0; j < m; ++j) {
    const double x = static_cast<double>(j) * 16000.0 / 24000.0;
    const auto i = static_cast<int64_t>(x);
    const int64_t a = i > 0 ? i : 0;
    const auto f = static_cast<float>(x - static_cast<double>(a));
    const int64_t b = i + 1 < n ? i + 1 : n - 1;
    out[static_cast<size_t>(j)] = (1.0f - f) * samples[a] + f * samples[b];
  }
  return out;
}

sonus_token_result* token_result_of(char* text, const std::vector<int32_t>& ids, const std::vector<float>& probs) {
  auto* r = static_cast<sonus_token_result*>(std::calloc(1, sizeof(sonus_token_result)));
  if (r == nullptr) {
    std::free(text);
    return nullptr;
  }
  r->text = text;
  const size_t n = std::min(ids.size(), probs.size());
  if (n > 0) {
    r->ids = static_cast<int*>(std::malloc(n * sizeof(int)));
    r->probs = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (r->ids == nullptr || r->probs == nullptr) {
      sonus_token_result_free(r);
      return nullptr;
    }
    std::memcpy(r->ids, ids.data(), n * sizeof(int));
    std::memcpy(r->probs, probs.data(), n * sizeof(float));
    r->count = static_cast<int>(n);
  }
  return r;
}

}  // namespace sonus

namespace {

const sonus_segment* segment_at(const sonus_result* r, int s) {
  if (!r || s < 0 || static_cast<size_t>(s) >= r->segments.size()) return nullptr;
  return &r->segments[static_cast<size_t>(s)];
}

const sonus_token* token_at(const sonus_result* r, int s, int t) {
  const sonus_segment* seg = segment_at(r, s);
  if (!seg || t < 0 || static_cast<size_t>(t) >= seg->tokens.size()) return nullptr;
  return &seg->tokens[static_cast<size_t>(t)];
}

}  // namespace

extern "C" {

void sonus_result_free(sonus_result* result) { delete result; }

int sonus_result_n_segments(const sonus_result* result) {
  return result ? static_cast<int>(result->segments.size()) : 0;
}

const char* sonus_result_segment_text(const sonus_result* result, int segment) {
  const sonus_segment* seg = segment_at(result, segment);
  return seg ? seg->text.c_str() : "";
}

int64_t sonus_result_segment_t0(const sonus_result* result, int segment) {
  const sonus_segment* seg = segment_at(result, segment);
  return seg ? seg->t0 : 0;
}

int64_t sonus_result_segment_t1(const sonus_result* result, int segment) {
  const sonus_segment* seg = segment_at(result, segment);
  return seg ? seg->t1 : 0;
}

int sonus_result_n_tokens(const sonus_result* result, int segment) {
  const sonus_segment* seg = segment_at(result, segment);
  return seg ? static_cast<int>(seg->tokens.size()) : 0;
}

const char* sonus_result_token_text(const sonus_result* result, int segment, int token) {
  const sonus_token* tok = token_at(result, segment, token);
  return tok ? tok->text.c_str() : "";
}

int64_t sonus_result_token_t0(const sonus_result* result, int segment, int token) {
  const sonus_token* tok = token_at(result, segment, token);
  return tok ? tok->t0 : 0;
}

int64_t sonus_result_token_t1(const sonus_result* result, int segment, int token) {
  const sonus_token* tok = token_at(result, segment, token);
  return tok ? tok->t1 : 0;
}

float sonus_result_token_p(const sonus_result* result, int segment, int token) {
  const sonus_token* tok = token_at(result, segment, token);
  return tok ? tok->p : -1.0f;
}

void sonus_token_result_free(sonus_token_result* result) {
  if (!result) return;
  std::free(result->text);
  std::free(result->ids);
  std::free(result->probs);
  std::free(result);
}

}  // extern "C"
