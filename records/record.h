/*
 * Turns field tables into readers and writers at compile time. A Codec<T> offers the same static
 * functions for each type: expected for messages, read from text or from a parsed value, write,
 * and to_value. Lists, optionals, maps and records handle their own brackets and nulls and pass
 * the contents on to the inner codec. Failures travel as thrown ReadErrors; on the text path they
 * gain a position before they leave the outermost read, and from_text and from_value turn them
 * into a failed Result.
 */
#pragma once
// Declared records and how they are read and written.
//
// A record is a plain struct plus a `Record<T>` specialisation that lists its
// fields in order:
//
//   template <> struct records::Record<WordTimestamp> {
//     static constexpr std::string_view name = "WordTimestamp";
//     static constexpr bool array_form = true;
//     static constexpr auto fields = std::tuple{
//         field("word", &WordTimestamp::word).alias("text"),
//         field<Millis>("start", &WordTimestamp::start),
//         ...};
//   };
//
// A std::optional member is an optional field; `.defaulted(fn)` gives a
// default for an absent key (`.defaulted()` on an optional member lets the
// array form leave it off); `.omit_when_none()` leaves the key out on writing.
// Every type with a `Codec<T>` can be read from text or from a parsed value and
// written to text or to a value with the functions at the end of this file.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "records/json.h"
#include "records/result.h"

namespace quorle::records {

using json::Json;
using json::ReadError;
using json::TextReader;
using json::Writer;

// Declared without a body, so using a type that has no codec fails to compile.
template <class T>
struct Codec;

// Also without a body; the Declared concept below tests whether a specialisation supplies the
// table.
template <class T>
struct Record;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};

// Strips one std::optional from a member type, so a field's codec deals with the plain value and
// the field code deals with null.
template <class M>
struct inner_type {
  using type = M;
};
template <class M>
struct inner_type<std::optional<M>> {
  using type = M;
};

// ---- Scalars -------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static std::string read(TextReader& r) {
    if (r.peek_value() != '"') r.invalid_type(expected());
    // parse_string starts after the opening quote, so the quote has to be eaten first.
    r.eat();
    return r.parse_string();
  }
  static std::string read(const Json& v) {
    if (!v.is_string()) throw json::invalid_type(v, expected());
    return v.get<std::string>();
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static Json to_value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(TextReader& r) {
    char c = r.peek_value();
    if (c == 't' || c == 'f') {
      r.eat();
      // The first letter is already eaten, so only the rest of the word is matched.
      r.parse_ident(c == 't' ? "rue" : "alse");
      return c == 't';
    }
    r.invalid_type(expected());
  }
  static bool read(const Json& v) {
    if (!v.is_boolean()) throw json::invalid_type(v, expected());
    return v.get<bool>();
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static Json to_value(bool b) { return b; }
};

// The width word used in messages. There is no general body, so another integer width needs its
// own specialisation here before IntCodec can serve it.
template <class I>
constexpr const char* int_name();
template <> constexpr const char* int_name<std::uint8_t>() { return "u8"; }
template <> constexpr const char* int_name<std::uint16_t>() { return "u16"; }
template <> constexpr const char* int_name<std::uint32_t>() { return "u32"; }
template <> constexpr const char* int_name<std::uint64_t>() { return "u64"; }
template <> constexpr const char* int_name<std::int32_t>() { return "i32"; }
template <> constexpr const char* int_name<std::int64_t>() { return "i64"; }

// Integers of a stated width; `Name` overrides the width word ("usize").
template <class I, const char* (*Name)() = int_name<I>>
struct IntCodec {
  static std::string expected() { return Name(); }
  static ReadError out_of_range(const std::string& found) {
    return json::custom_error("invalid value: " + found + ", expected " + expected());
  }
  // Both read functions end here, so text and parsed values obey the same limits. The range is
  // checked before the narrowing cast: 300 read as a u8 throws "invalid value: integer `300`,
  // expected u8" instead of wrapping to 44.
  static I from_number(const json::Number& n) {
    switch (n.kind) {
      case json::Number::U64:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) throw out_of_range(n.found());
        return static_cast<I>(n.u);
      case json::Number::I64:
        // Values built in code hold non-negative numbers as signed too.
        if (n.i >= 0) {
          if (static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            throw out_of_range(n.found());
        } else if (std::is_unsigned_v<I> || n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          throw out_of_range(n.found());
        }
        return static_cast<I>(n.i);
      // Floats are refused even when whole, so 3.0 is no integer. An integer text too big for 64
      // bits also arrives as a float, and so fails as an invalid type, not as an invalid value.
      default:
        throw json::custom_error("invalid type: " + n.found() + ", expected " + expected());
    }
  }
  static I read(TextReader& r) {
    char c = r.peek_value();
    // parse_number must start at a minus sign or a digit; anything else is reported by the reader,
    // which knows the position.
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected());
    json::Number n = r.parse_number();
    try {
      return from_number(n);
    } catch (ReadError& e) {
      // The number is already consumed, so the range error is placed after it. The catch is by
      // reference, so the bare throw passes on the error with its position.
      r.position(e);
      throw;
    }
  }
  static I read(const Json& v) {
    json::Number n;
    // Unsigned has to be tested first, because is_number_integer is true for unsigned values as
    // well. The kind already starts as U64.
    if (v.is_number_unsigned()) {
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      n.kind = json::Number::I64;
      n.i = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      n.kind = json::Number::F64;
      n.f = v.get<double>();
    } else {
      throw json::invalid_type(v, expected());
    }
    return from_number(n);
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>) {
      w.unsigned_integer(v);
    } else {
      w.integer(v);
    }
  }
  static Json to_value(I v) { return v; }
};

