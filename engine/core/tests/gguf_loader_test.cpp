// Loading GGUF models: typed keys with defaults, the same bytes through every load path,
// the mapped file staying private, the fall-backs and their messages, layer placement.

#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/core/tests/gguf_fixture.h"

namespace {

using namespace gguf_fixture;

// Drives the loader against small model files in a temporary directory and checks the values,
// tensor bytes, placement and messages that result. The fixture supplies the directory and two CPU
// backends, so that split loads have two separate targets without a GPU. A typical load test
// writes a model, loads it into a record, compares checksums or buffers, and releases the record
// while the backends are still alive. Where messages matter, the call sits between gtest's stderr
// capture and its matching get, and one capture must end before the next begins.
class GgufLoader : public testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir("loader");
    cpu = ggml_backend_cpu_init();
    cpu2 = ggml_backend_cpu_init();
  }
  // Runs after the test body, even when an ASSERT ended it early. Records hold buffers that belong
  // to these backends, so tests release them before returning.
  void TearDown() override {
    ggml_backend_free(cpu);
    ggml_backend_free(cpu2);
    fs::remove_all(dir);
  }
  fs::path dir;
  ggml_backend_t cpu = nullptr;
  ggml_backend_t cpu2 = nullptr;
};

// Looks for the file among this process's mappings, which ties the check to Linux. The path is the
// last column of a maps line, hence the comparison of line endings. The kernel lists resolved
// paths, so the name is made canonical first; that call throws if the file does not exist.
bool file_is_mapped(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const std::string name = fs::canonical(file).string();
  while (std::getline(maps, line))
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  return false;
}

