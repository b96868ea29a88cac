/*
 * Turns a model description into a GGUF file and makes such descriptions from JSON or from named
 * layouts. Layout builders are registered in a table by static objects, and gguf_layout looks one
 * up, runs it and adjusts tensor types that do not fit. write_gguf then checks the tensors, writes
 * the header and streams the data in the same tensor order, drawing random values where none were
 * given. Those values depend on the model seed and the tensor name, so the same description gives
 * the same data. The param functions are the shared parsers of layout parameters, and problems
 * come back as failed results with a message.
 */
#include "testing/gguf_writer.h"

#include <fmt/format.h>
#include <gguf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace quorle::testing {
namespace {

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so successive
// calls give a repeatable sequence.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Each tensor draws from its own stream (seed and name), so adding or changing one tensor
// leaves the values of the others alone.
struct Stream {
  uint64_t state;
  // Hashing the name with the seed as the start value gives tensors of different names their own
  // sequences.
  Stream(uint64_t seed, const std::string& name) : state(checksum_bytes(name.data(), name.size(), seed)) {}
  float next(float scale) {
    const uint64_t bits = splitmix64(state) >> 40;  // 24 bits
    // Maps 24 bits to the range from -scale up to, but not including, +scale: 0 gives -1, 8388608
    // gives 0 and 16777215 gives just under 1 before scaling. A float holds 24-bit integers
    // exactly, so nothing is rounded in the conversion.
    return (static_cast<float>(bits) / 8388608.0f - 1.0f) * scale;
  }
};

// Closes the file on whichever return leaves write_gguf, including the early ones after a failed
// write.
struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Picks the GGUF setter from the type held by the variant, so the C++ type of a key's value
// decides its type in the file: an int32_t and a uint32_t of the same number are stored
// differently.
void set_key(gguf_context* g, const GgufKey& k) {
  const char* n = k.name.c_str();
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>)
          gguf_set_val_bool(g, n, v);
        else if constexpr (std::is_same_v<V, int8_t>)
          gguf_set_val_i8(g, n, v);
        else if constexpr (std::is_same_v<V, uint8_t>)
          gguf_set_val_u8(g, n, v);
        else if constexpr (std::is_same_v<V, int16_t>)
          gguf_set_val_i16(g, n, v);
        else if constexpr (std::is_same_v<V, uint16_t>)
          gguf_set_val_u16(g, n, v);
        else if constexpr (std::is_same_v<V, int32_t>)
          gguf_set_val_i32(g, n, v);
        else if constexpr (std::is_same_v<V, uint32_t>)
          gguf_set_val_u32(g, n, v);
        else if constexpr (std::is_same_v<V, int64_t>)
          gguf_set_val_i64(g, n, v);
        else if constexpr (std::is_same_v<V, uint64_t>)
          gguf_set_val_u64(g, n, v);
        else if constexpr (std::is_same_v<V, float>)
          gguf_set_val_f32(g, n, v);
        else if constexpr (std::is_same_v<V, double>)
          gguf_set_val_f64(g, n, v);
        else if constexpr (std::is_same_v<V, std::string>)
          gguf_set_val_str(g, n, v.c_str());
        else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          // The pointers borrow from the strings in the key, which outlive the call.
          std::vector<const char*> ptrs;
          for (const auto& s : v) ptrs.push_back(s.c_str());
          gguf_set_arr_str(g, n, ptrs.data(), ptrs.size());
        } else if constexpr (std::is_same_v<V, std::vector<float>>) {
          gguf_set_arr_data(g, n, GGUF_TYPE_FLOAT32, v.data(), v.size());
        } else if constexpr (std::is_same_v<V, std::vector<int64_t>>) {
          gguf_set_arr_data(g, n, GGUF_TYPE_INT64, v.data(), v.size());
        } else {
          // This branch takes whatever type is left and labels it int32. A new alternative in the
          // variant needs its own branch above, or its elements would be stored under the wrong
          // type.
          gguf_set_arr_data(g, n, GGUF_TYPE_INT32, v.data(), v.size());
        }
      },
      k.value);
}

