// The whisper family's row operations: a session opens a model with its decoding state and
// closes it. Transcription is not wired yet, so a session's transcription answers null.

#include "engine/core/sonus_family.h"
#include "engine/whisper/whisper.h"

namespace {

void* open(const sonus_open_request& request) {
  whisper_context_options o = whisper_context_options_default();
  if (request.has_use_gpu) o.use_gpu = request.use_gpu;
  if (request.has_flash_attn) o.flash_attn = request.flash_attn;
  return whisper_open_from_file(request.model_path, o);
}

void close(void* ctx) { whisper_context_free(static_cast<whisper_context*>(ctx)); }

}  // namespace

extern const sonus_family_ops whisper_family_ops;
const sonus_family_ops whisper_family_ops = {open, close, nullptr, nullptr, nullptr, nullptr, nullptr};
