/*
 * Keeps registry keys and typed values in one JSON file: a "keys" array whose entries hold a path,
 * an optional denied flag and a list of values. Reads load the document, find the key and decode
 * its values with value_from; writes go through change, which hands the keys array to an edit
 * inside SettingsFile::update. find_key comes first in reads and writes alike, so a denial refuses
 * both. Key and value names compare without regard to ASCII case. A key has to exist before a
 * value can be set in it.
 */
#include "platform/registry.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log_lines.h"
#include "platform/settings_store.h"
#include "records/json.h"

namespace quorle::platform::registry {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The texts Windows gives for the two refusals a caller can meet.
const std::string kNotFound = "The system cannot find the file specified. (os error 2)";
const std::string kDenied = "Access is denied. (os error 5)";

// Read in both directions, by type_name and by value_from. A new type needs a row here and a case
// in the switches of value_from and value_to.
constexpr std::pair<Type, std::string_view> kTypeNames[] = {
    {Type::Sz, "REG_SZ"},       {Type::ExpandSz, "REG_EXPAND_SZ"}, {Type::MultiSz, "REG_MULTI_SZ"},
    {Type::Dword, "REG_DWORD"}, {Type::Binary, "REG_BINARY"},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Whether `key` is `ancestor` or lies beneath it.
bool within(std::string_view key, std::string_view ancestor) {
  if (key.size() < ancestor.size() || !same_name(key.substr(0, ancestor.size()), ancestor)) return false;
  // The byte after the prefix must be a separator: Software\App covers Software\App\Run but not
  // Software\Apple.
  return key.size() == ancestor.size() || key[ancestor.size()] == '\\';
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

Result<Value> value_from(const Json& v) {
  const std::string bad = "registry value is damaged: ";
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
      !v["type"].is_string() || !v.contains("data"))
    return fail(bad + json::dump(v));
  Value out;
  out.name = v["name"].get<std::string>();
  const std::string type = v["type"].get<std::string>();
  bool known = false;
  for (auto [t, name] : kTypeNames)
    if (name == type) out.type = t, known = true;
  if (!known) return fail(bad + "unknown type " + type);
  const Json& d = v["data"];
  switch (out.type) {
    case Type::Sz:
    case Type::ExpandSz:
      if (!d.is_string()) return fail(bad + out.name);
      out.data = d.get<std::string>();
      break;
    case Type::MultiSz:
      if (!d.is_array()) return fail(bad + out.name);
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (!d[i].is_string()) return fail(bad + out.name);
        // The strings are joined by NUL with none added at the end: ["a","b"] becomes the three
        // bytes a, NUL, b.
        if (i) out.data.push_back('\0');
        out.data += d[i].get<std::string>();
      }
      break;
    case Type::Dword: {
      // The range is checked before the cast to 32 bits, which would otherwise turn 4294967296
      // into 0.
      if (!d.is_number_unsigned() || d.get<uint64_t>() > 0xFFFFFFFFu) return fail(bad + out.name);
      out = dword_value(out.name, uint32_t(d.get<uint64_t>()));
      break;
    }
    case Type::Binary: {
      auto bytes = d.is_string() ? unhex(d.get<std::string>()) : std::nullopt;
      if (!bytes) return fail(bad + out.name);
      out.data = *bytes;
      break;
    }
  }
  return out;
}

Json value_to(const Value& v) {
  Json out = Json::object();
  out["name"] = v.name;
  out["type"] = std::string(type_name(v.type));
  switch (v.type) {
    case Type::Sz:
    case Type::ExpandSz:
      out["data"] = v.data;
      break;
    case Type::MultiSz: {
      Json list = Json::array();
      std::size_t start = 0;
      for (;;) {
        auto nul = v.data.find('\0', start);
        list.push_back(v.data.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
      }
      out["data"] = list;
      break;
    }
    case Type::Dword: {
      uint32_t n = 0;
      // Lowest byte first, as in dword_value: hex bytes 34 12 00 00 give 0x1234, stored as 4660.
      // The uint8_t cast keeps a byte of hex 80 or more from being sign-extended over the higher
      // ones; missing bytes count as zero.
      for (std::size_t i = 0; i < 4 && i < v.data.size(); ++i) n |= uint32_t(uint8_t(v.data[i])) << (8 * i);
      out["data"] = n;
      break;
    }
    case Type::Binary:
      out["data"] = hex(v.data);
      break;
  }
  return out;
}

// A document that is not an object, or a "keys" that is not an array, is replaced by an empty one,
// so callers get an array to work on. The reference points into doc.
Json& keys_of(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("keys") || !doc["keys"].is_array()) doc["keys"] = Json::array();
  return doc["keys"];
}

// The stored key entry matching `key`, or null; a denial on it or an ancestor is an error.
Result<Json*> find_key(Json& keys, std::string_view key) {
  // The scan goes on after a match, since an entry further down may deny the key or an ancestor of
  // it. Of duplicate entries the last one is found. The pointer is into keys, so adding an entry
  // can make it invalid.
  Json* found = nullptr;
  for (Json& k : keys) {
    if (!k.is_object() || !k.contains("path") || !k["path"].is_string())
      return fail("registry key is damaged: " + json::dump(k));
    const std::string path = k["path"].get<std::string>();
    const bool denied = k.contains("denied") && k["denied"].is_boolean() && k["denied"].get<bool>();
    // A denied entry also refuses keys beneath it that have no entry of their own, so create_key
    // cannot add one there.
    if (denied && within(key, path)) return fail(kDenied);
    if (same_name(path, key)) found = &k;
  }
  return found;
}

Result<Json> load(const fs::path& file) {
  SettingsFile f(file);
  SettingsRead r = f.read();
  if (r.error) return fail(f.describe(*r.error));
  return std::move(r.doc);
}

Result<void> change(const fs::path& file, const std::function<Result<void>(Json& keys)>& edit) {
  SettingsFile f(file);
  auto e = f.update([&](Json& doc) { return edit(keys_of(doc)); });
  if (e) return fail(f.describe(*e));
  return {};
}

}  // namespace

