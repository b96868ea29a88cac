#pragma once
// The current user's part of the Windows registry (HKEY_CURRENT_USER), kept
// as one JSON file: the installers read and write it as they would the real
// hive. The file is the application data folder's registry.json, or the one
// QUORLE_REGISTRY_FILE names.
//
// Key paths and value names match without regard to ASCII case and keep the
// case they were stored with. Values keep their type and their order. A key
// marked "denied" in the file refuses to be opened, and so does every key
// beneath it, as a key whose access list shuts the user out would.
//
// File form:
//   {"keys": [{"path": "Environment", "denied": false,
//              "values": [{"name": "Path", "type": "REG_EXPAND_SZ", "data": "C:\\x"}]}]}
// data: a string for REG_SZ and REG_EXPAND_SZ, an array of strings for
// REG_MULTI_SZ, a number for REG_DWORD, hex text for REG_BINARY.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorle::platform::registry {

enum class Type { Sz, ExpandSz, MultiSz, Dword, Binary };

struct Value {
  std::string name;
  Type type = Type::Sz;
  // SZ and EXPAND_SZ: the text as stored (trailing NULs included); MULTI_SZ:
  // the strings joined by NUL; DWORD: four bytes, least significant first;
  // BINARY: the bytes.
  std::string data;
};

// "REG_SZ", "REG_DWORD"...
std::string_view type_name(Type type);
// The value as text the way Windows callers read a string value: SZ,
// EXPAND_SZ or MULTI_SZ with trailing NULs removed, no expansion; none for
// other types.
std::optional<std::string> text_of(const Value& value);
Value dword_value(std::string name, uint32_t number);
// The first value named `name` (ASCII case ignored), in stored order; null when none.
const Value* find_value(const std::vector<Value>& values, std::string_view name);

class Hive {
 public:
  explicit Hive(std::filesystem::path file) : file_(std::move(file)) {}
  // QUORLE_REGISTRY_FILE when set, else registry.json of the app data folder.
  static Hive current_user();
  const std::filesystem::path& file() const { return file_; }

  // Opens a key for reading and lists its values in stored order. Fails with
  // the system's text when the key does not exist (os error 2), is denied
  // (os error 5) or the file cannot be read.
  Result<std::vector<Value>> read_key(std::string_view key) const;
  // Creates a key, or opens an existing one, for writing.
  Result<void> create_key(std::string_view key) const;
  // Stores a value in an existing key: one of the same name (any case) is
  // replaced in its place and keeps its stored name; a new one is appended.
  Result<void> set_value(std::string_view key, const Value& value) const;

 private:
  std::filesystem::path file_;
};

// Tells running programs that a part of the environment changed. Nothing
// listens here: the call is logged.
void broadcast_setting_change(std::string_view area);

}  // namespace quorle::platform::registry
