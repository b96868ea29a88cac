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

}  // namespace quorle::testing
