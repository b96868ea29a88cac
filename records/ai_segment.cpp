/*
 * Turns JSON strings and numbers into segment ids, with one rule shared by reading from text and
 * by values that are already parsed.
 */
#include "records/ai_segment.h"

namespace quorle::records {

namespace {
const char* const kBadId = "Expected string or number for id field";

std::string id_from_value(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // The unsigned test comes first because is_number_integer also holds for unsigned values:
  // 18446744073709551615 read as int64_t would become "-1".
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return json::format_f64(v.get<double>());
  throw json::custom_error(kBadId);
}
}  // namespace

std::string deserialize_segment_id(TextReader& r) {
  Json v = r.parse_value();
  try {
    return id_from_value(v);
  } catch (ReadError& e) {
    r.position(e);
    throw;
  }
}

std::string SegmentId::read(const Json& v) { return id_from_value(v); }

}  // namespace quorle::records