template <> struct Codec<std::uint8_t> : IntCodec<std::uint8_t> {};
template <> struct Codec<std::uint16_t> : IntCodec<std::uint16_t> {};
template <> struct Codec<std::uint32_t> : IntCodec<std::uint32_t> {};
template <> struct Codec<std::uint64_t> : IntCodec<std::uint64_t> {};
template <> struct Codec<std::int32_t> : IntCodec<std::int32_t> {};
template <> struct Codec<std::int64_t> : IntCodec<std::int64_t> {};

constexpr const char* usize_name() { return "usize"; }
// A pointer-sized count: a u64 whose messages say "usize".
using Usize = IntCodec<std::uint64_t, usize_name>;

// Floats: any JSON number.
template <class F>
struct FloatCodec {
  static std::string expected() { return std::is_same_v<F, float> ? "f32" : "f64"; }
  static F from_number(const json::Number& n) {
    switch (n.kind) {
      // Integers are accepted and rounded to the nearest representable value where they have too
      // many digits: 9007199254740993 becomes 9007199254740992 as a double.
      case json::Number::U64: return static_cast<F>(n.u);
      case json::Number::I64: return static_cast<F>(n.i);
      default: return static_cast<F>(n.f);
    }
  }
  static F read(TextReader& r) {
    char c = r.peek_value();
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expected());
    return from_number(r.parse_number());
  }
  static F read(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<F>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<F>(v.get<std::int64_t>());
    if (v.is_number_float()) return static_cast<F>(v.get<double>());
    throw json::invalid_type(v, expected());
  }
  static void write(Writer& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
  static Json to_value(F v) {
    // Matches the text form, where a non-finite number is written as null.
    if (!std::isfinite(v)) return nullptr;
    // A float is widened exactly, so 0.1f becomes 0.10000000149011612 here, while write gives the
    // float's own shortest text.
    return static_cast<double>(v);
  }
};

template <> struct Codec<double> : FloatCodec<double> {};
template <> struct Codec<float> : FloatCodec<float> {};