TEST_F(GgufLoader, KeysAreReadByTypeWithDefaults) {
  namespace qt = quorle::testing;
  qt::GgufModel m;
  m.keys = {{"i8", int8_t{-1}},
            {"u8", uint8_t{200}},
            {"i16", int16_t{-300}},
            {"u16", uint16_t{60000}},
            {"i32", int32_t{-5}},
            {"u32", uint32_t{7}},
            {"i64", int64_t{-2}},
            {"u64", uint64_t{0x100000005ull}},
            {"f32", 1.5f},
            {"f64", 2.25},
            {"flag", true},
            {"name", std::string("tiny")},
            {"words", std::vector<std::string>{"a", "bc"}},
            {"floats", std::vector<float>{1, 2}}};
  const fs::path file = dir / "keys.gguf";
  ASSERT_TRUE(qt::write_gguf(file.string(), m).ok());
  gguf_context* g = core_gguf_open_metadata(file.c_str());
  ASSERT_NE(g, nullptr);

  struct U32Case {
    const char* key;
    uint32_t expected;
  };
  // Negative integers keep their low 32 bits: i16 -300 becomes 4294967296 - 300 = 4294966996. The
  // u64 value does not fit, so it gives the default 99 and not its low half, 5. Floats, strings
  // and missing keys also give the default.
  for (const auto& k :
       {U32Case{"i8", 4294967295u}, U32Case{"u8", 200}, U32Case{"i16", 4294966996u}, U32Case{"u16", 60000},
        U32Case{"i32", 4294967291u}, U32Case{"u32", 7}, U32Case{"i64", 4294967294u}, U32Case{"u64", 99},
        U32Case{"f32", 99}, U32Case{"name", 99}, U32Case{"missing", 99}})
    EXPECT_EQ(core_gguf_get_u32(g, k.key, 99), k.expected) << k.key;

  struct I32Case {
    const char* key;
    int32_t expected;
  };
  // This getter accepts fewer types than the unsigned one: 8-bit and 16-bit keys give the default
  // 42 even though their values would fit. The u64 key gives 42 because 0x100000005 is too large.
  for (const auto& k :
       {I32Case{"i8", 42}, I32Case{"u8", 42}, I32Case{"i16", 42}, I32Case{"u16", 42}, I32Case{"i32", -5},
        I32Case{"u32", 7}, I32Case{"i64", -2}, I32Case{"u64", 42}, I32Case{"flag", 42}, I32Case{"missing", 42}})
    EXPECT_EQ(core_gguf_get_i32(g, k.key, 42), k.expected) << k.key;

  EXPECT_EQ(core_gguf_get_f32(g, "f32", 0), 1.5f);
  // 2.25 has an exact single-precision form, so narrowing from f64 can be compared with plain
  // equality. The integer key on the next line is not converted and yields the default.
  EXPECT_EQ(core_gguf_get_f32(g, "f64", 0), 2.25f);
  EXPECT_EQ(core_gguf_get_f32(g, "u32", -1), -1.0f);
  EXPECT_TRUE(core_gguf_get_bool(g, "flag", false));
  EXPECT_TRUE(core_gguf_get_bool(g, "u8", true));
  EXPECT_EQ(core_gguf_get_str(g, "name", "x"), "tiny");
  EXPECT_EQ(core_gguf_get_str(g, "u32", "x"), "x");
  // A null default is allowed and comes back as an empty string.
  EXPECT_EQ(core_gguf_get_str(g, "missing", nullptr), "");
  EXPECT_EQ(core_gguf_get_str_array(g, "words"), (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(core_gguf_get_str_array(g, "floats").empty());
  EXPECT_TRUE(core_gguf_get_str_array(g, "name").empty());
  core_gguf_free(g);
  // Freeing null must be harmless, so callers can free after a failed open.
  core_gguf_free(nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf_open_metadata((dir / "none.gguf").c_str()), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("core_gguf: failed to open '" + (dir / "none.gguf").string() + "' for metadata read\n"),
            std::string::npos)
      << err;
}

TEST_F(GgufLoader, WideValuesBeyondTheTypeAreRefusedNotCut) {
  namespace qt = quorle::testing;
  struct Case {
    const char* key;
    qt::GgufValue value;
    uint32_t u32;  // 99: refused
    int32_t i32;   // 42: refused
    bool refused;
  };
  // Together the rows mark the accepted window, from INT32_MIN up to UINT32_MAX. Inside it a value
  // may change sign when read as the other type: UINT32_MAX reads as -1 in i32, and INT32_MIN
  // reads as 2147483648 in u32. One step outside, both getters return their defaults.
  const Case cases[] = {
      {"u64 2^32", uint64_t{1} << 32, 99, 42, true},
      {"u64 2^32 - 1", uint64_t{UINT32_MAX}, UINT32_MAX, -1, false},
      {"i64 2^32", int64_t{1} << 32, 99, 42, true},
      {"i64 below INT32_MIN", int64_t{INT32_MIN} - 1, 99, 42, true},
      {"i64 INT32_MIN", int64_t{INT32_MIN}, 2147483648u, INT32_MIN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    qt::GgufModel m;
    m.keys = {{c.key, c.value}};
    const fs::path file = dir / "wide.gguf";
    ASSERT_TRUE(qt::write_gguf(file.string(), m).ok());
    gguf_context* g = core_gguf_open_metadata(file.c_str());
    ASSERT_NE(g, nullptr);
    // One capture spans both getters, so a row that is not refused requires both of them to stay
    // silent about the key.
    testing::internal::CaptureStderr();
    EXPECT_EQ(core_gguf_get_u32(g, c.key, 99), c.u32);
    EXPECT_EQ(core_gguf_get_i32(g, c.key, 42), c.i32);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(std::string("core_gguf: key '") + c.key + "' holds ") != std::string::npos, c.refused) << err;
    core_gguf_free(g);
  }
  qt::GgufModel m;
  // The largest float is about 3.4e38, so 1e39 and -1e39 give the default 1.0 instead of an
  // infinity, while 1e38 is still read.
  m.keys = {{"big", 1e39}, {"small", -1e39}, {"fine", 1e38}};
  const fs::path file = dir / "wide.gguf";
  ASSERT_TRUE(qt::write_gguf(file.string(), m).ok());
  gguf_context* g = core_gguf_open_metadata(file.c_str());
  ASSERT_NE(g, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf_get_f32(g, "big", 1.0f), 1.0f);
  EXPECT_EQ(core_gguf_get_f32(g, "small", 1.0f), 1.0f);
  EXPECT_EQ(core_gguf_get_f32(g, "fine", 1.0f), 1e38f);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("core_gguf: key 'big' holds 1e+39, beyond single precision"),
            std::string::npos);
  core_gguf_free(g);
}

TEST_F(GgufLoader, EveryPathLoadsTheSameBytes) {
  for (const char* type : {"f32", "f16", "q8_0"}) {
    SCOPED_TRACE(type);
    const fs::path file = dir / (std::string(type) + ".gguf");
    auto info = write_model(file, {{"layers", "3"}, {"width", "64"}, {"vocab", "50"}, {"type", type}});
    const auto expected = written_checksums(info);
    // Three layers of 8 tensors plus two outside the layers make 26. Checking the count first
    // keeps the map comparison below from passing on two empty maps.
    ASSERT_EQ(expected.size(), 1u + 3 * 8 + 1);
    for (Path p : kAllPaths) {
      SCOPED_TRACE(path_name(p));
      sonus_tensor_map record;
      testing::internal::CaptureStderr();
      ASSERT_TRUE(load(p, file, cpu, cpu2, record));
      // Ends the capture and drops the text: paths may report different things, and only the
      // loaded bytes matter here.
      testing::internal::GetCapturedStderr();
      // Compares whole maps, so a missing, extra or renamed tensor fails just as a changed byte
      // does.
      EXPECT_EQ(loaded_checksums(record), expected);
      // Only a split load fills the second buffer. With the fixture's limit of 1, layer 0 goes to
      // the first backend and layers 1 and 2 to the second.
      EXPECT_EQ(record.buffer_cpu != nullptr, p == Path::SplitFromView || p == Path::SplitByReads);
      // Release must also reset the record, which lets the same object be passed to another load.
      core_gguf_release_buffers(record);
      EXPECT_EQ(record.ctx, nullptr);
      EXPECT_EQ(record.buffer, nullptr);
      EXPECT_EQ(record.buffer_cpu, nullptr);
      EXPECT_TRUE(record.tensors.empty());
    }
  }
}

TEST_F(GgufLoader, MappingFollowsTheSwitch) {
  const fs::path file = dir / "m.gguf";
  write_model(file, {});
  struct Case {
    const char* value;  // null: unset
    bool mapped;
  };
  // Mapping is the default, and an empty value or "yes" leaves it on. "0abc" turns it off just as
  // "0" does, so the value is not compared as a whole word.
  for (const auto& k : {Case{nullptr, true}, Case{"1", true}, Case{"yes", true}, Case{"", true}, Case{"0", false},
                        Case{"0abc", false}}) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    if (k.value) setenv("SONUS_GGUF_MMAP", k.value, 1);
    sonus_tensor_map record;
    ASSERT_TRUE(core_gguf_load_weights(file.c_str(), cpu, nullptr, record));
    // The variable is process-wide; clearing it here keeps the next row, and the "(unset)" case on
    // a repeated run, from inheriting this value.
    unsetenv("SONUS_GGUF_MMAP");
    EXPECT_EQ(file_is_mapped(file), k.mapped);
    core_gguf_release_buffers(record);
    // Releasing the buffers has to remove the mapping too, not just forget the pointers.
    EXPECT_FALSE(file_is_mapped(file));
  }
}