// The set is shared by the calls for one model, which is how a repeated name is found. Failing
// here, before the ggml calls, gives a message where the library would abort on some of these
// inputs.
Result<void> check_tensor(const GgufTensor& t, std::set<std::string>& seen) {
  // The limit includes the closing zero, so a name may have at most GGML_MAX_NAME - 1 bytes.
  if (t.name.empty() || t.name.size() >= GGML_MAX_NAME) return fail(fmt::format("bad tensor name '{}'", t.name));
  if (!seen.insert(t.name).second) return fail(fmt::format("duplicate tensor '{}'", t.name));
  if (t.shape.empty() || t.shape.size() > GGML_MAX_DIMS)
    return fail(fmt::format("tensor '{}': 1 to 4 dimensions", t.name));
  int64_t n = 1;
  for (int64_t d : t.shape) {
    if (d <= 0) return fail(fmt::format("tensor '{}': dimensions must be positive", t.name));
    n *= d;
  }
  // Quantized types pack a fixed number of values into a block, and a row must fill whole blocks:
  // with blocks of 32, a row of 64 passes and one of 48 fails.
  if (t.shape[0] % ggml_blck_size(t.type) != 0) {
    return fail(fmt::format("tensor '{}': row length {} is not a multiple of {}'s block size {}", t.name, t.shape[0],
                            ggml_type_name(t.type), ggml_blck_size(t.type)));
  }
  // encode_rows passes no importance matrix, so types that cannot do without one are refused here.
  if (ggml_quantize_requires_imatrix(t.type))
    return fail(fmt::format("tensor '{}': type needs an importance matrix", t.name));
  // No values at all is allowed and means random ones; a partial list is not.
  if (!t.values.empty() && static_cast<int64_t>(t.values.size()) != n) {
    return fail(fmt::format("tensor '{}': {} values given for {} elements", t.name, t.values.size(), n));
  }
  return {};
}

// Converts rows of floats into the tensor's type.
void encode_rows(ggml_type type, const float* src, int64_t nrows, int64_t row_len, std::vector<uint8_t>& out) {
  // The buffer is sized by the type's row size, not by the element count, since a quantized row
  // also holds its scales. The caller reuses the vector, and the resize makes its size the exact
  // number of bytes to write.
  const size_t bytes = ggml_row_size(type, row_len) * static_cast<size_t>(nrows);
  out.resize(bytes);
  if (type == GGML_TYPE_F32) {
    std::memcpy(out.data(), src, bytes);
  } else if (type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(src, reinterpret_cast<ggml_fp16_t*>(out.data()), nrows * row_len);
  } else if (type == GGML_TYPE_I32 || type == GGML_TYPE_I16) {
    // integer tables (token ids): each value rounded
    for (int64_t i = 0; i < nrows * row_len; ++i) {
      // Both widths are prepared and one is copied. memcpy is used because the output is a plain
      // byte buffer.
      const auto v = static_cast<int32_t>(std::lround(src[i]));
      const auto h = static_cast<int16_t>(v);
      if (type == GGML_TYPE_I32)
        std::memcpy(out.data() + 4 * i, &v, 4);
      else
        std::memcpy(out.data() + 2 * i, &h, 2);
    }
  } else {
    // The start offset is 0 because src already points at the first row of this chunk.
    ggml_quantize_chunk(type, src, out.data(), 0, nrows, row_len, nullptr);
  }
}

}  // namespace

