// The key table in its three modes, the integer-list getter, and the runtime's option that
// makes a CPU main backend the CPU backend itself.

#include "engine/core/gguf_keys.h"

#include <gtest/gtest.h>

#include "engine/core/runtime.h"
#include "engine/core/tests/model_fixture.h"

namespace {

using namespace model_fixture;

// Checks how stored metadata becomes typed settings, and how the runtime pairs its main and CPU
// backends. The key tests build a small file through meta_of, read it back with the table reader
// or a list getter, and compare both the values and the exact stderr text. Each context they open
// must be freed with core_gguf_free. The runtime test needs no file and runs start, scheduler,
// free in that order.
struct Settings {
  uint32_t width = 0;
  int32_t layers = 0;
  float base = 0.0f;
  bool tied = false;
  std::string name;
};

// The numeric column holds the default, except for the string row, whose default is the fifth
// field. The defaults differ from the initial values in Settings (width 64 against 0), so a
// default that was applied can be told from a member nobody wrote.
const core_key_row<Settings> kRows[] = {
    {"m.width", &Settings::width, 64, core_key_get::u32},       {"m.layers", &Settings::layers, 2, core_key_get::i32},
    {"m.base", &Settings::base, 10000.0, core_key_get::f32},    {"m.tied", &Settings::tied, 1, core_key_get::boolean},
    {"m.name", &Settings::name, 0, core_key_get::str, "plain"},
};

// Returns null if the write fails; otherwise the caller owns the context.
gguf_context* meta_of(const std::vector<qt::GgufKey>& keys) {
  qt::GgufModel m;
  m.keys = keys;
  m.tensors.push_back({"x", GGML_TYPE_F32, {1}, {}, 1.0f});
  const fs::path path = temp_dir() / "keys.gguf";
  if (!qt::write_gguf(path.string(), m)) return nullptr;
  return core_gguf_open_metadata(path.c_str());
}

TEST(KeyTable, ModesDecideWhatAMismatchDoes) {
  const std::vector<qt::GgufKey> stored = {{"m.width", uint8_t{7}},
                                           {"m.layers", int32_t{5}},
                                           {"m.base", double{2.5}},
                                           {"m.tied", false},
                                           {"m.name", std::string("x")}};
  struct Case {
    core_key_mode mode;
    bool ok;
    uint32_t width;
    float base;
    std::string line;
  };
  // Width is stored as u8 and base as f64, so only these two rows mismatch. Loose converts them (7
  // and 2.5), while both exact modes leave 64 and 10000. Refusing differs in the return value and
  // in naming both bad keys rather than stopping at the first.
  const Case cases[] = {
      {core_key_mode::loose, true, 7, 2.5f, ""},
      {core_key_mode::exact_keep_default, true, 64, 10000.0f, ""},
      {core_key_mode::exact_refuse, false, 64, 10000.0f,
       "t: key 'm.width' is stored as u8, expected u32\nt: key 'm.base' is stored as f64, expected f32\n"},
  };
  gguf_context* meta = meta_of(stored);
  // Must stop here on null: the reader takes a null context as "no file" and would fill in
  // defaults.
  ASSERT_NE(meta, nullptr);
  for (const Case& c : cases) {
    Settings s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(core_read_key_table<Settings>(meta, s, kRows, c.mode, "t"), c.ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(s.width, c.width);
    EXPECT_FLOAT_EQ(s.base, c.base);
    // keys stored in their own type read the same in every mode
    EXPECT_EQ(s.layers, 5);
    EXPECT_FALSE(s.tied);
    EXPECT_EQ(s.name, "x");
  }
  core_gguf_free(meta);

  // no file: every member takes its default
  Settings s;
  EXPECT_TRUE(core_read_key_table<Settings>(nullptr, s, kRows, core_key_mode::exact_refuse, "t"));
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.layers, 2);
  EXPECT_TRUE(s.tied);
  EXPECT_EQ(s.name, "plain");
}

TEST(KeyTable, IntegerListsCheckTheirElements) {
  gguf_context* meta = meta_of({{"a.ints", std::vector<int32_t>{8, 5, 2}},
                                {"a.floats", std::vector<float>{8, 5}},
                                {"a.names", std::vector<std::string>{"x"}},
                                {"a.one", uint32_t{3}}});
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(core_gguf_get_i32_array(meta, "a.ints", 8, "t"), (std::vector<int32_t>{8, 5, 2}));
  for (const char* key : {"a.floats", "a.names", "a.one", "a.none"})
    EXPECT_TRUE(core_gguf_get_i32_array(meta, key, 8, "t").empty()) << key;
  testing::internal::CaptureStderr();
  // Three entries against a limit of 2 drop the whole list; it is not cut to the first two.
  EXPECT_TRUE(core_gguf_get_i32_array(meta, "a.ints", 2, "t").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "t: key 'a.ints' holds 3 entries, more than 2; it is read as absent\n");
  // a vocabulary stored as integers reads as absent
  EXPECT_TRUE(core_gguf_get_str_array(meta, "a.ints").empty());
  core_gguf_free(meta);
}

TEST(Runtime, CpuMainOptionSharesTheBackend) {
  for (bool cpu_main : {false, true}) {
    core_runtime rt;
    ASSERT_TRUE(core_runtime_start(rt, "t", true, 0, cpu_main));
    EXPECT_EQ(rt.n_threads, 4);
    // no GPU here: the best device is a CPU
    EXPECT_EQ(rt.main == rt.cpu, cpu_main);
    // Gives the free below a scheduler to release as well as the backends.
    ASSERT_TRUE(core_runtime_make_sched(rt, 256));
    core_runtime_free(rt);  // once for the shared object (the ASan build would see twice)
    EXPECT_EQ(rt.main, nullptr);
    EXPECT_EQ(rt.cpu, nullptr);
  }
}

}  // namespace