TEST_F(GgufLoader, WritesToMappedWeightsNeverReachTheFile) {
  const fs::path file = dir / "cow.gguf";
  auto info = write_model(file, {});
  sonus_tensor_map record;
  ASSERT_TRUE(core_gguf_load_weights(file.c_str(), cpu, nullptr, record));
  // Without a live mapping the write below would only touch a private copy, and the test would
  // prove nothing.
  ASSERT_TRUE(file_is_mapped(file));
  ggml_tensor* t = core_gguf_require_tensor(record.tensors, "blk.0.attn_q.weight", nullptr);
  ASSERT_NE(t, nullptr);
  std::vector<float> zeros(ggml_nelements(t), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
  // Shows that the write did land in memory; otherwise the unchanged file checked after the reload
  // would mean little.
  EXPECT_NE(loaded_checksums(record)["blk.0.attn_q.weight"], written_checksums(info)["blk.0.attn_q.weight"]);
  core_gguf_release_buffers(record);

  // Loads again from disk after the mapping is gone, so matching checksums show that the zeros
  // stayed in this process's pages.
  ASSERT_TRUE(core_gguf_load_weights(file.c_str(), cpu, nullptr, record));
  EXPECT_EQ(loaded_checksums(record), written_checksums(info));
  core_gguf_release_buffers(record);
}

TEST_F(GgufLoader, ShortFilesFallBackFromTheMappingAndFail) {
  const fs::path full = dir / "full.gguf";
  auto info = write_model(full, {{"layers", "1"}, {"width", "16"}});
  struct Case {
    const char* what;
    uint64_t size;
    std::string first_line;  // the mapped path's bounds line
  };
  const auto& last = info.tensors.back();
  const auto& first = info.tensors.front();
  const size_t data = info.data_offset;
  // Offsets count from the start of the data section, so buf_size is the cut file's size less
  // data_offset. Removing one byte leaves the last tensor one byte short. Cutting at data_offset
  // keeps the metadata whole but leaves 0 bytes, so the first tensor already fails at offset 0.
  const Case cases[] = {
      {"last tensor cut", info.file_size - 1,
       "test: mmap bounds check failed for tensor '" + last.name + "' (off=" + std::to_string(last.offset) +
           " + nbytes=" + std::to_string(last.nbytes) + " > buf_size=" + std::to_string(info.file_size - 1 - data) +
           ") — falling back to legacy loader\n"},
      {"no data at all", data,
       "test: mmap bounds check failed for tensor '" + first.name +
           "' (off=0 + nbytes=" + std::to_string(first.nbytes) + " > buf_size=0) — falling back to legacy loader\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path cut = dir / "cut.gguf";
    write_prefix(full, cut, k.size);
    sonus_tensor_map record;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_gguf_load_weights(cut.c_str(), cpu, "test", record));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so the bounds line must be
    // the first thing printed. The next check wants the second message, from the loader that was
    // fallen back to, which rejects the file as well.
    EXPECT_EQ(err.rfind(k.first_line, 0), 0u) << err;
    EXPECT_NE(err.find("lies outside the file"), std::string::npos) << err;
    // A failed load leaves nothing to release: no context in the record and no mapping of the
    // file.
    EXPECT_EQ(record.ctx, nullptr);
    EXPECT_FALSE(file_is_mapped(cut));
  }
}

TEST_F(GgufLoader, SplitPlacesLayersAndReportsResidency) {
  const fs::path file = dir / "split.gguf";
  auto info = write_model(file, {{"layers", "3"}, {"width", "32"}});
  struct Case {
    int32_t n;
    size_t gpu_tensors, cpu_tensors;
  };
  // 8 tensors per layer, one outside the layers
  for (const auto& k : {Case{0, 1, 24}, Case{2, 17, 8}, Case{3, 25, 0}, Case{100, 25, 0}}) {
    SCOPED_TRACE(k.n);
    sonus_tensor_map record;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(core_gguf_load_weights_split(file.c_str(), cpu, cpu2, core_gguf_layer_of, (void*)&k.n, "fam", record));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("fam: weight residency: gpu=0 MiB (" + std::to_string(k.gpu_tensors) + " tensors), cpu=0 MiB (" +
                       std::to_string(k.cpu_tensors) + " tensors)\n"),
              std::string::npos)
        << err;
    // A side that receives no tensors gets no buffer, so users of a split record must expect
    // either pointer to be null.
    EXPECT_EQ(record.buffer_cpu == nullptr, k.cpu_tensors == 0);
    EXPECT_EQ(record.buffer == nullptr, k.gpu_tensors == 0);
    // Asks the predicate again for each name and checks the buffer the tensor really sits in,
    // which the printed counts alone would not show.
    for (const auto& [name, t] : record.tensors)
      EXPECT_EQ(t->buffer, core_gguf_layer_of(name.c_str(), (void*)&k.n) ? record.buffer : record.buffer_cpu) << name;
    EXPECT_EQ(loaded_checksums(record), written_checksums(info));
    core_gguf_release_buffers(record);
  }
}