// Takes in one byte at a time, and the seed is the starting state. A long buffer can therefore be
// hashed in pieces by passing the last result as the next seed, as write_gguf does; zero bytes
// return the seed unchanged.
uint64_t checksum_bytes(const void* data, size_t size, uint64_t seed) {
  uint64_t h = seed;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

Result<GgufFileInfo> write_gguf(const std::string& path, const GgufModel& model) {
  std::set<std::string> seen;
  // All tensors are checked before the file is opened, so a refused model does not touch an
  // existing file at that path.
  for (const auto& t : model.tensors) {
    auto ok = check_tensor(t, seen);
    if (!ok) return fail(ok.error());
  }

  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_empty(), gguf_free);
  for (const auto& k : model.keys) set_key(g.get(), k);

  // Tensor metadata only: the data is generated and streamed below.
  ggml_init_params ip{ggml_tensor_overhead() * (model.tensors.size() + 1), nullptr, true};
  // The context is created without data allocation and has room for the tensor headers plus one
  // spare, so a large model costs little memory here.
  std::unique_ptr<ggml_context, decltype(&ggml_free)> meta(ggml_init(ip), ggml_free);
  for (const auto& t : model.tensors) {
    ggml_tensor* gt = ggml_new_tensor(meta.get(), t.type, static_cast<int>(t.shape.size()), t.shape.data());
    ggml_set_name(gt, t.name.c_str());
    // The library works out the data offsets in the order tensors are added, each start aligned.
    // The loop below must write the same order with the same padding, or the header would point at
    // the wrong bytes.
    gguf_add_tensor(g.get(), gt);
  }

  File out;
  out.f = std::fopen(path.c_str(), "wb");
  if (!out.f) return fail(fmt::format("cannot write '{}'", path));
  std::vector<uint8_t> header(gguf_get_meta_size(g.get()));
  gguf_get_meta_data(g.get(), header.data());
  if (std::fwrite(header.data(), 1, header.size(), out.f) != header.size()) return fail("write failed");

  GgufFileInfo info;
  // The metadata size includes its own padding, so the tensor data begins right after the header.
  info.data_offset = header.size();
  const size_t align = gguf_get_alignment(g.get());
  uint64_t at = 0;
  std::vector<float> rows;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    const auto& t = model.tensors[i];
    const int64_t row_len = t.shape[0];
    int64_t nrows = 1;
    // Dimensions after the first are flattened into rows: a shape of 3, 3, 1, 4 is 12 rows of 3. A
    // one-dimensional tensor is a single row.
    for (size_t d = 1; d < t.shape.size(); ++d) nrows *= t.shape[d];
    // about a million values at a time keeps memory flat for any model size
    const int64_t rows_per_chunk = std::max<int64_t>(1, (1 << 20) / row_len);
    // Made once for the tensor and not once for each chunk, so the drawn values do not depend on
    // the chunk size.
    Stream stream(model.seed, t.name);
    // The offset counts from the start of the data section, not of the file; adding data_offset
    // gives the place in the file.
    GgufTensorInfo ti{t.name, at, 0, 1469598103934665603ull, t.type};
    // Chunks hold whole rows because quantized rows cannot be split. Rows of 512 go 2048 at a
    // time, and a row longer than the limit goes alone.
    for (int64_t r = 0; r < nrows; r += rows_per_chunk) {
      const int64_t n = std::min(rows_per_chunk, nrows - r);
      const float* src;
      if (!t.values.empty()) {
        // Given values are read in place, without a copy, from the first row of the chunk.
        src = t.values.data() + r * row_len;
      } else {
        rows.resize(static_cast<size_t>(n * row_len));
        for (auto& v : rows) v = stream.next(t.scale);
        src = rows.data();
      }
      encode_rows(t.type, src, n, row_len, bytes);
      if (std::fwrite(bytes.data(), 1, bytes.size(), out.f) != bytes.size()) return fail("write failed");
      // Continues the hash over the chunks, so it covers the encoded bytes of the whole tensor.
      // The padding below is not part of the checksum or of nbytes.
      ti.checksum = checksum_bytes(bytes.data(), bytes.size(), ti.checksum);
      ti.nbytes += bytes.size();
    }
    at += ti.nbytes;
    // Rounds up to the next multiple of the alignment: at 100 with alignment 32 this is 128, so 28
    // zeros follow. An offset already on a multiple stays as it is.
    const uint64_t padded = (at + align - 1) / align * align;
    static const uint8_t zeros[64] = {};
    if (padded > at && std::fwrite(zeros, 1, padded - at, out.f) != padded - at) return fail("write failed");
    at = padded;
    info.tensors.push_back(std::move(ti));
  }
  // Buffered bytes may not have reached the file yet, so a full disk can first show up here.
  // Without the flush such an error would go unnoticed, as the closing call's result is not looked
  // at.
  if (std::fflush(out.f) != 0) return fail("write failed");
  info.file_size = info.data_offset + at;
  return info;
}

