#pragma once
// Hyperparameter tables: one row per key (key, member, default, getter), read in order into
// a family's record, each member preset to its default first. Loose tables take any value
// the getter can read (core_gguf_get_u32 and friends); exact tables take only the getter's
// own GGUF type and, per table, keep the default or refuse the file on a mismatch. Plus the
// integer-list getter that checks its element type, so a list stored as floats never reaches
// ggml's asserting accessors.

#include <gguf.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

enum class core_key_get : uint8_t { u32, i32, f32, boolean, str };

enum class core_key_mode : uint8_t {
  loose,               // what the getter reads; anything else keeps the default
  exact_keep_default,  // only the getter's own type; a mismatch keeps the default
  exact_refuse,        // only the getter's own type; a mismatch refuses the file
};

template <class H>
using core_key_member = std::variant<uint32_t H::*, int32_t H::*, float H::*, bool H::*, std::string H::*>;

template <class H>
struct core_key_row {
  const char* key;
  core_key_member<H> member;
  double def;  // numbers and flags
  core_key_get get;
  const char* def_text = nullptr;  // strings
};

// One key's value as read, preset to the row's default.
struct core_key_value {
  int64_t integer = 0;
  double real = 0;
  bool flag = false;
  std::string text;
};

// Reads one key into `v` (left at its default when missing or mistyped). False only when an
// exact_refuse table meets a mismatch, after "tag: key 'K' is stored as T, expected U".
bool core_key_read(const gguf_context* meta, const char* key, core_key_get get, core_key_mode mode, const char* tag,
                   core_key_value& v);

template <class H>
bool core_read_key_table(const gguf_context* meta, H& out, std::span<const core_key_row<H>> rows, core_key_mode mode,
                         const char* tag) {
  bool ok = true;
  for (const core_key_row<H>& r : rows) {
    core_key_value v;
    v.integer = static_cast<int64_t>(r.def);
    v.real = r.def;
    v.flag = r.def != 0;
    v.text = r.def_text ? r.def_text : "";
    if (meta && !core_key_read(meta, r.key, r.get, mode, tag, v)) ok = false;
    std::visit(
        [&](auto member) {
          auto& field = out.*member;
          using T = std::remove_reference_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            field = v.text;
          } else if constexpr (std::is_same_v<T, bool>) {
            field = r.get == core_key_get::boolean ? v.flag : v.integer != 0;
          } else if constexpr (std::is_same_v<T, float>) {
            field = static_cast<float>(r.get == core_key_get::f32 ? v.real : static_cast<double>(v.integer));
          } else {
            field = static_cast<T>(r.get == core_key_get::f32 ? static_cast<int64_t>(v.real) : v.integer);
          }
        },
        r.member);
  }
  return ok;
}

// The elements of a list of 32-bit integers (GGUF int32 or uint32 elements), empty when the
// key is missing, is no array, holds another element type, or holds more than `max_count`
// entries (that last one after a line: a file must not size the lists it fills). With
// `wide`, 64-bit elements are taken too, each cut to its low 32 bits.
std::vector<int32_t> core_gguf_get_i32_array(const gguf_context* meta, const char* key, size_t max_count,
                                             const char* tag, bool wide = false);

// Whether each layer count read from a file's keys is at most the file's tensor count: the
// layer lists are sized by these keys, and a count beyond the tensors cannot be real. False
// after "tag: N NAME layers exceed the file's T tensors" for the first that is not.
bool core_gguf_layers_fit(const gguf_context* meta, const char* tag,
                          std::initializer_list<std::pair<const char*, uint32_t>> stacks);

// Whether `key` is absent, or an array whose elements are of one of `elements` (at least
// one). False after "tag: key 'K' is stored as T, expected array of U": for the families
// that refuse a list they cannot read as what it claims to be.
bool core_gguf_array_is(const gguf_context* meta, const char* key, std::initializer_list<gguf_type> elements,
                        const char* tag);
