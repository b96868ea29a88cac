// The synthetic GGUF writer: what it writes reads back through ggml's own reader with the
// keys, shapes and bytes it reported, seeded values are repeatable, and bad models are refused.

#include "testing/gguf_writer.h"

#include <gguf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace quorle::testing;

// Opens a written file with ggml's own reader and owns the two contexts that come back: `g` for
// keys and tensor records, `data` for the tensors with their bytes. The destructor frees both, so
// a copy would free them twice. When the file cannot be read `g` is null, which a test has to
// assert before looking anything up.
struct ReadBack {
  gguf_context* g = nullptr;
  ggml_context* data = nullptr;
  // The false is no_alloc: the reader allocates the tensors and loads their bytes, which
  // checksum() needs.
  explicit ReadBack(const fs::path& p) { g = gguf_init_from_file(p.c_str(), {false, &data}); }
  ~ReadBack() {
    if (g) gguf_free(g);
    if (data) ggml_free(data);
  }
  // Hashes the bytes as stored, ggml_nbytes of them, so f16 and q8_0 tensors are compared in
  // encoded form. An absent tensor gives 0.
  uint64_t checksum(const char* name) const {
    ggml_tensor* t = ggml_get_tensor(data, name);
    return t ? checksum_bytes(t->data, ggml_nbytes(t)) : 0;
  }
};

class GgufWriter : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("quorle-writer-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(GgufWriter, WritesWhatItReports) {
  // "half" and "quant" list no values, so theirs are generated from the seed. The rows of "quant"
  // hold 64 values, two q8_0 blocks of 32.
  auto spec = quorle::json::parse(R"({"seed": 7,
    "keys": {"general.architecture": "toy", "toy.layers": 3, "toy.eps": 0.5, "toy.flag": true,
             "toy.small": {"i8": -2}, "toy.vocab": ["a", "b"]},
    "tensors": [{"name": "given", "shape": [3, 2], "values": [1, 2, 3, 4, 5, 6]},
                {"name": "half", "type": "f16", "shape": [8]},
                {"name": "quant", "type": "q8_0", "shape": [64, 3], "scale": 0.25}]})");
  ASSERT_TRUE(spec.ok());
  auto model = gguf_model_from_json(*spec);
  ASSERT_TRUE(model.ok()) << model.error();
  const fs::path file = dir / "toy.gguf";
  auto info = write_gguf(file.string(), *model);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->file_size, fs::file_size(file));

  ReadBack r(file);
  ASSERT_NE(r.g, nullptr);
  EXPECT_EQ(gguf_get_data_offset(r.g), info->data_offset);
  EXPECT_STREQ(gguf_get_val_str(r.g, gguf_find_key(r.g, "general.architecture")), "toy");
  // A plain 3 is stored as u32 and a plain 0.5 as f32, while the {"i8": -2} form names its type.
  // The typed getters assert on the stored type, so these lines check types as well as values.
  EXPECT_EQ(gguf_get_val_u32(r.g, gguf_find_key(r.g, "toy.layers")), 3u);
  EXPECT_EQ(gguf_get_val_f32(r.g, gguf_find_key(r.g, "toy.eps")), 0.5f);
  EXPECT_EQ(gguf_get_val_i8(r.g, gguf_find_key(r.g, "toy.small")), -2);
  EXPECT_EQ(gguf_get_arr_n(r.g, gguf_find_key(r.g, "toy.vocab")), 2u);

  ASSERT_EQ(info->tensors.size(), 3u);
  for (const auto& t : info->tensors) {
    const int64_t id = gguf_find_tensor(r.g, t.name.c_str());
    ASSERT_GE(id, 0) << t.name;
    // Both offsets count from the start of the data section, not of the file.
    EXPECT_EQ(gguf_get_tensor_offset(r.g, id), t.offset) << t.name;
    EXPECT_EQ(r.checksum(t.name.c_str()), t.checksum) << t.name;
  }
  const float* given = static_cast<const float*>(ggml_get_tensor(r.data, "given")->data);
  EXPECT_EQ(std::vector<float>(given, given + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ggml_get_tensor(r.data, "quant")->type, GGML_TYPE_Q8_0);
}