// Searches ggml's own type names, so the text must match them exactly, case included, as in
// "q8_0".
Result<ggml_type> parse_ggml_type(const std::string& name) {
  for (int i = 0; i < GGML_TYPE_COUNT; ++i) {
    const auto type = static_cast<ggml_type>(i);
    // Removed types keep their number in the enum but have a block size of 0, which would break
    // the remainder taken in check_tensor.
    if (ggml_blck_size(type) == 0) continue;  // removed types
    const char* n = ggml_type_name(type);
    if (n && name == n) return type;
  }
  return fail(fmt::format("unknown tensor type '{}'", name));
}

// A missing key gives the default, but a key that is present must parse in full. "12x", an empty
// text and a number too large for 64 bits fail and do not fall back.
Result<int64_t> param_int(const GgufParams& params, const std::string& key, int64_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  int64_t v = 0;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fail(fmt::format("{}: not an integer: '{}'", key, s));
  return v;
}

std::string param_str(const GgufParams& params, const std::string& key, const std::string& def) {
  auto it = params.find(key);
  return it == params.end() ? def : it->second;
}

// Reads the listed names and ignores other keys, so a layout can fetch its text parameters
// separately from the same map. Callers index the result with [], which gives 0 for a name absent
// from the list, so a newly used parameter must be added to the defaults.
Result<std::map<std::string, int64_t>> param_counts(const GgufParams& params, std::initializer_list<ParamDefault> defaults) {
  std::map<std::string, int64_t> v;
  for (const auto& d : defaults) {
    auto r = param_int(params, d.key, d.def);
    if (!r) return fail(r.error());
    if (*r < 0) return fail(std::string(d.key) + ": must not be negative");
    v[d.key] = *r;
  }
  return v;
}

// Follows the same rule as param_int: a default for a missing key, and a failure unless the whole
// text is a number. from_chars does not depend on the locale, so the decimal point is a dot on any
// machine.
Result<float> param_float(const GgufParams& params, const std::string& key, float def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  float v = 0.0f;
  const auto& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return fail(fmt::format("{}: not a number: '{}'", key, s));
  return v;
}

