// The FastConformer families bind what their files must hold: a file without any one
// required tensor is refused naming it, and only the tensors a family may go without
// leave the load standing. canary requires the products' biases; parakeet and canary-ctc
// add them only when present.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "engine/sonus.h"
#include "testing/gguf_writer.h"

namespace {

namespace fs = std::filesystem;
namespace qt = quorle::testing;

// The biases a file of parakeet or canary-ctc may leave out, as suffixes of a layer's names.
const std::set<std::string> kProductBiases = {"ff1.linear1.bias", "ff1.linear2.bias", "attn.q.bias",
                                              "attn.k.bias",      "attn.v.bias",      "attn.out.bias",
                                              "conv.pw1.bias",    "conv.pw2.bias",    "ff2.linear1.bias",
                                              "ff2.linear2.bias"};

bool may_be_missing(const std::string& name, bool biases_optional) {
  if (name == "preprocessor.fb" || name == "preprocessor.window") return true;
  if (!biases_optional || name.rfind("encoder.layers.", 0) != 0) return false;
  const size_t dot = name.find('.', std::string("encoder.layers.").size());
  return dot != std::string::npos && kProductBiases.count(name.substr(dot + 1)) > 0;
}

TEST(FastConformerFiles, EachRequiredTensorIsRefusedByName) {
  struct Family {
    const char* backend;
    const char* layout;
    qt::GgufParams params;
    const char* tag;
    bool biases_optional;
  };
  const Family families[] = {
      {"canary", "canary", {{"layers", "1"}, {"dec_layers", "1"}}, "canary", false},
      {"parakeet", "parakeet", {{"layers", "1"}}, "parakeet", true},
      {"canary-ctc", "canary_ctc", {{"layers", "1"}}, "canary_ctc", true},
  };
  const fs::path dir = fs::temp_directory_path() / ("quorle-fastconformer-required-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "model.gguf";
  for (const Family& f : families) {
    auto model = qt::gguf_layout(f.layout, f.params);
    ASSERT_TRUE(model.ok()) << model.error();
    size_t optional = 0;
    for (size_t i = 0; i < model->tensors.size(); ++i) {
      const std::string name = model->tensors[i].name;
      SCOPED_TRACE(std::string(f.backend) + " without " + name);
      qt::GgufModel without = *model;
      without.tensors.erase(without.tensors.begin() + static_cast<std::ptrdiff_t>(i));
      ASSERT_TRUE(qt::write_gguf(path.string(), without).ok());
      sonus_session* s = sonus_session_open(path.c_str(), f.backend, 1);
      const std::string reason = sonus_last_error();
      if (may_be_missing(name, f.biases_optional)) {
        ++optional;
        EXPECT_NE(s, nullptr) << reason;
      } else {
        EXPECT_EQ(s, nullptr);
        EXPECT_NE(reason.find(std::string(f.tag) + ": required tensor '" + name + "' not found in GGUF"),
                  std::string::npos)
            << reason;
      }
      sonus_session_close(s);
    }
    // the front end's two tables, and the ten biases where they are optional
    EXPECT_EQ(optional, f.biases_optional ? 12u : 2u) << f.backend;
  }
  fs::remove_all(dir);
}

}  // namespace
