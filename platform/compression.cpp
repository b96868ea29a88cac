/*
 * Decodes one whole Brotli stream in memory, into a string that grows as the decoder asks for
 * room.
 */
#include "platform/compression.h"

#include <brotli/decode.h>

#include <memory>

namespace quorle::platform {

std::optional<std::string> decode_brotli(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  auto* in = reinterpret_cast<const uint8_t*>(stream.data());
  size_t in_left = stream.size();
  while (true) {
    // Grow by doubling; the page's files are small and decoded once per request.
    size_t used = out.size();
    // Once the first 64 KiB are full, the next pass has 128 KiB and writes into the upper half.
    out.resize(used ? used * 2 : 64 * 1024);
    auto* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t out_left = out.size() - used;
    auto r = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next, nullptr);
    out.resize(out.size() - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (in_left != 0) return std::nullopt;
      return out;
    }
    // All input was handed over at the start, so a decoder asking for more means a cut stream.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

}  // namespace quorle::platform