// The function-level try covers the whole body: a get() on a value of the wrong kind throws, and
// the handler turns that into a failed result. Shapes, sizes and duplicate names are left to
// check_tensor when the model is written.
Result<GgufModel> gguf_model_from_json(const json::Json& spec) try {
  if (!spec.is_object()) return fail("a model description is a JSON object");
  GgufModel m;
  if (spec.contains("seed")) {
    if (!spec["seed"].is_number_unsigned()) return fail("seed: an unsigned integer");
    m.seed = spec["seed"].get<uint64_t>();
  }
  if (spec.contains("keys")) {
    if (!spec["keys"].is_object()) return fail("keys: an object");
    for (const auto& [name, v] : spec["keys"].items()) {
      // The false is a placeholder; the branches below replace it or return. Bare JSON values take
      // the usual types: integers u32 and fractions f32. Other widths and signed numbers need the
      // form with a type name.
      GgufKey k{name, false};
      if (v.is_string())
        k.value = v.get<std::string>();
      else if (v.is_boolean())
        k.value = v.get<bool>();
      else if (v.is_number_integer())
        k.value = static_cast<uint32_t>(v.get<int64_t>());
      else if (v.is_number_float())
        k.value = v.get<float>();
      else if (v.is_array()) {
        // Bare arrays are read as strings, and an empty one becomes an empty string array. Number
        // arrays need the typed form.
        std::vector<std::string> items;
        for (const auto& s : v) {
          if (!s.is_string()) return fail(fmt::format("key '{}': arrays hold strings", name));
          items.push_back(s.get<std::string>());
        }
        k.value = std::move(items);
      } else if (v.is_object() && v.size() == 1) {
        // The single member's name is the type and its value the number or list: {"u16": 5} stores
        // a uint16_t, and {"f32[]": [1, 2]} a float array.
        const auto& [type, val] = *v.items().begin();
        if (type == "u8")
          k.value = val.get<uint8_t>();
        else if (type == "i8")
          k.value = val.get<int8_t>();
        else if (type == "u16")
          k.value = val.get<uint16_t>();
        else if (type == "i16")
          k.value = val.get<int16_t>();
        else if (type == "u32")
          k.value = val.get<uint32_t>();
        else if (type == "i32")
          k.value = val.get<int32_t>();
        else if (type == "u64")
          k.value = val.get<uint64_t>();
        else if (type == "i64")
          k.value = val.get<int64_t>();
        else if (type == "f32")
          k.value = val.get<float>();
        else if (type == "f64")
          k.value = val.get<double>();
        else if (type == "f32[]")
          k.value = val.get<std::vector<float>>();
        else if (type == "i32[]")
          k.value = val.get<std::vector<int32_t>>();
        else
          return fail(fmt::format("key '{}': unknown type '{}'", name, type));
      } else {
        return fail(fmt::format("key '{}': unsupported value", name));
      }
      m.keys.push_back(std::move(k));
    }
  }
  if (spec.contains("tensors")) {
    if (!spec["tensors"].is_array()) return fail("tensors: an array");
    for (const auto& t : spec["tensors"]) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || !t.contains("shape") ||
          !t["shape"].is_array()) {
        return fail("a tensor needs a name and a shape");
      }
      GgufTensor gt;
      gt.name = t["name"].get<std::string>();
      for (const auto& d : t["shape"]) {
        if (!d.is_number_integer()) return fail(fmt::format("tensor '{}': shape holds integers", gt.name));
        gt.shape.push_back(d.get<int64_t>());
      }
      if (t.contains("type")) {
        // Without a type the tensor keeps the default of GgufTensor; a type that is not a string
        // throws and ends in the handler below.
        auto type = parse_ggml_type(t["type"].get<std::string>());
        if (!type) return fail(type.error());
        gt.type = *type;
      }
      if (t.contains("values")) {
        for (const auto& v : t["values"]) {
          if (!v.is_number()) return fail(fmt::format("tensor '{}': values are numbers", gt.name));
          gt.values.push_back(v.get<float>());
        }
      }
      if (t.contains("scale")) gt.scale = t["scale"].get<float>();
      m.tensors.push_back(std::move(gt));
    }
  }
  return m;
} catch (const json::Json::exception& e) {
  return fail(e.what());
}

namespace {
struct LayoutSlot {
  std::string description;
  GgufLayout build;
};
// The table is created on first use. Layouts register from static objects in several source files,
// whose order of construction is not fixed, so a plain global might not exist yet when the first
// one registers.
std::map<std::string, LayoutSlot>& layout_table() {
  static std::map<std::string, LayoutSlot> t;
  return t;
}
}  // namespace

GgufLayoutEntry::GgufLayoutEntry(const char* name, const char* description, GgufLayout build) {
  // Registering a name again replaces the earlier layout.
  layout_table()[name] = {description, std::move(build)};
}

