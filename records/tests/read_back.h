#pragma once
// Read a record and write it back compact, or give "error: MESSAGE"; tables of
// cases compare these texts.

#include <string>

#include "records/record.h"

namespace quorle::testing {

template <class T>
std::string via_text(const std::string& text) {
  auto r = records::from_text<T>(text);
  return r ? records::to_text(*r) : "error: " + r.error();
}

template <class T>
std::string via_value(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "parse error: " + v.error();
  auto r = records::from_value<T>(*v);
  return r ? records::to_text(*r) : "error: " + r.error();
}

// The app.json form: written to a value, then as compact text.
template <class T>
std::string stored(const T& rec) {
  return json::dump(records::to_value(rec));
}

}  // namespace quorle::testing
