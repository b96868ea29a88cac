#pragma once
// Helpers of the whisper tests: models written to a scratch folder, opened on the CPU, and
// the recogniser's log lines captured.

#include <string>

#include "engine/core/sonus_log.h"
#include "engine/families/whisper/whisper_impl.h"
#include "testing/fixtures.h"
#include "testing/whisper_writer.h"

namespace whisper_fixture {

namespace qt = quorle::testing;

// Collects every line of the recogniser (and ggml) while alive.
class LogCapture {
 public:
  LogCapture() { sonus_log_set(&LogCapture::sink, this); }
  ~LogCapture() { sonus_log_set(nullptr, nullptr); }
  const std::string& text() const { return text_; }
  bool has(const std::string& part) const { return text_.find(part) != std::string::npos; }

 private:
  static void sink(int, const char* text, void* self) { static_cast<LogCapture*>(self)->text_ += text; }
  std::string text_;
};

inline whisper_context_options cpu_options(bool flash = false) {
  whisper_context_options o = whisper_context_options_default();
  o.use_gpu = false;
  o.flash_attn = flash;
  return o;
}

// Writes `file` and opens it with its state; null when the open fails.
inline whisper_context* open_model(const qt::TempDir& dir, const qt::WhisperFile& file, bool flash = false,
                                   bool with_state = true, const char* name = "model.bin") {
  const std::string path = (dir / name).string();
  if (!qt::write_whisper_file(path, file).ok()) return nullptr;
  return with_state ? whisper_open_from_file(path.c_str(), cpu_options(flash))
                    : whisper_init_from_file_with_params_no_state(path.c_str(), cpu_options(flash));
}

}  // namespace whisper_fixture