Result<GgufModel> gguf_layout(const std::string& name, const GgufParams& params) {
  auto it = layout_table().find(name);
  if (it == layout_table().end()) return fail(fmt::format("unknown layout '{}'", name));
  auto model = it->second.build(params);
  if (!model) return model;
  // Small test widths may not fill a quantized block, so such tensors become f16 instead of
  // failing in check_tensor: with q8_0 and its blocks of 32, a row of 16 changes and a row of 64
  // stays. Models from JSON do not pass through here and are refused instead.
  for (auto& t : model->tensors)
    if (!t.shape.empty() && t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F16;
  return model;
}

std::map<std::string, std::string> gguf_layouts() {
  std::map<std::string, std::string> out;
  for (const auto& [name, slot] : layout_table()) out[name] = slot.description;
  return out;
}

// The generic layer stack every transformer family resembles: optional token embedding,
// per layer norms, attention projections and a feed-forward pair, then a final norm.
// Families with their own names register layouts of their own.
Result<GgufModel> blocks_layout(const GgufParams& p) {
  auto layers = param_int(p, "layers", 2);
  auto width = param_int(p, "width", 64);
  // Runs before width has been checked, so a failed width must not be dereferenced. The 256 is
  // just a filler then, as the error is returned below. With width=64 the default is also 256.
  auto ffn = param_int(p, "ffn", width ? *width * 4 : 256);
  auto vocab = param_int(p, "vocab", 0);
  if (!layers) return fail(layers.error());
  if (!width) return fail(width.error());
  if (!ffn) return fail(ffn.error());
  if (!vocab) return fail(vocab.error());
  auto type = parse_ggml_type(param_str(p, "type", "f32"));
  if (!type) return fail(type.error());
  const std::string prefix = param_str(p, "prefix", "blk.");
  if (*layers < 0 || *width <= 0 || *ffn <= 0 || *vocab < 0)
    return fail("layers, width, ffn and vocab must be positive");

  GgufModel m;
  m.keys.push_back({"general.architecture", std::string("blocks")});
  m.keys.push_back({"blocks.block_count", static_cast<uint32_t>(*layers)});
  m.keys.push_back({"blocks.embedding_length", static_cast<uint32_t>(*width)});
  m.keys.push_back({"blocks.feed_forward_length", static_cast<uint32_t>(*ffn)});
  const int64_t w = *width, f = *ffn;
  // The default vocab=0 leaves the embedding out, since a dimension of zero would be refused by
  // the writer.
  if (*vocab > 0) m.tensors.push_back({"token_embd.weight", *type, {w, *vocab}, {}, 1.0f});
  for (int64_t l = 0; l < *layers; ++l) {
    const std::string b = prefix + std::to_string(l) + ".";
    m.tensors.push_back({b + "attn_norm.weight", GGML_TYPE_F32, {w}, {}, 1.0f});
    // The prefix parameter goes in front of the layer number: with the default, layer 0 gets names
    // such as "blk.0.attn_q.weight".
    for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) {
      m.tensors.push_back({b + n, *type, {w, w}, {}, 0.1f});
    }
    m.tensors.push_back({b + "ffn_norm.weight", GGML_TYPE_F32, {w}, {}, 1.0f});
    m.tensors.push_back({b + "ffn_up.weight", *type, {w, f}, {}, 0.1f});
    m.tensors.push_back({b + "ffn_down.weight", *type, {f, w}, {}, 0.1f});
  }
  m.tensors.push_back({"output_norm.weight", GGML_TYPE_F32, {w}, {}, 1.0f});
  auto seed = param_int(p, "seed", 1);
  if (!seed) return fail(seed.error());
  m.seed = static_cast<uint64_t>(*seed);
  return m;
}

static GgufLayoutEntry blocks_entry(
    "blocks", "layers=2 width=64 ffn=4*width vocab=0 type=f32 prefix=blk. seed=1: a generic layer stack",
    blocks_layout);

// Reads a comma-separated list, and a missing key gives the default. Entries below 1 fail, as do
// spaces and empty entries.
Result<std::vector<int64_t>> param_int_list(const GgufParams& p, const std::string& key, std::vector<int64_t> def) {
  auto it = p.find(key);
  if (it == p.end()) return def;
  std::vector<int64_t> out;
  const std::string& s = it->second;
  size_t at = 0;
  // The comparison includes the end of the text so that an empty text, or the empty entry after a
  // closing comma, is parsed and refused: "3," reaches position 2, equal to its size, and fails
  // there.
  while (at <= s.size()) {
    // Without a further comma, find gives npos, the largest size_t, and the minimum turns that
    // into the end of the text. For "3,16" the ends are 1 and 4, and the next position, 5, stops
    // the loop.
    const size_t end = std::min(s.find(',', at), s.size());
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data() + at, s.data() + end, v);
    if (ec != std::errc() || ptr != s.data() + end || v < 1)
      return fail(key + ": not a list of positive integers: '" + s + "'");
    out.push_back(v);
    at = end + 1;
  }
  return out;
}

}  // namespace quorle::testing
