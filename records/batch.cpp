/*
 * Builds the first state of a queued file from its input, using positional initializers that must
 * follow the member order of the state structs.
 */
#include "records/batch.h"

#include <algorithm>

namespace quorle {

BatchTranscriptionFileStatus pending_status(const BatchTranscriptionFileInput& in) {
  return {in.id, in.path, in.name, "pending", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

BatchTranslationFileStatus pending_status(const BatchTranslationFileInput& in) {
  return {in.id, in.path, in.name, "pending", std::nullopt, std::nullopt, std::nullopt};
}

BatchSynthesisFileStatus pending_status(const BatchSynthesisFileInput& in, bool windows_paths) {
  std::string out = in.output_path;
  // With the flag set, "C:/out/a.mp4" becomes "C:\out\a.mp4"; path and video_path stay as given.
  if (windows_paths) std::replace(out.begin(), out.end(), '/', '\\');
  return {in.id, in.path, in.name, in.video_path, std::move(out), "pending", std::nullopt};
}

}  // namespace quorle
