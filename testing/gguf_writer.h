#pragma once
// Synthetic GGUF models for tests and benchmarks: keys and tensors of a family's layout,
// weights seeded-random or given. The header is written by ggml's own GGUF writer and
// the tensor data streamed after it, so models of any size fit in little memory.

#include <ggml.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::testing {

using GgufValue =
    std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double,
                 std::string, std::vector<std::string>, std::vector<float>, std::vector<int32_t>, std::vector<int64_t>>;

struct GgufKey {
  std::string name;
  GgufValue value;
};

struct GgufTensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  std::vector<int64_t> shape;  // ggml order: shape[0] is the row length
  std::vector<float> values;   // empty: seeded random values in [-scale, scale)
  float scale = 1.0f;
};

struct GgufModel {
  std::vector<GgufKey> keys;
  std::vector<GgufTensor> tensors;
  uint64_t seed = 1;
};

struct GgufTensorInfo {
  std::string name;
  uint64_t offset = 0;  // from the start of the data section
  uint64_t nbytes = 0;
  uint64_t checksum = 0;  // checksum_bytes of the tensor's data
  ggml_type type = GGML_TYPE_F32;
};

struct GgufFileInfo {
  uint64_t data_offset = 0;
  uint64_t file_size = 0;
  std::vector<GgufTensorInfo> tensors;
};

// FNV-1a (64 bits) of a byte range: the checksum tests compare loaded tensors with.
uint64_t checksum_bytes(const void* data, size_t size, uint64_t seed = 1469598103934665603ull);

Result<GgufFileInfo> write_gguf(const std::string& path, const GgufModel& model);

// A model from a JSON description:
// {"seed": 1, "keys": {"name": value | {"u32": 5} ...},
//  "tensors": [{"name": "...", "type": "f32", "shape": [4, 2], "values": [...], "scale": 0.5}]}
// Plain key values: a string, a bool, an integer (u32), a number (f32) or an array of strings.
Result<GgufModel> gguf_model_from_json(const json::Json& spec);

// Layouts of model families. A family's tests register its layout once; the parameters are
// name=value texts (layers, widths, tensor type ...) with defaults of the layout's own.
using GgufParams = std::map<std::string, std::string>;
using GgufLayout = std::function<Result<GgufModel>(const GgufParams&)>;

struct GgufLayoutEntry {
  GgufLayoutEntry(const char* name, const char* description, GgufLayout build);
};

// A layout's model. As a converter does, a tensor whose rows do not fill whole blocks of its
// type is kept at f16 (type=q8_0 on a kernel of 10), which every family's loader reads there.
Result<GgufModel> gguf_layout(const std::string& name, const GgufParams& params);
// name -> description
std::map<std::string, std::string> gguf_layouts();

Result<ggml_type> parse_ggml_type(const std::string& name);

// Helpers for layout builders: an integer parameter with a default, or an error naming it.
Result<int64_t> param_int(const GgufParams& params, const std::string& key, int64_t def);
std::string param_str(const GgufParams& params, const std::string& key, const std::string& def);
// Integer parameters that must not be negative, by name, each with its default.
struct ParamDefault {
  const char* key;
  int64_t def;
};
Result<std::map<std::string, int64_t>> param_counts(const GgufParams& params, std::initializer_list<ParamDefault> defaults);
Result<float> param_float(const GgufParams& params, const std::string& key, float def);

// A comma-separated list of positive integers, or `def` when the parameter is absent.
Result<std::vector<int64_t>> param_int_list(const GgufParams& params, const std::string& key,
                                            std::vector<int64_t> def);

}  // namespace quorle::testing
