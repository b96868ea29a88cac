#pragma once
// A session's result printed whole, its probabilities to the last bit, for tests that compare
// the results of runs byte for byte.

#include <cstdio>
#include <string>

#include "engine/core/sonus_result.h"
#include "engine/sonus.h"

namespace result_dump {

// A probability to the last bit.
inline std::string bits(double p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", p);
  return buf;
}

// Every value of a result, printed; the result is freed. "null" for none.
inline std::string dump(sonus_result* r) {
  if (!r) return "null";
  std::string out;
  for (int i = 0; i < sonus_result_n_segments(r); ++i) {
    out += std::to_string(sonus_result_segment_t0(r, i)) + "-" + std::to_string(sonus_result_segment_t1(r, i)) + " " +
           sonus_result_segment_text(r, i) + "\n";
    for (const auto& t : r->segments[static_cast<size_t>(i)].pieces)
      out += "  [" + t.text + "] " + std::to_string(t.t0) + "-" + std::to_string(t.t1) + " " + bits(t.p) + "\n";
    for (int j = 0; j < sonus_result_n_tokens(r, i); ++j)
      out += "  " + std::string(sonus_result_token_text(r, i, j)) + " " +
             std::to_string(sonus_result_token_t0(r, i, j)) + "-" + std::to_string(sonus_result_token_t1(r, i, j)) +
             " " + bits(sonus_result_token_p(r, i, j)) + "\n";
  }
  sonus_result_free(r);
  return out;
}

}  // namespace result_dump
