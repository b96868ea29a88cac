/*
 * Works out from a model name, file name or path which backend runs it and which file or folder on
 * disk holds it. canonical_model_name reduces the different spellings to one form, on which the
 * Japanese parakeet test and the backend detection rely. The file search instead starts from the
 * trimmed name, expands it into candidates and probes the model folder for them.
 */
#include "transcription/model_rules.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "models/folders.h"
#include "platform/log_lines.h"
#include "text/utf8.h"

namespace quorle::transcription {
namespace fs = std::filesystem;
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Changes only A to Z, so the bytes of non-ASCII UTF-8 characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits at everything but ASCII letters and digits: "qwen3-asr-0.6b" gives qwen3, asr, 0, 6b. The
// views point into the argument, which must outlive them.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < s.size()) {
    while (i < s.size() && !alnum(s[i])) ++i;
    std::size_t b = i;
    while (i < s.size() && alnum(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

bool is_japanese_lang(std::string_view language) {
  static const std::vector<std::string> kNames = {"ja", "jp", "ja-jp", "japanese", "日语", "日文", "日本語"};
  std::string l = text::to_lower(text::trim(language));
  return std::find(kNames.begin(), kNames.end(), l) != kNames.end();
}

// Cuts the folder before trimming and stripping, so "models/ggml-Qwen3-ASR.gguf" becomes
// "qwen3-asr". The loops also remove repeated endings and prefixes.
std::string canonical_model_name(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  std::string_view s = cut == std::string_view::npos ? name : name.substr(cut + 1);
  s = text::trim(s);
  while (ends_with(s, ".gguf")) s.remove_suffix(5);
  while (starts_with(s, "ggml-")) s.remove_prefix(5);
  return ascii_lower(s);
}

bool is_parakeet_ja_model(std::string_view name) {
  std::string c = canonical_model_name(name);
  // The prefixes end in a hyphen, so "parakeet-tdt-0.6b-ja-q8_0" passes but a longer word in place
  // of "ja" does not.
  return c == "parakeet-tdt-0.6b-ja" || c == "nvidia-parakeet-tdt-0.6b-ja" || starts_with(c, "parakeet-tdt-0.6b-ja-") ||
         starts_with(c, "nvidia-parakeet-tdt-0.6b-ja-");
}

std::optional<std::string> detect_sonus_backend(std::string_view name) {
  std::string c = canonical_model_name(name);
  // Tested ahead of kBackendNames so that no entry there can claim these names first. The token
  // pass below also accepts other separators, such as "voxtral.4b".
  if (c.find("voxtral-4b") != std::string::npos || c.find("voxtral_4b") != std::string::npos) return "voxtral4b";
  auto toks = tokens(c);
  for (std::size_t i = 0; i + 1 < toks.size(); ++i)
    if (toks[i] == "voxtral" && toks[i + 1] == "4b") return "voxtral4b";
  // A whole token beats a mere substring, so this pass runs over the full list before the next
  // one. Within a pass the order of kBackendNames decides.
  for (std::string_view b : kBackendNames)
    if (std::find(toks.begin(), toks.end(), b) != toks.end()) return std::string(b);
  for (std::string_view b : kBackendNames)
    if (c.find(b) != std::string::npos) return std::string(b);
  return std::nullopt;
}

bool is_sonus_model(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  // A leading dot does not start an extension, so a bare ".gguf" is judged by the backend test
  // alone.
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = last.substr(dot + 1);
    // The extension is enough, in either case of letters, even if no backend can be read from the
    // name.
    if (ext.size() == 4 && ascii_lower(ext) == "gguf") return true;
  }
  return detect_sonus_backend(name).has_value();
}

// The order is the search order and duplicates are dropped. "x" gives "x" and "x.gguf", "x.gguf"
// gives itself, and a blank name gives an empty list.
std::vector<std::string> model_file_candidates(std::string_view name) {
  std::vector<std::string> out;
  auto add = [&](std::string c) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  };
  std::string t(text::trim(name));
  if (t.empty()) return out;
  if (t.size() >= 5 && ends_with(t, ".gguf")) {
    add(t);
  } else {
    add(t);
    add(t + ".gguf");
  }
  // With the two general entries this makes four candidates, the name as typed first.
  if (ascii_lower(t) == "parakeet-tdt-0.6b-ja") {
    add("nvidia-parakeet-tdt-0.6b-ja.gguf");
    add("nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf");
  }
  if (canonical_model_name(t) == "cohere-transcribe-q8_0") add("cohere-transcribe.gguf");
  return out;
}

Result<fs::path> find_sonus_model_file_in(std::string_view name, const fs::path& dir) {
  auto candidates = model_file_candidates(name);
  // Folders are tried for all candidates before any file, so a folder matching a later candidate
  // wins over a file matching an earlier one.
  for (const auto& c : candidates) {
    // If the candidate is an absolute path, the path operator drops dir and the candidate is
    // looked up as it stands.
    fs::path p = dir / fs::path(c);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      platform::print_error_line("[Sonus] 找到模型目录: " + p.string());
      return p;
    }
  }
  for (const auto& c : candidates) {
    fs::path p = dir / fs::path(c);
    platform::print_error_line("[Sonus] 检查模型文件: " + p.string());
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      platform::print_error_line("[Sonus] 找到模型文件: " + p.string());
      return p;
    }
  }
  return fail("模型未找到：" + std::string(name) + "，请将模型放置在 " + dir.string() + " 下");
}

Result<fs::path> find_sonus_model_file(std::string_view name) {
  auto dir = models::get_model_cache_dir();
  if (!dir) return fail("获取模型目录失败：" + dir.error());
  return find_sonus_model_file_in(name, *dir);
}

}  // namespace quorle::transcription