std::string_view type_name(Type type) {
  for (auto [t, name] : kTypeNames)
    if (t == type) return name;
  return {};
}

// Trailing NULs go, those between strings stay: a, NUL, b, NUL comes back as a, NUL, b. Number and
// binary values give nullopt.
std::optional<std::string> text_of(const Value& value) {
  if (value.type != Type::Sz && value.type != Type::ExpandSz && value.type != Type::MultiSz) return std::nullopt;
  std::string text = value.data;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Value dword_value(std::string name, uint32_t number) {
  std::string data;
  for (int i = 0; i < 4; ++i) data.push_back(char((number >> (8 * i)) & 0xFF));
  return {std::move(name), Type::Dword, std::move(data)};
}

// The first match, or null. It points into values, so it is good only while that vector is alive
// and unchanged.
const Value* find_value(const std::vector<Value>& values, std::string_view name) {
  for (const Value& v : values)
    if (same_name(v.name, name)) return &v;
  return nullptr;
}

Hive Hive::current_user() {
  if (const char* f = std::getenv("QUORLE_REGISTRY_FILE"); f && *f) return Hive(f);
  return Hive(resolve_app_data_dir() / "registry.json");
}

Result<std::vector<Value>> Hive::read_key(std::string_view key) const {
  auto doc = load(file_);
  if (!doc) return fail(doc.error());
  auto entry = find_key(keys_of(*doc), key);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(kNotFound);
  std::vector<Value> out;
  // A key without "values" reads as an empty list, but a "values" that is not an array, or one
  // damaged value in it, fails the whole read.
  const Json& values = (**entry).contains("values") ? (**entry)["values"] : Json::array();
  if (!values.is_array()) return fail("registry key is damaged: " + std::string(key));
  for (const Json& v : values) {
    auto value = value_from(v);
    if (!value) return fail(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

Result<void> Hive::create_key(std::string_view key) const {
  return change(file_, [&](Json& keys) -> Result<void> {
    auto entry = find_key(keys, key);
    if (!entry) return fail(entry.error());
    // An existing key keeps its values, and creating it again still succeeds.
    if (!*entry) keys.push_back(Json{{"path", std::string(key)}, {"values", Json::array()}});
    return {};
  });
}

Result<void> Hive::set_value(std::string_view key, const Value& value) const {
  return change(file_, [&](Json& keys) -> Result<void> {
    auto entry = find_key(keys, key);
    if (!entry) return fail(entry.error());
    if (!*entry) return fail(kNotFound);
    Json& values = (**entry)["values"];
    if (!values.is_array()) values = Json::array();
    for (Json& v : values) {
      if (v.is_object() && v.contains("name") && v["name"].is_string() &&
          same_name(v["name"].get<std::string>(), value.name)) {
        Json stored = value_to(value);
        // The spelling already stored wins, and only type and data change: setting PATH over Path
        // leaves the name Path.
        stored["name"] = v["name"];
        v = std::move(stored);
        return {};
      }
    }
    values.push_back(value_to(value));
    return {};
  });
}

void broadcast_setting_change(std::string_view area) {
  print_line("[registry] WM_SETTINGCHANGE \"" + std::string(area) + "\" (no listeners here)");
}

}  // namespace quorle::platform::registry