// Seconds written rounded to milliseconds (halves away from zero); reading
// keeps every digit.
struct Millis : FloatCodec<double> {
  // For example 1.23456 becomes 1234.56, rounds to 1235 and is written as 1.235.
  static double round(double t) { return std::round(t * 1000.0) / 1000.0; }
  // Hides the inherited write, as to_value below does; both read functions are inherited
  // unchanged. The rounding applies only where Millis is named as the codec, not to plain double
  // fields.
  static void write(Writer& w, double t) { w.f64(round(t)); }
  static Json to_value(double t) { return FloatCodec<double>::to_value(round(t)); }
};

// Any JSON value, held as parsed.
template <>
struct Codec<Json> {
  static std::string expected() { return "any valid JSON value"; }
  static Json read(TextReader& r) { return r.parse_value(); }
  static Json read(const Json& v) { return v; }
  static void write(Writer& w, const Json& v) { w.value(v); }
  static Json to_value(const Json& v) { return v; }
};

// A decimal string or an integer, read as a signed 32-bit integer.
struct StringOrNumber {
  std::int32_t value = 0;
  bool operator==(const StringOrNumber&) const = default;
};

// Parses a decimal signed 32-bit integer with the texts of the usual integer parser.
Result<std::int32_t> parse_i32(std::string_view s);

template <>
struct Codec<StringOrNumber> {
  static std::string expected() { return "untagged enum StringOrNumber"; }
  static StringOrNumber interpret(const Json& v);
  static StringOrNumber read(TextReader& r) {
    Json v = r.parse_value();  // the whole value is taken before it is looked at
    try {
      return interpret(v);
    } catch (ReadError& e) {
      // interpret works on a parsed value and knows no position, so its errors are placed after
      // the whole value.
      r.position(e);
      throw;
    }
  }
  static StringOrNumber read(const Json& v) { return interpret(v); }
  static void write(Writer& w, StringOrNumber v) { w.integer(v.value); }
  static Json to_value(StringOrNumber v) { return v.value; }
};

// ---- Lists and optional values -----------------------------------------------------

template <class T, class C = Codec<T>>
struct ListCodec {
  static std::string expected() { return "a sequence"; }
  static std::vector<T> read(TextReader& r) {
    if (r.peek_value() != '[') r.invalid_type(expected());
    // Counts this array against the nesting limit; leave gives the level back after the last
    // element. An element that throws skips leave, so the depth count is not restored after a
    // failure.
    r.enter();
    r.eat();
    std::vector<T> out;
    bool first = true;
    while (r.next_element(first)) out.push_back(C::read(r));
    r.leave();
    r.end_array();
    return out;
  }
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) throw json::invalid_type(v, expected());
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(C::read(e));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) C::write(w, e);
    w.end_array();
  }
  static Json to_value(const std::vector<T>& list) {
    // Starts as an array so that an empty list gives [] and not null.
    Json out = Json::array();
    for (const auto& e : list) out.push_back(C::to_value(e));
    return out;
  }
};

template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

template <class T, class C = Codec<T>>
struct OptionalCodec {
  // The inner type's text, so a message for a wrong value does not mention that null is accepted.
  static std::string expected() { return C::expected(); }
  static std::optional<T> read(TextReader& r) {
    // null has to be tried before the inner codec, which would report it as a wrong type.
    if (r.take_null()) return std::nullopt;
    return C::read(r);
  }
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return C::read(v);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
  static Json to_value(const std::optional<T>& v) { return v ? C::to_value(*v) : Json(nullptr); }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

// An object whose values all have one type, such as the free-form pairs a
// language model answers with. A key given twice keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  using Map = std::map<std::string, V>;
  static std::string expected() { return "a map"; }
  static Map read(TextReader& r) {
    if (r.peek_value() != '{') r.invalid_type(expected());
    r.enter();
    r.eat();
    Map out;
    bool first = true;
    std::string key;
    while (r.next_key(first, key)) {
      r.colon();
      // The key buffer is reused for the next member, so the map stores a copy. Unlike a record, a
      // map takes a repeated key without an error.
      out.insert_or_assign(key, Codec<V>::read(r));
    }
    r.leave();
    r.end_object();
    return out;
  }
  static Map read(const Json& v) {
    if (!v.is_object()) throw json::invalid_type(v, expected());
    Map out;
    // Keys of a parsed object are already unique, so emplace never meets an existing entry.
    for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) out.emplace(k, Codec<V>::read(e));
    return out;
  }
  static void write(Writer& w, const Map& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static Json to_value(const Map& m) {
    // Starts as an object so that an empty map gives {} and not null.
    Json out = Json::object();
    for (const auto& [k, v] : m) out[k] = Codec<V>::to_value(v);
    return out;
  }
};