TEST_F(GgufLoader, SplitNeedsBothBackendsAndAPredicate) {
  const fs::path file = dir / "s.gguf";
  write_model(file, {});
  int32_t n = 1;
  struct Case {
    ggml_backend_t gpu, cpu;
    core_gguf_placement pred;
    const char* tag;
    std::string line;
  };
  // The tag prefixes the message, and a null tag falls back to "core_gguf". The captured text must
  // equal the line exactly, so the arguments are refused with no other output.
  const Case cases[] = {
      {nullptr, cpu, core_gguf_layer_of, "fam", "fam: load_weights_split requires both gpu and cpu backends\n"},
      {cpu, nullptr, core_gguf_layer_of, nullptr, "core_gguf: load_weights_split requires both gpu and cpu backends\n"},
      {cpu, cpu2, nullptr, "fam", "fam: load_weights_split requires a non-null is_gpu predicate\n"},
  };
  for (const auto& k : cases) {
    sonus_tensor_map record;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(core_gguf_load_weights_split(file.c_str(), k.gpu, k.cpu, k.pred, &n, k.tag, record));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.line);
  }
  sonus_tensor_map record;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(core_gguf_load_weights((dir / "missing.gguf").c_str(), cpu, nullptr, record));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("core_gguf: failed to load tensor metadata from '"),
            std::string::npos);
}

