/*
 * Reads typed values and integer lists from GGUF metadata and checks what a file claims before it
 * is relied on. A single key goes through an optional type comparison and then one of the loader's
 * getters, with the caller's preset value as the default. The list and layer checks work on the
 * metadata directly and accept a null context, whereas core_key_read needs a real one.
 */
#include "engine/core/gguf_keys.h"

#include "engine/core/gguf_loader.h"
#include "engine/core/sonus_log.h"

namespace {

gguf_type exact_type(core_key_get get) {
  switch (get) {
    case core_key_get::u32:
      return GGUF_TYPE_UINT32;
    case core_key_get::i32:
      return GGUF_TYPE_INT32;
    case core_key_get::f32:
      return GGUF_TYPE_FLOAT32;
    case core_key_get::boolean:
      return GGUF_TYPE_BOOL;
    case core_key_get::str:
      break;
  }
  return GGUF_TYPE_STRING;
}

}  // namespace

bool core_key_read(const gguf_context* meta, const char* key, core_key_get get, core_key_mode mode, const char* tag,
                   core_key_value& v) {
  const int64_t id = gguf_find_key(meta, key);
  if (id < 0) return true;
  // The comparison has to come before the getter, because the getters convert: the u32 getter
  // would accept a stored int32, which an exact table must not.
  if (mode != core_key_mode::loose) {
    const gguf_type stored = gguf_get_kv_type(meta, id), wanted = exact_type(get);
    if (stored != wanted) {
      if (mode == core_key_mode::exact_keep_default) return true;
      sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "key '%s' is stored as %s, expected %s", key, gguf_type_name(stored),
                     gguf_type_name(wanted));
      return false;
    }
  }
  switch (get) {
    case core_key_get::u32:
      // The current content of v is passed as the default, so a value the getter cannot read
      // leaves v as it was.
      v.integer = core_gguf_get_u32(meta, key, static_cast<uint32_t>(v.integer));
      break;
    case core_key_get::i32:
      v.integer = core_gguf_get_i32(meta, key, static_cast<int32_t>(v.integer));
      break;
    case core_key_get::f32:
      v.real = core_gguf_get_f32(meta, key, static_cast<float>(v.real));
      break;
    case core_key_get::boolean:
      v.flag = core_gguf_get_bool(meta, key, v.flag);
      break;
    case core_key_get::str:
      v.text = core_gguf_get_str(meta, key, v.text.c_str());
      break;
  }
  return true;
}

std::vector<int32_t> core_gguf_get_i32_array(const gguf_context* meta, const char* key, size_t max_count,
                                             const char* tag, bool wide) {
  std::vector<int32_t> out;
  const int64_t id = meta ? gguf_find_key(meta, key) : -1;
  // The array test comes first because ggml's array accessors assert on a key that is no array.
  if (id < 0 || gguf_get_kv_type(meta, id) != GGUF_TYPE_ARRAY) return out;
  const gguf_type elem = gguf_get_arr_type(meta, id);
  const bool elem64 = elem == GGUF_TYPE_INT64 || elem == GGUF_TYPE_UINT64;
  if (elem != GGUF_TYPE_INT32 && elem != GGUF_TYPE_UINT32 && !(wide && elem64)) return out;
  const size_t n = gguf_get_arr_n(meta, id);
  if (n > max_count) {
    sonus_log_from(GGML_LOG_LEVEL_WARN, tag, "key '%s' holds %zu entries, more than %zu; it is read as absent", key, n,
                   max_count);
    return out;
  }
  if (elem64) {
    const auto* data = static_cast<const uint64_t*>(gguf_get_arr_data(meta, id));
    out.reserve(n);
    // Going through uint32_t keeps the low half for signed and unsigned elements alike: 4294967297
    // becomes 1, and a stored int64 of -1 stays -1.
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(static_cast<uint32_t>(data[i])));
    return out;
  }
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(meta, id));
  // Uint32 elements are taken bit for bit, so 4294967295 comes out as -1.
  out.assign(data, data + n);
  return out;
}

bool core_gguf_array_is(const gguf_context* meta, const char* key, std::initializer_list<gguf_type> elements,
                        const char* tag) {
  const int64_t id = meta ? gguf_find_key(meta, key) : -1;
  if (id < 0) return true;
  const gguf_type stored = gguf_get_kv_type(meta, id);
  if (stored == GGUF_TYPE_ARRAY) {
    const gguf_type elem = gguf_get_arr_type(meta, id);
    for (gguf_type e : elements)
      if (e == elem) return true;
  }
  // The element type may be asked for only when the key holds an array; a scalar is reported by
  // its own type.
  const std::string as = stored == GGUF_TYPE_ARRAY
                             ? std::string("array of ") + gguf_type_name(gguf_get_arr_type(meta, id))
                             : std::string(gguf_type_name(stored));
  sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "key '%s' is stored as %s, expected array of %s", key, as.c_str(),
                 gguf_type_name(*elements.begin()));
  return false;
}

bool core_gguf_layers_fit(const gguf_context* meta, const char* tag,
                          std::initializer_list<std::pair<const char*, uint32_t>> stacks) {
  // Without metadata the tensor count is zero, so any stack with at least one layer is refused.
  const int64_t n_tensors = meta ? gguf_get_n_tensors(meta) : 0;
  for (const auto& [name, layers] : stacks) {
    if (layers <= n_tensors) continue;
    sonus_log_from(GGML_LOG_LEVEL_ERROR, tag, "%u %s layers exceed the file's %lld tensors", layers, name,
                   static_cast<long long>(n_tensors));
    return false;
  }
  return true;
}
