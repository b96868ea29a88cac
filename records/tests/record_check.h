#pragma once
// Read a record and give it back written compact, or "error: MESSAGE", so that
// a table of cases can hold both outcomes as plain text.

#include <string>

#include "records/json.h"
#include "records/record.h"

namespace record_check {

template <class T>
std::string via_text(const std::string& text) {
  auto r = quorle::records::from_text<T>(text);
  return r ? quorle::records::to_text(*r) : "error: " + r.error();
}

template <class T>
std::string via_value(const std::string& text) {
  auto v = quorle::json::parse(text);
  if (!v) return "parse error: " + v.error();
  auto r = quorle::records::from_value<T>(*v);
  return r ? quorle::records::to_text(*r) : "error: " + r.error();
}

// The app.json form: written to a value, then as compact text.
template <class T>
std::string stored(const T& rec) {
  return quorle::json::dump(quorle::records::to_value(rec));
}

struct Case {
  std::string in;
  std::string out;
};

}  // namespace record_check