TEST(GgufPlacement, LayerPredicates) {
  struct Case {
    const char* name;
    int32_t n;
    bool gpu;
  };
  // True means the GPU side, and the test is strict: with n = 12, layer 11 qualifies and layer 12
  // does not. Names without a readable layer number followed by a dot, such as "blk.3" or
  // "blk.-1.weight", count as outside the layers and are true even for n = 0. A number too large
  // for int32 still counts as a layer beyond n.
  const Case blk[] = {
      {"blk.0.attn_q.weight", 1, true}, {"blk.1.attn_q.weight", 1, false}, {"blk.0.attn_q.weight", 0, false},
      {"blk.12.ffn_up", 12, false},     {"blk.11.ffn_up", 12, true},       {"output_norm.weight", 0, true},
      {"blk.x.weight", 0, true},        {"blk.-1.weight", 0, true},        {"blk.3", 0, true},
      {"blk..weight", 0, true},         {"blk.99999999999.w", 5, false},   {nullptr, 0, true},
  };
  for (const auto& k : blk) {
    int32_t n = k.n;
    EXPECT_EQ(core_gguf_layer_of(k.name, &n), k.gpu) << (k.name ? k.name : "(null)") << " n=" << k.n;
  }
  // Only names that start with the given prefix are compared with n, so "blk.5.w" is true although
  // 5 is above the limit of 1.
  const Case dec[] = {{"dec.0.w", 1, true}, {"dec.1.w", 1, false}, {"blk.5.w", 1, true}, {"enc.0.w", 0, true}};
  for (const auto& k : dec) {
    core_gguf_prefix_layer p{"dec.", k.n};
    EXPECT_EQ(core_gguf_prefix_layer_of(k.name, &p), k.gpu) << k.name;
  }
  // A null prefix matches no name, so the tensor stays on the GPU side even with n = 0.
  core_gguf_prefix_layer no_prefix{nullptr, 0};
  EXPECT_TRUE(core_gguf_prefix_layer_of("dec.3.w", &no_prefix));
}

TEST(GgufLookup, TensorsByNameAndLayerNames) {
  // The third field turns off data allocation and the size leaves room for two tensor headers. The
  // lookups compare pointers only, so the tensor needs no data, but the context must outlive them.
  ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  std::map<std::string, ggml_tensor*> tensors{{"a.weight", t}};
  EXPECT_EQ(core_gguf_try_tensor(tensors, "a.weight"), t);
  // Covers a failed optional lookup and a successful required one; neither may print anything.
  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf_try_tensor(tensors, "a.bias"), nullptr);
  EXPECT_EQ(core_gguf_require_tensor(tensors, "a.weight", "fam"), t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(core_gguf_require_tensor(tensors, "a.bias", "fam"), nullptr);
  // Names are case-sensitive, so "A.weight" does not find "a.weight".
  EXPECT_EQ(core_gguf_require_tensor(tensors, "A.weight", nullptr), nullptr);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "fam: required tensor 'a.bias' not found in GGUF\ncore_gguf: required tensor 'A.weight' not found in GGUF\n");
  ggml_free(ctx);

  EXPECT_EQ(core_gguf_format_name("decoder.blocks.%d.cross_attn.key.weight", 11),
            "decoder.blocks.11.cross_attn.key.weight");
  // Results are cut at 255 characters without failing; here the number falls past the cut and is
  // lost.
  EXPECT_EQ(core_gguf_format_name((std::string(300, 'x') + "%d").c_str(), 1), std::string(255, 'x'));
}

TEST(GgufMapping, MissingOrEmptyFilesAreNotMapped) {
  const fs::path dir = temp_dir("mapping");
  std::ofstream(dir / "empty").close();
  // The last entry is the directory itself: a path that exists but has no file contents to map.
  for (const fs::path& p : {dir / "missing", dir / "empty", dir}) {
    auto m = core_gguf_map_file(p.c_str(), false);
    EXPECT_FALSE(m.mapped) << p;
    EXPECT_EQ(m.address, nullptr);
    // Unmapping a result that was never mapped has to be harmless, so callers need not test the
    // flag first.
    core_gguf_unmap_file(m);
  }
  fs::remove_all(dir);
}

}  // namespace
