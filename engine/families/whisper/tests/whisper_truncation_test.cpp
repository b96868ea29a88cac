// A whisper model file cut short anywhere fails to load with a log line and never reads
// past what the file holds (this test also runs under AddressSanitizer). The one cut that
// loads is the end of the vocabulary: a model without tensors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"
#include "testing/whisper_writer.h"

namespace {

namespace qt = quorle::testing;

void sink(int, const char* text, void* out) { *static_cast<std::string*>(out) += text; }

TEST(WhisperTruncation, EveryCutFailsCleanly) {
  qt::WhisperShape s;
  s.n_vocab = 51864;  // the smallest vocabulary that holds the special tokens
  s.n_audio_ctx = 4;
  s.n_audio_state = s.n_text_state = 8;
  s.n_audio_layer = s.n_text_layer = 1;
  s.n_text_ctx = 4;
  s.n_mels = 4;
  s.ftype = 1;
  const qt::WhisperFile file = qt::whisper_random_model(s, 11);
  const std::vector<uint8_t> bytes = qt::whisper_file_bytes(file);
  qt::WhisperFile header = file;
  header.tensors.clear();
  const size_t end_of_vocab = qt::whisper_file_bytes(header).size();
  // The token embedding's data is most of the file: cuts inside it step widely.
  size_t embedding_end = end_of_vocab;
  size_t embedding_bytes = 0;
  for (const auto& t : file.tensors) {
    header.tensors.push_back(t);
    if (t.name == "decoder.token_embedding.weight") {
      embedding_end = qt::whisper_file_bytes(header).size();
      embedding_bytes = t.values.size() * ggml_type_size(t.type);
      break;
    }
  }
  ASSERT_GT(embedding_bytes, 0u);
  // Every byte of the header and the first tokens, and around the vocabulary's end; a
  // prime stride through the rest of the 51k token texts keeps the sweep short.
  auto step = [&](size_t size) -> size_t {
    if (size < 4096 || (size + 64 >= end_of_vocab && size < end_of_vocab + 64)) return 1;
    if (size < end_of_vocab) return 37;
    if (size + 64 > embedding_end - embedding_bytes && size + 64 < embedding_end) return 4099;
    return 29;  // each load past the vocabulary names the 51k tokens: keep these cuts few
  };
  // this test runs in two programs at once: each cuts its own file
  const std::string path = ::testing::TempDir() + "whisper_cut_" + std::to_string(getpid()) + ".bin";
  whisper_context_options o = whisper_context_options_default();
  o.use_gpu = false;
  std::string log;
  sonus_log_set(sink, &log);
  for (size_t size = 0; size < bytes.size(); size += step(size)) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    log.clear();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), o);
    if (size == end_of_vocab) {
      EXPECT_NE(ctx, nullptr) << log;
      EXPECT_NE(log.find("WARN no tensors loaded"), std::string::npos);
      whisper_context_free(ctx);
      continue;
    }
    ASSERT_EQ(ctx, nullptr) << "cut at " << size;
    ASSERT_NE(log.find("whisper_init_with_params_no_state: failed to load model\n"), std::string::npos)
        << "cut at " << size;
  }
  sonus_log_set(nullptr, nullptr);
  std::remove(path.c_str());
}

}  // namespace
