// vocab.json and a model's scores on any bytes. The input is a vocabulary text, a NUL,
// the text to align, a NUL, then frames: a width byte followed by that many raw floats.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "alignment/ctc_align.h"
#include "alignment/ctc_model.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t vocab_end = std::min(in.find('\0'), in.size());
  auto vocab = alignment::parse_ctc_vocab(std::string(in.substr(0, vocab_end)));
  in.remove_prefix(std::min(vocab_end + 1, in.size()));
  const std::size_t text_end = std::min(in.find('\0'), in.size());
  const std::string_view text = in.substr(0, text_end);
  in.remove_prefix(std::min(text_end + 1, in.size()));

  alignment::Wav2Vec2Logits scores;
  while (!in.empty() && scores.logits.size() < 4096) {
    const std::size_t width = static_cast<unsigned char>(in[0]) % 64;
    in.remove_prefix(1);
    std::vector<float> frame(std::min(width, in.size() / sizeof(float)));
    if (!frame.empty()) std::memcpy(frame.data(), in.data(), frame.size() * sizeof(float));
    in.remove_prefix(frame.size() * sizeof(float));
    scores.logits.push_back(std::move(frame));
  }
  const alignment::CtcVocab fallback{{U'A', 1}, {U'B', 2}, {U'你', 3}, {U'好', 4}};
  (void)alignment::ctc_align(text, scores, vocab && !vocab->empty() ? *vocab : fallback);
  return 0;
}
