#pragma once
// A user (4242) whose output folder another user (65534) may write to: open
// to all, a group's with the set-group-id bit, or sticky like /tmp. The
// neighbour plants something under the name a writer is about to write: a
// link to the user's private file, a file of the neighbour's own, or a named
// pipe. The writer then runs as the user; what it may not do is write
// through the link, into the neighbour's file or wait on the pipe.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testing/fixtures.h"

namespace quorle::testing {

inline constexpr uid_t kUser = 4242, kNeighbour = 65534;
// The bytes of the user's private file, and of the neighbour's own.
inline constexpr const char* kSecret = "the user's own bytes";
inline constexpr const char* kNeighbours = "the neighbour's bytes";

struct SharedMode {
  const char* name;
  mode_t mode;
  gid_t group;
};
inline constexpr SharedMode kSharedModes[] = {
    {"open to all", 0777, 0}, {"a group's", 02775, kNeighbour}, {"sticky", 01777, 0}};

enum class Planted { Nothing, LinkToSecret, LinkToNeighboursFile, NeighboursFile, Pipe };
inline constexpr Planted kPlantings[] = {Planted::LinkToSecret, Planted::LinkToNeighboursFile, Planted::NeighboursFile,
                                         Planted::Pipe};
const char* planted_name(Planted p);

class SharedHome {
 public:
  // Why the tests cannot run here (not root), or nothing.
  static std::optional<std::string> unavailable();

  // The user's home (HOME) in a fresh temporary folder that others may pass
  // but not list (0711, as are the home and ~/Documents), with a private
  // ~/Documents/secret (0600). Where the tests cannot run, only the paths.
  SharedHome();
  ~SharedHome();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& secret() const { return secret_; }
  // Makes `dir` (and what is missing above it) the user's own, then gives it `mode`.
  void share(const std::filesystem::path& dir, const SharedMode& mode) const;
  // Puts `what` at `path` as the neighbour; its own file is held open to look at later.
  void plant(const std::filesystem::path& path, Planted what);

  // What went wrong with the secret or the neighbour's file; empty when both
  // hold their bytes and modes.
  std::string harmed() const;
  // Why `path` is not the user's own regular file holding `bytes` with `mode`
  // (no set-id bit); empty when it is.
  static std::string not_users_own(const std::filesystem::path& path, const std::string& bytes, mode_t mode);

  // Runs `body` as the user in a child (HOME set, umask 022), which is killed
  // after 20 s (nothing comes back then). What `body` answers otherwise.
  static std::string as_user(const std::function<std::string()>& body, const std::filesystem::path& home);
  std::string as_user(const std::function<std::string()>& body) const { return as_user(body, home_); }

 private:
  TempDir tmp_;
  std::filesystem::path home_, secret_, neighbours_;
  int held_ = -1;  // the neighbour's file
};

}  // namespace quorle::testing
