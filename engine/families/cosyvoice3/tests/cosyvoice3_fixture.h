#pragma once
// cosyvoice3 model folders for the family's tests and its sweep: the language model and
// its companion files written from their layouts, each one changed by an edit or replaced
// by bytes that are no GGUF file, and the family's lines of what a load wrote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/tests/model_fixture.h"
#include "testing/cosyvoice3_model.h"

namespace cv3 {

namespace fs = std::filesystem;
namespace qt = quorle::testing;
using model_fixture::ModelEdit;

// What goes into a folder: a layout's model (changed by `edit`) or, with `layout` empty,
// a file of text that no reader takes for GGUF.
struct File {
  std::string name;
  std::string layout;
  qt::GgufParams params = {};
  ModelEdit edit = {};
};

inline const char* const kModel = "cosyvoice3-llm.gguf";

// The model and the three required companions under the names the session looks for.
inline std::vector<File> required_files() {
  return {{kModel, "cosyvoice3"},
          {"cosyvoice3-flow.gguf", "cosyvoice3_flow"},
          {"cosyvoice3-hift-f16.gguf", "cosyvoice3_hift"},
          {"voices.gguf", "cosyvoice3_voices"}};
}

// A folder of its own, removed with the object.
class Folder {
 public:
  explicit Folder(const std::string& name)
      : dir_(fs::temp_directory_path() / ("quorle-cosyvoice3-" + std::to_string(getpid()) + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { fs::remove_all(dir_); }

  // The file's path, or empty when its layout refuses the parameters.
  std::string write(const File& f) const {
    const fs::path path = dir_ / f.name;
    if (f.layout.empty()) {
      std::ofstream(path) << "not a model\n";
      return path.string();
    }
    auto model = qt::gguf_layout(f.layout, f.params);
    if (!model) return {};
    if (f.edit) f.edit(*model);
    return qt::write_gguf(path.string(), *model) ? path.string() : std::string();
  }
  bool write_all(const std::vector<File>& files) const {
    for (const File& f : files)
      if (write(f).empty()) return false;
    return true;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// The lines of `err` that the family wrote ("cosyvoice3_tts..."), each with its newline.
inline std::vector<std::string> family_lines(const std::string& err) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, 14, "cosyvoice3_tts") == 0) out.push_back(err.substr(at, end - at) + "\n");
    at = end + 1;
  }
  return out;
}

// A tensor of the model under another name.
inline ModelEdit rename_tensor(const std::string& from, const std::string& to) {
  return [=](qt::GgufModel& m) {
    for (auto& t : m.tensors)
      if (t.name == from) t.name = to;
  };
}

}  // namespace cv3
