#pragma once
// The argument types of the command table and the few value types that only
// command arguments use.

#include <string>
#include <vector>

#include "app/commands.h"

namespace quorle::app {

// One [start, end] pair of seconds.
struct NumberPair {
  double start = 0;
  double end = 0;
  bool operator==(const NumberPair&) const = default;
};

// Hot-word aliases: one list for all words, or one list per word.
struct AliasesInput {
  bool per_word = false;
  std::vector<std::string> shared;             // per_word false
  std::vector<std::vector<std::string>> each;  // per_word true
};

namespace args {
extern const ArgType String;
extern const ArgType Bool;
extern const ArgType Number;
extern const ArgType Usize;  // unsigned integer
extern const ArgType U32;    // unsigned 32-bit integer
extern const ArgType Any;    // any JSON value, null included
extern const ArgType Strings;
extern const ArgType AnyList;
extern const ArgType Bytes;
extern const ArgType NumberPairs;
extern const ArgType Aliases;
}  // namespace args

// A value read with `Codec`, held as `T` for the body.
template <class T, class C = records::Codec<T>>
Result<void> check_as(const Json& v, const ArgType&) {
  auto r = records::from_value<T, C>(v);
  if (!r) return fail(r.error());
  return {};
}

// A record type whose reader has not been built yet: the body gets the JSON
// value; the argument reader only checks its shape (`X` or array of `X`).
Result<void> check_record_shape(const Json& v, const ArgType& type);

}  // namespace quorle::app

namespace quorle::records {

template <>
struct Codec<app::NumberPair> {
  static std::string expected() { return "a tuple of size 2"; }
  static app::NumberPair read(const Json& v);
  static void write(Writer& w, const app::NumberPair& p) {
    w.begin_array();
    w.f64(p.start);
    w.f64(p.end);
    w.end_array();
  }
  static Json to_value(const app::NumberPair& p) { return Json::array({p.start, p.end}); }
};

template <>
struct Codec<app::AliasesInput> {
  static std::string expected() { return "untagged enum AliasesInput"; }
  static app::AliasesInput read(const Json& v);
  static void write(Writer& w, const app::AliasesInput& a) {
    if (a.per_word) {
      Codec<std::vector<std::vector<std::string>>>::write(w, a.each);
    } else {
      Codec<std::vector<std::string>>::write(w, a.shared);
    }
  }
  static Json to_value(const app::AliasesInput& a) {
    return a.per_word ? Codec<std::vector<std::vector<std::string>>>::to_value(a.each)
                      : Codec<std::vector<std::string>>::to_value(a.shared);
  }
};

}  // namespace quorle::records