// ---- Record fields --------------------------------------------------------------

template <class R, class M, class C>
struct Field {
  using record = R;
  using member_type = M;
  using value_type = typename inner_type<M>::type;
  using codec = C;
  static constexpr bool is_opt = is_optional<M>::value;

  std::string_view key;
  M R::*member;
  // Accepted only on reading; both writing functions use key. Empty means there is no alias.
  std::string_view alias_key{};
  // Set apart from fallback, because a default without a function is still a default: it stands
  // for M{}.
  bool has_default = false;
  M (*fallback)() = nullptr;
  // Has an effect on optional members only, as the writers look at it only for those.
  bool omit_none = false;

  // Like the two modifiers after it, returns a changed copy, so calls can be chained inside a
  // constexpr table.
  constexpr Field alias(std::string_view a) const {
    Field f = *this;
    f.alias_key = a;
    return f;
  }
  constexpr Field defaulted(M (*fn)() = nullptr) const {
    Field f = *this;
    f.has_default = true;
    f.fallback = fn;
    return f;
  }
  constexpr Field omit_when_none() const {
    Field f = *this;
    f.omit_none = true;
    return f;
  }
  // Decides about keys absent from an object. The array form asks has_default alone, so there a
  // plain optional member must still be present, if only as null.
  bool required() const { return !is_opt && !has_default; }
  void set_default(R& rec) const {
    if (fallback) {
      rec.*member = fallback();
    } else {
      rec.*member = M{};
    }
  }
};

// field("key", &R::member) or field<CustomCodec>("key", &R::member).
template <class C = void, class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  using V = typename inner_type<M>::type;
  using Used = std::conditional_t<std::is_void_v<C>, Codec<V>, C>;
  // Without a named codec, the one for the type inside the optional is used; a named codec
  // likewise reads the inner value.
  return Field<R, M, Used>{key, member};
}

template <class T>
concept Declared = requires { Record<T>::fields; Record<T>::name; };

// The reader and writer of every declared record.
template <Declared T>
struct Codec<T> {
  using D = Record<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(D::fields)>>;
  // A record that does not state array_form is read from objects only.
  static constexpr bool array_form = [] {
    if constexpr (requires { D::array_form; }) {
      return static_cast<bool>(D::array_form);
    } else {
      return false;
    }
  }();

  static std::string expected() { return "struct " + std::string(D::name); }

