/*
 * Defines the argument types that command rows point to, and the readers for the two value types
 * that only arguments use. An ArgType joins a name for messages, a check that tries to read the
 * JSON, and the C++ type the value is held as. Codec readers report bad input by throwing, while
 * the checks answer with a Result.
 */
#include "app/command_args.h"

#include <algorithm>
#include <cstdint>

#include "ai/not_cn_hot_words.h"

namespace quorle::records {

app::NumberPair Codec<app::NumberPair>::read(const Json& v) {
  if (!v.is_array()) throw json::invalid_type(v, expected());
  if (v.size() != 2)
    throw json::custom_error("invalid length " + std::to_string(v.size()) + ", expected " + expected());
  return {Codec<double>::read(v[0]), Codec<double>::read(v[1])};
}

app::AliasesInput Codec<app::AliasesInput>::read(const Json& v) {
  // Parsing comes first because front() below needs a group to exist. [["a"], ["b"]] gives
  // per_word with two lists; ["a", "b"] gives one shared list.
  auto groups = ai::parse_not_cn_aliases(v);
  if (!groups) throw json::custom_error(groups.error());
  app::AliasesInput out;
  // Only a flat list (the empty one included) reads back as one group.
  out.per_word = !std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
  if (out.per_word) {
    out.each = std::move(*groups);
  } else {
    out.shared = std::move(groups->front());
  }
  return out;
}

}  // namespace quorle::records

namespace quorle::app {

namespace args {
const ArgType String{"string", check_as<std::string>, &typeid(std::string)};
const ArgType Bool{"boolean", check_as<bool>, &typeid(bool)};
const ArgType Number{"number", check_as<double>, &typeid(double)};
// Read with records::Usize instead of the default codec, yet still held as std::uint64_t.
const ArgType Usize{"unsigned integer", check_as<std::uint64_t, records::Usize>, &typeid(std::uint64_t)};
const ArgType U32{"unsigned 32-bit integer", check_as<std::uint32_t>, &typeid(std::uint32_t)};
const ArgType Any{"any JSON value", check_as<Json>, &typeid(Json)};
const ArgType Strings{"array of strings", check_as<std::vector<std::string>>, &typeid(std::vector<std::string>)};
const ArgType AnyList{"array of any JSON values", check_as<std::vector<Json>>, &typeid(std::vector<Json>)};
const ArgType Bytes{"array of byte values", check_as<std::vector<std::uint8_t>>, &typeid(std::vector<std::uint8_t>)};
const ArgType NumberPairs{"array of [start, end] number pairs", check_as<std::vector<NumberPair>>,
                          &typeid(std::vector<NumberPair>)};
const ArgType Aliases{"array of strings, or array of arrays of strings", check_as<AliasesInput>, &typeid(AliasesInput)};
}  // namespace args

Result<void> check_record_shape(const Json& v, const ArgType& type) {
  std::string_view name = type.name;
  bool list = name.starts_with("array of ");
  if (list) name.remove_prefix(9);
  // Expects a backquoted name: "array of `HotWordItem`" loses its 9-character prefix, then both
  // quotes, giving "struct HotWordItem".
  std::string expected = "struct " + std::string(name.substr(1, name.size() - 2));  // inside the backquotes
  auto one = [&](const Json& e) -> Result<void> {
    // An array passes as a record too, since only the outer shape is tested; null, numbers and
    // strings fail.
    if (e.is_object() || e.is_array()) return {};
    return fail(json::invalid_type(e, expected).text());
  };
  if (!list) return one(v);
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence").text());
  for (const auto& e : v)
    if (auto r = one(e); !r) return r;
  return {};
}

}  // namespace quorle::app