TEST_F(GgufWriter, SeededValuesRepeatPerTensor) {
  // Each call overwrites the same s.gguf; the comparison uses the checksums write_gguf reports,
  // not the file.
  auto checksums = [&](const GgufParams& p) {
    auto m = gguf_layout("blocks", p);
    EXPECT_TRUE(m.ok());
    auto info = write_gguf((dir / "s.gguf").string(), *m);
    std::map<std::string, uint64_t> out;
    for (const auto& t : info->tensors) out[t.name] = t.checksum;
    return out;
  };
  auto a = checksums({{"seed", "5"}, {"layers", "2"}});
  EXPECT_EQ(a, checksums({{"seed", "5"}, {"layers", "2"}}));
  auto more = checksums({{"seed", "5"}, {"layers", "3"}});
  for (const auto& [name, sum] : a) EXPECT_EQ(more.at(name), sum) << name;  // a new layer leaves the others alone
  auto other = checksums({{"seed", "6"}, {"layers", "2"}});
  EXPECT_NE(other.at("blk.0.attn_q.weight"), a.at("blk.0.attn_q.weight"));
}

// A layout asked for q8_0 quantizes the rows that fill whole blocks and keeps the others at
// f16; the same tensors given as they are stay refused (the block-size case below).
TEST_F(GgufWriter, LayoutsKeepRowsThatFillNoWholeBlockAtF16) {
  // 48 is one and a half blocks of 32, and 64 is two. ffn_up maps 48 to 64 and so has rows of 48;
  // ffn_down goes the other way and can be quantized.
  auto m = gguf_layout("blocks", {{"width", "48"}, {"ffn", "64"}, {"type", "q8_0"}});
  ASSERT_TRUE(m.ok()) << m.error();
  std::map<std::string, ggml_type> types;
  // Noted before writing, so the loop at the end shows that the writer keeps the types the layout
  // chose.
  for (const auto& t : m->tensors) types[t.name] = t.type;
  EXPECT_EQ(types.at("blk.0.attn_q.weight"), GGML_TYPE_F16);  // rows of 48
  EXPECT_EQ(types.at("blk.0.ffn_up.weight"), GGML_TYPE_F16);
  EXPECT_EQ(types.at("blk.0.ffn_down.weight"), GGML_TYPE_Q8_0);  // rows of 64
  EXPECT_EQ(types.at("blk.0.attn_norm.weight"), GGML_TYPE_F32);
  auto info = write_gguf((dir / "q8.gguf").string(), *m);
  ASSERT_TRUE(info.ok()) << info.error();
  ReadBack back(dir / "q8.gguf");
  ASSERT_NE(back.g, nullptr);
  for (const auto& t : info->tensors) {
    EXPECT_EQ(t.type, types.at(t.name)) << t.name;
    EXPECT_EQ(gguf_get_tensor_type(back.g, gguf_find_tensor(back.g, t.name.c_str())), t.type) << t.name;
  }
}

TEST_F(GgufWriter, RefusesModelsItCannotWrite) {
  struct Case {
    const char* what;
    GgufModel model;
    const char* message;
  };
  const Case cases[] = {
      {"duplicate", {{}, {{"a", GGML_TYPE_F32, {2}, {}, 1}, {"a", GGML_TYPE_F32, {2}, {}, 1}}}, "duplicate tensor 'a'"},
      {"value count", {{}, {{"a", GGML_TYPE_F32, {2, 2}, {1, 2, 3}, 1}}}, "tensor 'a': 3 values given for 4 elements"},
      {"block size",
       {{}, {{"q", GGML_TYPE_Q8_0, {30}, {}, 1}}},
       "tensor 'q': row length 30 is not a multiple of q8_0's block size 32"},
      {"no shape", {{}, {{"a", GGML_TYPE_F32, {}, {}, 1}}}, "tensor 'a': 1 to 4 dimensions"},
      {"zero dim", {{}, {{"a", GGML_TYPE_F32, {4, 0}, {}, 1}}}, "tensor 'a': dimensions must be positive"},
  };
  for (const auto& k : cases) {
    auto r = write_gguf((dir / "bad.gguf").string(), k.model);
    ASSERT_FALSE(r.ok()) << k.what;
    // The whole text is compared, so a message reworded in the writer has to change here too.
    EXPECT_EQ(r.error(), k.message);
  }
  EXPECT_FALSE(gguf_layout("nope", {}).ok());
  EXPECT_EQ(gguf_layout("blocks", {{"layers", "x"}}).error(), "layers: not an integer: 'x'");
  EXPECT_EQ(gguf_layout("blocks", {{"type", "f33"}}).error(), "unknown tensor type 'f33'");
}

}  // namespace
