/*
 * Locates the installed alignment model in the model folders and loads the character map that goes
 * with it. A map travels from find_vocab_file through read_ctc_vocab and parse_ctc_vocab;
 * load_ctc_vocab turns an error from any of them into an empty map, and ctc_vocab keeps the
 * outcome in a mutex-guarded slot chosen by model kind. Callers of ctc_vocab therefore recognise a
 * failed load by an empty map. That empty map is cached like a full one, so the file is not tried
 * again until reset_ctc_vocab_for_tests clears the slots.
 */
#include "alignment/ctc_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "models/folders.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "records/json.h"
#include "records/utf8.h"

namespace quorle::alignment {
namespace {

// Set by the development environment to the source tree, whose resources/ holds the
// vocabulary during development.
constexpr const char* kSourceDirVariable = "QUORLE_SOURCE_DIR";
// The desktop program's own folder inside the source tree.
constexpr const char* kShellDevFolder = "app";
// 64 MiB, or 67,108,864 bytes; a file of exactly this size still passes.
constexpr std::size_t kMaxVocabBytes = 64u << 20;

// Whatever the file system can report on, a folder included.
bool has_entry(const fs::path& p) {
  // The error_code overload keeps an unreadable path from throwing; such a path counts as absent
  // and the search moves on.
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The order is the priority, as find_vocab_file takes the first entry that exists: source tree,
// working directory, then the folders around the executable.
std::vector<fs::path> vocab_candidates() {
  std::vector<fs::path> out;
  if (const char* src = std::getenv(kSourceDirVariable); src && *src)
    out.push_back(fs::path(src) / "resources" / "vocab.json");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) out.push_back(cwd / kShellDevFolder / "resources" / "vocab.json");
  out.push_back(fs::path(".") / "resources" / "vocab.json");
  if (auto d = platform::executable_dir()) {
    const fs::path& dir = *d;
    out.push_back(dir / "resources" / "vocab.json");
    out.push_back(dir / ".." / "Resources" / "resources" / "vocab.json");
    out.push_back(dir / ".." / "resources" / "vocab.json");
    out.push_back(dir / "vocab.json");
    out.push_back(dir / ".." / "vocab.json");
    out.push_back(dir / ".." / ".." / "vocab.json");
    fs::path up = dir;
    // Climbs at most three levels. The comparison with the parent stops it at the root, whose
    // parent is itself: from /a/b it visits /a and / and ends there.
    for (int i = 0; i < 3 && up.has_parent_path() && up.parent_path() != up; ++i) {
      up = up.parent_path();
      out.push_back(up / "resources" / "vocab.json");
      out.push_back(up / kShellDevFolder / "resources" / "vocab.json");
    }
  }
  return out;
}

struct VocabSlot {
  std::mutex mu;
  std::unique_ptr<const CtcVocab> vocab;
};

// Any kind other than Gguf, Unavailable included, shares the onnx slot.
VocabSlot& slot(AlignModelKind kind) {
  static VocabSlot onnx, gguf;
  return kind == AlignModelKind::Gguf ? gguf : onnx;
}

Result<CtcVocab> read_ctc_vocab() {
  auto path = find_vocab_file();
  if (!path) return fail(path.error());
  auto bytes = platform::read_whole_file(*path);
  if (!bytes) return fail("读取词汇表失败：" + bytes.error());
  if (bytes->size() > kMaxVocabBytes) return fail("读取词汇表失败：文件过大");
  if (!utf8::is_valid(*bytes)) return fail("读取词汇表失败：stream did not contain valid UTF-8");
  auto vocab = parse_ctc_vocab(*bytes);
  if (!vocab) return vocab;
  // Only special tokens ({"<pad>": 0}): every character would align as the blank.
  if (std::none_of(vocab->begin(), vocab->end(), [](const auto& entry) { return is_alignable_char(entry.first); }))
    return fail("词汇表不含可对齐的字符：" + path->string());
  return vocab;
}

}  // namespace

std::optional<fs::path> find_model_file(const std::vector<fs::path>& dirs, const char* name) {
  for (const auto& d : dirs)
    if (has_entry(d / name)) return d / name;
  return std::nullopt;
}

Result<AlignModelKind> find_ctc_model() {
  const auto dirs = models::get_model_dir_env_first();
  if (find_model_file(dirs, kGgufAlignModel)) return AlignModelKind::Gguf;
  if (find_model_file(dirs, kOnnxAlignModel)) return AlignModelKind::Onnx;
  return fail(transcription::kNoAlignModel);
}

bool find_wav2vec2_model() {
  for (const auto& dir : models::get_model_dir_env_first()) {
    for (const char* name : {kGgufAlignModel, kOnnxAlignModel}) {
      const fs::path candidate = dir / name;
      std::fprintf(stderr, "  检查模型目录: %s\n", candidate.c_str());
      if (has_entry(candidate)) {
        std::printf("✓ 找到 wav2vec2 音频特征模型: %s\n", candidate.c_str());
        std::fflush(stdout);
        return true;
      }
    }
  }
  std::fprintf(stderr, "⚠️  未找到 Wav2Vec2 模型 (%s / %s)\n", kGgufAlignModel, kOnnxAlignModel);
  return false;
}

Result<fs::path> find_vocab_file() {
  // A variable that is unset, empty or names no regular file is passed over without an error, and
  // the next one is tried.
  for (const char* var : {"QUORLE_WAV2VEC2_VOCAB_PATH", "QUORLE_VOCAB_PATH", "VOCAB_JSON_PATH"})
    if (const char* v = std::getenv(var); v && *v && is_regular_file(v)) return fs::path(v);
  for (const auto& c : vocab_candidates())
    if (has_entry(c)) return c;
  return fail("vocab.json 未找到");
}

Result<CtcVocab> parse_ctc_vocab(const std::string& json_text) {
  const std::string prefix = "解析词汇表 JSON 失败：";
  auto v = json::parse(json_text);
  if (!v) return fail(prefix + v.error());
  if (!v->is_object()) return fail(prefix + "invalid type: expected a map of token ids");
  CtcVocab vocab;
  for (const auto& [key, id] : v->items()) {
    if (!id.is_number_unsigned())
      return fail(prefix + "invalid value for \"" + key + "\": " + json::dump(id) + ", expected a non-negative integer");
    if (key.empty()) continue;
    // Keys with the same first character share one entry: "<pad>" and "<s>" both write '<', and
    // the one visited later stays.
    vocab[utf8::decode_at(key, 0).c] = id.get<std::uint64_t>();
  }
  return vocab;
}

CtcVocab load_ctc_vocab() {
  auto vocab = read_ctc_vocab();
  if (vocab) return std::move(*vocab);
  std::fprintf(stderr, "⚠️ 加载词汇表失败：%s, 使用空映射\n", vocab.error().c_str());
  return {};
}

const CtcVocab& ctc_vocab(AlignModelKind kind) {
  VocabSlot& s = slot(kind);
  // Held during the load too, so threads asking for the same kind at once read the file once. The
  // returned reference outlives the lock, which works because the map is const and stays in place
  // until a reset.
  std::lock_guard lock(s.mu);
  if (!s.vocab) s.vocab = std::make_unique<const CtcVocab>(load_ctc_vocab());
  return *s.vocab;
}

// References obtained earlier from ctc_vocab dangle after this call.
void reset_ctc_vocab_for_tests() {
  for (AlignModelKind k : {AlignModelKind::Onnx, AlignModelKind::Gguf}) {
    VocabSlot& s = slot(k);
    std::lock_guard lock(s.mu);
    s.vocab.reset();
  }
}

}  // namespace quorle::alignment
