/*
 * Decides whether a model name can stand as one path component, joins such a name to a folder, and
 * turns file names back into model names. It works on the text alone and never looks at the disk.
 * join_model_name relies on is_plain_name and reports a refusal as an error, while
 * model_name_from_file answers none for a foreign extension.
 */
#include "models/names.h"

#include <algorithm>

namespace quorle::models {

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Control characters would split log lines and make names that look alike.
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and so below 0x20; without the
    // cast, names with non-ASCII UTF-8 letters would be refused.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

Result<std::filesystem::path> join_model_name(const std::filesystem::path& folder, std::string_view name) {
  if (!is_plain_name(name)) return fail("Invalid model name '" + std::string(name) + "': it must be a plain name");
  std::filesystem::path joined = folder / std::string(name);
  // One plain component cannot climb out, but keep the invariant explicit.
  if (joined.lexically_normal().parent_path() != (folder / "").lexically_normal().parent_path())
    return fail("Invalid model name '" + std::string(name) + "': it must be a plain name");
  return joined;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Repeats until the suffix is gone, so a.bin.bin gives a; a string made of nothing but the suffix
// ends up empty.
void strip_all(std::string& s, std::string_view suffix) {
  while (s.size() >= suffix.size() && std::string_view(s).ends_with(suffix)) s.resize(s.size() - suffix.size());
}

}  // namespace

bool has_model_extension(std::string_view n) {
  return ends_with(n, ".bin") || (n.size() >= 5 && (ends_with(n, ".gguf") || ends_with(n, ".onnx")));
}

std::optional<std::string> model_name_from_file(std::string_view n) {
  if (n.size() >= 5 && ends_with(n, ".onnx")) {
    std::string s(n);
    strip_all(s, ".onnx");
    return s;
  }
  const bool gguf = n.size() >= 5 && ends_with(n, ".gguf");
  if (!ends_with(n, ".bin") && !gguf) return std::nullopt;
  std::string s(n);
  if (n.size() >= 5 && s.starts_with("ggml-")) s.erase(0, 5);
  strip_all(s, ".bin");
  strip_all(s, ".gguf");
  // Must come before the cut at "-q": these two names keep their q8_0, while large-q5_0 is cut to
  // large.
  if (s == "qwen3-asr-0.6b-q8_0" || s == "qwen3-asr-1.7b-q8_0") return s;
  if (gguf) return s;
  // A ".bin" file: a quantisation suffix is not part of the name.
  if (auto q = s.find("-q"); q != std::string::npos) s.resize(q);
  return s;
}

}  // namespace quorle::models