  // Turns a run-time index into a call with the matching field. Each field has its own type, so fn
  // is instantiated for all of them and has to compile for each; an index of N or more calls
  // nothing.
  template <class F>
  static void with_field(std::size_t idx, F&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == idx ? (fn(std::get<I>(D::fields)), 0) : 0), ...);
    }(std::make_index_sequence<N>{});
  }
  template <class F>
  static void each_field(F&& fn) {
    std::apply([&](const auto&... f) { (fn(f), ...); }, D::fields);
  }

  // Gives the index of the first field in table order whose key or alias matches, or -1 for an
  // unknown key. The test for an empty alias keeps an input key of "" from matching every field
  // that has none.
  static int find(std::string_view key) {
    int found = -1;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((found < 0 && (std::get<I>(D::fields).key == key ||
                      (!std::get<I>(D::fields).alias_key.empty() && std::get<I>(D::fields).alias_key == key))
            ? (found = static_cast<int>(I), 0)
            : 0),
       ...);
    }(std::make_index_sequence<N>{});
    return found;
  }

  // Gives the main key even when the input used the alias. With key "word" and alias "text", an
  // object holding both fails with "duplicate field `word`".
  static std::string_view key_of(std::size_t idx) {
    std::string_view k;
    with_field(idx, [&](const auto& f) { k = f.key; });
    return k;
  }

  static ReadError duplicate(std::size_t idx) {
    return json::custom_error("duplicate field `" + std::string(key_of(idx)) + "`");
  }
  // For a record of five fields and an array of two values the text ends in "with 5 elements"
  // after "invalid length 2".
  static ReadError too_short(std::size_t filled) {
    return json::custom_error("invalid length " + std::to_string(filled) + ", expected struct " +
                              std::string(D::name) + " with " + std::to_string(N) +
                              (N == 1 ? " element" : " elements"));
  }

  // Fields not filled by the input: the first required one fails, the others
  // take their defaults.
  static void finish(T& rec, const std::array<bool, N>& filled) {
    std::size_t i = 0;
    each_field([&](const auto& f) {
      // The index advances for filled fields too, keeping it in step with the table.
      if (!filled[i++]) {
        if (f.required()) throw json::custom_error("missing field `" + std::string(f.key) + "`");
        // An absent optional field without a declared default is left as T{} made it.
        if (f.has_default) f.set_default(rec);
      }
    });
  }

  // Null is settled here for optional members because the codec reads only the inner type. For
  // other members null goes to the codec, which decides whether to accept it.
  template <class F>
  static void read_field(const F& f, TextReader& r, T& rec) {
    using C = typename F::codec;
    if constexpr (F::is_opt) {
      if (r.take_null()) {
        rec.*f.member = std::nullopt;
      } else {
        rec.*f.member = C::read(r);
      }
    } else {
      rec.*f.member = C::read(r);
    }
  }
  template <class F>
  static void read_field(const F& f, const Json& v, T& rec) {
    using C = typename F::codec;
    if constexpr (F::is_opt) {
      if (v.is_null()) {
        rec.*f.member = std::nullopt;
      } else {
        rec.*f.member = C::read(v);
      }
    } else {
      rec.*f.member = C::read(v);
    }
  }

  static T read(TextReader& r) {
    // Only looks at the bracket; the function chosen below eats it.
    char c = r.peek_value();
    if (c == '{') return read_object(r);
    if (array_form && c == '[') return read_array(r);
    r.invalid_type(expected());
  }

  static T read_object(TextReader& r) {
    r.enter();
    r.eat();
    T rec{};
    // Tracks which fields were given, by table index, to catch duplicates and to find missing
    // fields at the end.
    std::array<bool, N> filled{};
    try {
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        int idx = find(key);
        if (idx < 0) {
          r.colon();
          // The value of an unknown key still has to be consumed, so that the reader stands at the
          // next comma or the closing brace.
          r.skip_value();
          continue;
        }
        // Thrown before the colon is read and without a position, which the handler below adds.
        if (filled[idx]) throw duplicate(idx);
        r.colon();
        with_field(idx, [&](const auto& f) { read_field(f, r, rec); });
        filled[idx] = true;
      }
      finish(rec, filled);
    } catch (ReadError& e) {
      // Errors from reading text already have their position and pass unchanged, also through
      // outer records. Duplicate and missing fields have none: the quiet end steps move the reader
      // on without replacing the first error, and the position is taken there.
      if (!e.positioned) {
        r.end_object_quietly();
        r.position(e);
      }
      throw;
    }
    r.leave();
    r.end_object();
    return rec;
  }

  static T read_array(TextReader& r) {
    r.enter();
    r.eat();
    T rec{};
    try {
      bool first = true;
      // Once the closing bracket has been seen, next_element must not be asked again; the
      // remaining fields then take their defaults or fail.
      bool ended = false;
      std::size_t i = 0;
      each_field([&](const auto& f) {
        if (!ended && r.next_element(first)) {
          read_field(f, r, rec);
        } else {
          ended = true;
          if (!f.has_default) throw too_short(i);
          f.set_default(rec);
        }
        ++i;
      });
    } catch (ReadError& e) {
      if (!e.positioned) {
        r.end_array_quietly();
        r.position(e);
      }
      throw;
    }
    // Elements beyond the last field have not been read at this point; end_array is what meets
    // them.
    r.leave();
    r.end_array();
    return rec;
  }

  static T read(const Json& v) {
    T rec{};
    if (v.is_object()) {
      std::array<bool, N> filled{};
      // the map itself, not items(): its proxy builds two strings per member
      for (const auto& item : v.get_ref<const Json::object_t&>()) {
        // not a structured binding: clang before 16 cannot capture one in the lambda below
        const auto& k = item.first;
        const auto& val = item.second;
        int idx = find(k);
        if (idx < 0) continue;
        // Keys of a parsed object are unique, so this happens only when a field's key and its
        // alias are both present.
        if (filled[idx]) throw duplicate(idx);
        with_field(idx, [&](const auto& f) { read_field(f, val, rec); });
        filled[idx] = true;
      }
      // Runs after all given members were read, so a wrong value is reported before a missing
      // field.
      finish(rec, filled);
    } else if (array_form && v.is_array()) {
      std::size_t i = 0;
      each_field([&](const auto& f) {
        if (i < v.size()) {
          read_field(f, v[i], rec);
        } else {
          if (!f.has_default) throw too_short(i);
          f.set_default(rec);
        }
        ++i;
      });
      // Checked after the fields, so an error in an early element comes first. Six values for five
      // fields give "invalid length 6, expected fewer elements in array".
      if (v.size() > N)
        throw json::custom_error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    } else {
      throw json::invalid_type(v, expected());
    }
    return rec;
  }

  static void write(Writer& w, const T& rec) {
    w.begin_object();
    each_field([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      const auto& m = rec.*f.member;
      if constexpr (F::is_opt) {
        if (!m) {
          // Returns from the lambda for this field only; the walk goes on with the next one. The
          // key must not be written before this test.
          if (f.omit_none) return;
          w.key(f.key);
          w.null();
        } else {
          w.key(f.key);
          F::codec::write(w, *m);
        }
      } else {
        w.key(f.key);
        F::codec::write(w, m);
      }
    });
    w.end_object();
  }

  static Json to_value(const T& rec) {
    // Json keeps keys in ascending order, so the table order that write follows is lost here.
    Json out = Json::object();
    each_field([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      const auto& m = rec.*f.member;
      if constexpr (F::is_opt) {
        if (m) {
          out[std::string(f.key)] = F::codec::to_value(*m);
        } else if (!f.omit_none) {
          out[std::string(f.key)] = nullptr;
        }
      } else {
        out[std::string(f.key)] = F::codec::to_value(m);
      }
    });
    return out;
  }
};

// ---- Entry points -------------------------------------------------------------------

// Reads T straight from JSON text; only whitespace may follow it.
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text) {
  // The reader only views the text, which is fine because it does not outlive this call.
  TextReader r(text);
  try {
    T v = C::read(r);
    // Without this step, text after a complete value, as in "1 2", would be ignored.
    r.end_input();
    return v;
  } catch (const ReadError& e) {
    // Only ReadError becomes a failed Result; other exceptions, such as a failed allocation, pass
    // to the caller.
    return fail(e.text());
  }
}

// Reads T out of a parsed value (messages carry no position).
template <class T, class C = Codec<T>>
Result<T> from_value(const Json& v) {
  try {
    return C::read(v);
  } catch (const ReadError& e) {
    return fail(e.text());
  }
}

// A codec can be named in place of the usual one: to_text<double, Millis>(1.23456) gives 1.235.
template <class T, class C = Codec<T>>
std::string to_text(const T& v, json::Style style = json::Style::Compact) {
  Writer w(style);
  C::write(w, v);
  return w.take();
}

template <class T, class C = Codec<T>>
Json to_value(const T& v) {
  return C::to_value(v);
}

}  // namespace quorle::records
