/*
 * Carries out the page's plugin commands for paths, files, the key-value store, HTTP, dialogs, the
 * window and the clipboard. Path, file and store bodies sit in one table keyed by command name;
 * call_file_plugin runs an entry under given scopes, and add_page_plugins registers each entry
 * behind an access check that supplies them. A file command turns its path argument into the path
 * as named and the place it resolves to, has both checked against the scopes, and then works on
 * the resolved place with calls that do not follow links.
 */
#include "app/page_plugins.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "app/application.h"
#include "app/http_plugin.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/known_folders.h"
#include "platform/media_route.h"
#include "platform/no_links.h"
#include "platform/os_error.h"
#include "platform/settings_store.h"
#include "platform/updater.h"
#include "projects/project_root.h"

namespace quorle::app {

namespace fs = std::filesystem;
namespace acl = platform::acl;
namespace desktop = platform::desktop;

namespace {

using Scopes = std::span<const acl::Scope* const>;
using Body = std::function<Result<Json>(const Json& args, Scopes scopes)>;

// Args that are not an object, a missing name and a wrong type all give the same error; an empty
// string passes.
Result<std::string> string_arg(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_string())
    return fail(std::string("invalid args `") + name + "`: expected a string");
  return args[name].get<std::string>();
}

// A missing or non-boolean value counts as false, so the number 1 or the text "true" does not
// switch a flag on.
bool flag_arg(const Json& args, const char* name) {
  return args.is_object() && args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

// A page path: relative ones are inside the application data folder. The
// result must lie in the call's file scope.
Result<fs::path> scoped_path(const Json& args, const char* name, Scopes scopes) {
  auto text = string_arg(args, name);
  if (!text) return fail(text.error());
  fs::path p(*text);
  if (p.is_relative()) p = platform::app_data_dir() / p;
  // Normalising comes before the scope check so that ".." cannot hide where the path leads: with
  // /d/app as the data folder, "a/../../x" becomes /d/x and is judged as that.
  p = p.lexically_normal();
  if (auto ok = acl::check_path(scopes, p.string()); !ok) return fail(ok.error());
  return p;
}

}  // namespace

// Returns the resolved place only if both it and the path as named are in scope. `last` decides
// what happens to the final part: Written has a resolver of its own, Follow goes through a link
// there, and AsNamed keeps the link itself, so that remove and rename act on the link and not on
// its target.
Result<fs::path> checked_file_path(const fs::path& named, Scopes scopes, LastPart last) {
  auto real = last == LastPart::Written ? platform::resolve_written_path(named)
                                        : platform::resolve_links(named, last == LastPart::Follow);
  // A path that cannot be resolved and a refusal by either scope check give the same message, so
  // the reply does not tell them apart.
  if (!real || !acl::check_path(scopes, named.string()) || !acl::check_real_path(scopes, real->string()))
    return fail("forbidden path: " + named.string());
  return *real;
}

namespace {

// A page path and the place it really leads to, both in the call's scope; the
// operation then works on that place without following a link.
struct PagePath {
  fs::path named, real;
};

// The textual check runs first and the one that follows links second. Bodies get both paths:
// `real` to work on, and `named` for messages, so that the page reads the path it knows.
Result<PagePath> page_path(const Json& args, const char* name, Scopes scopes, LastPart last) {
  auto p = scoped_path(args, name, scopes);
  if (!p) return fail(p.error());
  auto real = checked_file_path(*p, scopes, last);
  if (!real) return fail(real.error());
  return PagePath{*p, *real};
}

// A command on one page path ("path"), checked against the scope first.
Body on_path(LastPart last, std::function<Result<Json>(const PagePath& p, const Json& args)> body) {
  // Both captures are copies, because the closure goes on living in the static table after on_path
  // has returned.
  return [last, body](const Json& args, Scopes scopes) -> Result<Json> {
    auto p = page_path(args, "path", scopes, last);
    if (!p) return fail(p.error());
    return body(*p, args);
  };
}

// Reads errno when called, so no other call that may change errno should come between the failure
// and this one.
std::string errno_text() { return platform::os_error_text(errno); }

// Whether `real` (a resolved path) is one of the files quorle-cli rewrites
// too, where the programs keep them: the settings and hot words in the
// application data folder, a project's record and result file in its folder
// under the project root (the configured one, the data folder, or the page's
// Documents/quorle). A file of such a name elsewhere, an export named
// project.json, is the user's: no lock file beside it, no sweep of its folder.
bool is_programs_own_file(const fs::path& real) {
  const std::string name = real.filename().string();
  if (!platform::is_shared_file_name(name)) return false;
  // `real` has its links resolved, so the folders compared with it must be resolved too. A folder
  // that cannot be resolved is compared as it stands.
  const auto resolved = [](const fs::path& p) { return platform::resolve_links(p, true).value_or(p); };
  const fs::path data = resolved(platform::app_data_dir());
  // Shared names other than the two project ones count only directly in the data folder.
  if (name != "project.json" && name != "cli_result.json") return real.parent_path() == data;
  // A project's files lie one folder below the root: for /r/p/project.json the root is /r. Under
  // that root, neither /r/project.json nor /r/p/q/project.json would match.
  const fs::path root = real.parent_path().parent_path();
  return root == data || root == resolved(projects::project_directory()) ||
         root == resolved(platform::documents_dir() / "quorle");
}

// Common end of both write commands; success is answered with null.
Result<Json> write_bytes(const PagePath& p, const std::string& bytes, bool append) {
  // quorle-cli rewrites these files too: their writers stage under the lock.
  std::optional<platform::FileLock> lock;
  // The lock is held until the function returns and so covers the whole write. Other files are
  // written without one.
  if (is_programs_own_file(p.real)) lock.emplace(p.real);
  // If the lock was not obtained the command fails here, before the file is touched.
  if (lock && !lock->held()) return fail(lock->reason());
  if (auto r = platform::write_file_no_links(p.real, bytes, append); !r)
    return fail("无法写入 " + p.named.string() + ": " + r.error());
  return Json();
}

// The folder and every missing one above it, each made and entered in turn.
int make_folders(const fs::path& real) {
  // Returns 0 or an errno value. For /a/b/c with only /a present, the walk starts in /a, makes b
  // and enters it, then makes c. Each step is relative to the folder just opened, so a change to
  // the path higher up cannot divert the rest of the walk.
  auto deepest = platform::open_deepest_folder(real);
  if (deepest.dir < 0) return errno;
  platform::UniqueFd dir(deepest.dir);
  for (const auto& name : deepest.rest) {
    // EEXIST is accepted because another program may have made the folder in the meantime; the
    // open that follows decides whether it really is a folder.
    if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    // O_DIRECTORY with O_NOFOLLOW makes this fail if a file or a link stands in the folder's
    // place.
    int next = ::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    ::close(dir.fd);
    // The guard takes over the new handle. The old one had to be closed by hand first, or each
    // level would leak a handle.
    dir.fd = next;
  }
  return 0;
}

// A store file: a relative path inside the application data folder, never
// above it, reached as the fs commands reach files: the folder itself may be
// a link (kept on another disk), nothing below it may be.
Result<platform::SettingsFile> store_file(const Json& args) {
  auto text = string_arg(args, "path");
  if (!text) return fail(text.error());
  fs::path p = fs::path(*text).lexically_normal();
  // After normalising, a path that still climbs out begins with "..", so testing the first part is
  // enough: "a/../../x" becomes "../x" and is refused, while "a/../x.json" becomes "x.json" and
  // passes. A path ending in a slash has no file name and is refused as well.
  if (p.is_absolute() || p.empty() || *p.begin() == ".." || !p.has_filename())
    return fail("store path must lie inside the application data folder: " + *text);
  const fs::path data = platform::app_data_dir();
  const auto real_data = platform::resolve_links(data, true);
  // Below the resolved data folder, resolving must change nothing. If some part there is a link
  // that leads elsewhere, the result differs from the plain join and the store is refused.
  if (!real_data || platform::resolve_links(*real_data / p, true) != *real_data / p)
    return fail("forbidden path: " + (data / p).string());
  // The comparison above holds only for the moment it was made, so the file object is told to
  // refuse links as well.
  return platform::SettingsFile(*real_data / p, platform::SettingsFile::Links::Refuse);
}

// For the commands that read through here, a document that is not an object counts as empty: has
// answers false, keys and entries answer empty lists. A read error stays an error.
Result<Json> store_doc(const platform::SettingsFile& file) {
  auto read = file.read();
  if (read.error) return fail(file.describe(*read.error));
  if (!read.doc.is_object()) return Json::object();
  return read.doc;
}

// Built on first use and not changed afterwards; C++ makes that first initialisation thread-safe.
// The std::less<> comparator lets a string_view be looked up without building a std::string.
const std::map<std::string, Body, std::less<>>& file_bodies() {
  static const std::map<std::string, Body, std::less<>> bodies = [] {
    std::map<std::string, Body, std::less<>> m;
    // ---- path
    m["plugin:path|resolve_directory"] = [](const Json& args, Scopes) -> Result<Json> {
      auto which = string_arg(args, "directory");
      if (!which) return fail(which.error());
      if (*which == "AppData") return Json(platform::app_data_dir().string());
      if (*which == "Home") return Json(platform::home_dir().string());
      if (*which == "Document") return Json(platform::documents_dir().string());
      if (*which == "Download") return Json(platform::downloads_dir().string());
      if (*which == "Temp") return Json(platform::temp_dir().string());
      return fail("unknown directory: " + *which);
    };
    m["plugin:path|join"] = [](const Json& args, Scopes) -> Result<Json> {
      if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
        return fail("invalid args `paths`: expected a list of strings");
      fs::path out;
      for (const Json& part : args["paths"]) {
        if (!part.is_string()) return fail("invalid args `paths`: expected a list of strings");
        // An absolute part discards what came before it: "/a" and "/b" give "/b", while "/a" and
        // "b/../c" give "/a/c" after normalising. An empty list gives an empty text.
        out /= part.get<std::string>();
      }
      return Json(out.lexically_normal().string());
    };
    auto path_part = [](std::function<std::string(const fs::path&)> part) {
      return [part](const Json& args, Scopes) -> Result<Json> {
        auto p = string_arg(args, "path");
        if (!p) return fail(p.error());
        // A trailing slash would leave std::filesystem with an empty last part: "/a/b/" has the
        // file name "" and the parent "/a/b". Trimmed, it gives "b" and "/a". A lone "/" is kept.
        std::string trimmed = *p;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        return Json(part(fs::path(trimmed)));
      };
    };
    m["plugin:path|dirname"] = path_part([](const fs::path& p) { return p.parent_path().string(); });
    m["plugin:path|basename"] = path_part([](const fs::path& p) { return p.filename().string(); });
    // The extension comes without its dot: "a.tar.gz" gives "gz". A name such as ".profile" has no
    // extension and gives an empty text.
    m["plugin:path|extname"] = path_part([](const fs::path& p) {
      std::string e = p.extension().string();
      return e.empty() ? e : e.substr(1);
    });

    // ---- fs
    m["plugin:fs|exists"] = on_path(LastPart::Follow, [](const PagePath& p, const Json&) -> Result<Json> {
      // O_PATH needs no read permission on the file itself, so an unreadable file still exists for
      // the page. A path outside the scope is an error and not false, since on_path fails first.
      platform::UniqueFd fd(platform::open_no_links(p.real, O_PATH));
      return Json(fd.fd >= 0);
    });
    m["plugin:fs|mkdir"] = on_path(LastPart::AsNamed, [](const PagePath& p, const Json& args) -> Result<Json> {
      int e = 0;
      if (flag_arg(args, "recursive")) {
        e = make_folders(p.real);
      } else {
        // The plain form needs an existing parent and fails when the name is taken, whereas
        // make_folders accepts a folder that is already there.
        platform::UniqueFd dir(platform::open_no_links(p.real.parent_path(), O_PATH | O_DIRECTORY));
        if (dir.fd < 0 || ::mkdirat(dir.fd, p.real.filename().c_str(), 0777) != 0) e = errno;
      }
      if (e) return fail("failed to create directory " + p.named.string() + ": " + platform::os_error_text(e));
      return Json();
    });
    m["plugin:fs|read_dir"] = on_path(LastPart::Follow, [](const PagePath& p, const Json&) -> Result<Json> {
      auto failed = [&] { return fail("failed to read directory " + p.named.string() + ": " + errno_text()); };
      int fd = platform::open_no_links(p.real, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return failed();
      // On success the listing owns `fd`, and closedir releases it; `fd` may still be used for
      // fstatat until then. Only when fdopendir fails must it be closed here.
      DIR* listing = ::fdopendir(fd);
      if (!listing) {
        // The message is built before the close, which could overwrite errno.
        Result<Json> r = failed();
        ::close(fd);
        return r;
      }
      Json out = Json::array();
      while (dirent* e = ::readdir(listing)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are followed, so a link to a folder is listed as a folder. If the lookup fails, as
        // for a dangling link, the entry still appears, with both flags false.
        const bool known = ::fstatat(fd, e->d_name, &st, 0) == 0;
        out.push_back(
            {{"name", name}, {"isDirectory", known && S_ISDIR(st.st_mode)}, {"isFile", known && S_ISREG(st.st_mode)}});
      }
      ::closedir(listing);
      return out;
    });
    m["plugin:fs|read_text_file"] = on_path(LastPart::Follow, [](const PagePath& p, const Json&) -> Result<Json> {
      auto bytes = platform::read_file_no_links(p.real);
      if (!bytes) return fail("failed to open file at path: " + p.named.string() + " with error: " + bytes.error());
      return Json(std::move(*bytes));
    });
    m["plugin:fs|read_file"] = on_path(LastPart::Follow, [](const PagePath& p, const Json&) -> Result<Json> {
      auto bytes = platform::read_file_no_links(p.real);
      if (!bytes) return fail("failed to open file at path: " + p.named.string() + " with error: " + bytes.error());
      Json out = Json::array();
      // Reading the bytes as unsigned char gives numbers from 0 to 255; with a signed char 0xFF
      // would come out as -1.
      for (unsigned char c : *bytes) out.push_back(c);
      return out;
    });
    m["plugin:fs|write_text_file"] =
        on_path(LastPart::Written, [](const PagePath& p, const Json& args) -> Result<Json> {
          auto data = string_arg(args, "data");
          if (!data) return fail(data.error());
          return write_bytes(p, *data, flag_arg(args, "append"));
        });
    // `args` is known to be an object here, because on_path has already read "path" from it.
    m["plugin:fs|write_file"] = on_path(LastPart::Written, [](const PagePath& p, const Json& args) -> Result<Json> {
      // Large data (a downloaded chunk) comes as base64 text: a list of numbers is four times its size.
      if (args.contains("data") && args["data"].is_string()) {
        auto bytes = platform::decode_base64(args["data"].get<std::string>());
        if (!bytes) return fail("invalid args `data`: expected bytes");
        return write_bytes(p, *bytes, flag_arg(args, "append"));
      }
      if (!args.contains("data") || !args["data"].is_array()) return fail("invalid args `data`: expected bytes");
      std::string bytes;
      for (const Json& b : args["data"]) {
        // The type test turns down -1 and 1.5, the bound turns down 256. One bad element fails the
        // command before anything is written.
        if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return fail("invalid args `data`: expected bytes");
        bytes.push_back(char(b.get<uint64_t>()));
      }
      return write_bytes(p, bytes, flag_arg(args, "append"));
    });
    m["plugin:fs|remove"] = on_path(LastPart::AsNamed, [](const PagePath& p, const Json& args) -> Result<Json> {
      const int e = platform::remove_no_links(p.real, flag_arg(args, "recursive"));
      if (e == ENOENT) return fail("failed to remove " + p.named.string() + ": no such file or directory");
      if (e) return fail("failed to remove " + p.named.string() + ": " + platform::os_error_text(e));
      return Json();
    });
    // Takes two paths and so cannot use on_path; each is checked on its own. AsNamed on both sides
    // means a link is moved or replaced itself, not the file it points to.
    m["plugin:fs|rename"] = [](const Json& args, Scopes s) -> Result<Json> {
      auto from = page_path(args, "oldPath", s, LastPart::AsNamed);
      if (!from) return fail(from.error());
      auto to = page_path(args, "newPath", s, LastPart::AsNamed);
      if (!to) return fail(to.error());
      platform::UniqueFd from_dir(platform::open_no_links(from->real.parent_path(), O_PATH | O_DIRECTORY));
      platform::UniqueFd to_dir(platform::open_no_links(to->real.parent_path(), O_PATH | O_DIRECTORY));
      // The names are taken relative to the two opened parent folders. As renameat works, an
      // existing file at the new path is replaced, and a move to another file system fails.
      if (from_dir.fd < 0 || to_dir.fd < 0 ||
          ::renameat(from_dir.fd, from->real.filename().c_str(), to_dir.fd, to->real.filename().c_str()) != 0)
        return fail("failed to rename " + from->named.string() + ": " + errno_text());
      return Json();
    };
    m["plugin:fs|stat"] = on_path(LastPart::Follow, [](const PagePath& p, const Json&) -> Result<Json> {
      platform::UniqueFd fd(platform::open_no_links(p.real, O_PATH));
      struct stat st {};
      if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return fail("failed to get metadata of " + p.named.string());
      const bool file = S_ISREG(st.st_mode);
      // Milliseconds since the epoch, with the rest cut off: 12 s and 345678901 ns give 12345.
      const Json mtime = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      // The size is that of a regular file; for a folder or anything else 0 is answered.
      return Json{{"isFile", file},
                  {"isDirectory", S_ISDIR(st.st_mode)},
                  {"size", file ? uint64_t(st.st_size) : 0},
                  {"mtime", mtime}};
    });

    // ---- store: every change is on disk (0600, temporary file and rename) before the reply.
    auto store = [](std::function<Result<Json>(const platform::SettingsFile&, const Json&)> body) {
      // Wraps a store body so that the file is looked up again on each call. The scopes go unused,
      // because store_file itself confines the path to the data folder.
      return [body](const Json& args, Scopes) -> Result<Json> {
        auto file = store_file(args);
        if (!file) return fail(file.error());
        return body(*file, args);
      };
    };
    m["plugin:store|get"] = store([](const platform::SettingsFile& f, const Json& args) -> Result<Json> {
      auto key = string_arg(args, "key");
      if (!key) return fail(key.error());
      return f.get(*key);
    });
    m["plugin:store|set"] = store([](const platform::SettingsFile& f, const Json& args) -> Result<Json> {
      auto key = string_arg(args, "key");
      if (!key) return fail(key.error());
      // A missing `value` is stored as null.
      Json value = args.contains("value") ? args["value"] : Json();
      if (!args.contains("expected")) {
        if (auto r = f.set(*key, std::move(value)); !r) return fail(r.error());
        return Json();
      }
      // The page's read-modify-write of one key: written only while the key
      // still holds what the page read (null: absent), so a change quorle-cli
      // made in between is not reverted; false tells the page to read again.
      bool changed = false;
      // The comparison runs inside the update, on the document that is about to be changed. If the
      // page read 1 and the key now holds 2, the callback fails, nothing is assigned, and the page
      // gets false.
      auto e = f.update([&](Json& doc) -> Result<void> {
        // Unlike the reading commands, this one does not take a document of another type for an
        // empty one.
        if (!doc.is_object()) return fail(f.path().string() + " does not hold a JSON object");
        auto it = doc.find(*key);
        // An absent key compares as null, so an `expected` of null matches both an absent key and
        // one that holds null.
        changed = (it == doc.end() ? Json() : *it) != args["expected"];
        if (changed) return fail("changed");
        doc[*key] = std::move(value);
        return {};
      });
      // Tested before `e`: a mismatch makes the callback fail, and it must reach the page as false
      // and not as an error.
      if (changed) return Json(false);
      if (e) return fail(f.describe(*e));
      return Json(true);
    });
    // Answers whether the key was there; for an absent key remove is not called.
    m["plugin:store|delete"] = store([](const platform::SettingsFile& f, const Json& args) -> Result<Json> {
      auto key = string_arg(args, "key");
      if (!key) return fail(key.error());
      auto doc = store_doc(f);
      if (!doc) return fail(doc.error());
      bool had = doc->contains(*key);
      if (had)
        if (auto r = f.remove(*key); !r) return fail(r.error());
      return Json(had);
    });
    m["plugin:store|has"] = store([](const platform::SettingsFile& f, const Json& args) -> Result<Json> {
      auto key = string_arg(args, "key");
      if (!key) return fail(key.error());
      auto doc = store_doc(f);
      if (!doc) return fail(doc.error());
      // A key that holds null counts as present.
      return Json(doc->contains(*key));
    });
    m["plugin:store|keys"] = store([](const platform::SettingsFile& f, const Json&) -> Result<Json> {
      auto doc = store_doc(f);
      if (!doc) return fail(doc.error());
      Json out = Json::array();
      for (auto it = doc->begin(); it != doc->end(); ++it) out.push_back(it.key());
      return out;
    });
    m["plugin:store|entries"] = store([](const platform::SettingsFile& f, const Json&) -> Result<Json> {
      auto doc = store_doc(f);
      if (!doc) return fail(doc.error());
      Json out = Json::array();
      // A list of pairs in the document's order: {"a": 1} gives [["a", 1]].
      for (auto it = doc->begin(); it != doc->end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
      return out;
    });
    m["plugin:store|clear"] = store([](const platform::SettingsFile& f, const Json&) -> Result<Json> {
      if (auto e = f.write(Json::object())) return fail(f.describe(*e));
      return Json();
    });
    // No change is left pending, so there is nothing to write. The path is still checked, and a
    // bad one still fails.
    m["plugin:store|save"] = store([](const platform::SettingsFile&, const Json&) -> Result<Json> { return Json(); });
    return m;
  }();
  return bodies;
}

#ifdef QUORLE_DIALOG_TEST_ANSWERS
// Test builds: a driver cannot reach native dialogs, so their answers may come
// from the JSON list in the file QUORLE_TEST_DIALOG_ANSWERS names, first one first.
std::optional<Json> next_test_answer() {
  const char* file = std::getenv("QUORLE_TEST_DIALOG_ANSWERS");
  if (!file || !*file) return std::nullopt;
  auto text = platform::read_whole_file(file);
  if (!text) return std::nullopt;
  auto list = json::parse(*text);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  // The first answer is used up and the shortened list written back, so the next dialog gets the
  // next one: [true, "/a"] answers true and leaves ["/a"]. An absent, unreadable or empty list
  // leads to the native dialog.
  Json answer = (*list)[0];
  list->erase(list->begin());
  (void)platform::replace_file(file, json::dump(*list), platform::FileMode::Keep);
  return answer;
}
#else
std::optional<Json> next_test_answer() { return std::nullopt; }
#endif

// Files the user picks may be played and read by the page over the media route.
Json admit_picked(const Json& picked, bool directory) {
  // A chosen folder is not admitted to the route. The picked value is returned unchanged on every
  // path, and null, from a scripted answer, admits nothing.
  if (directory) return picked;
  auto* route = platform::program_media_route();
  if (!route) return picked;
  if (picked.is_string()) route->admit(picked.get<std::string>());
  if (picked.is_array())
    for (const Json& p : picked)
      if (p.is_string()) route->admit(p.get<std::string>());
  return picked;
}

// Answers null, one path or a list of paths. Options of the wrong type are ignored, so a dialog
// still opens.
Result<Json> open_dialog(const std::string& window, const Json& args) {
  const Json options =
      args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : Json::object();
  if (auto answer = next_test_answer()) return admit_picked(*answer, flag_arg(options, "directory"));
  desktop::FileDialog d;
  d.directory = flag_arg(options, "directory");
  d.multiple = flag_arg(options, "multiple");
  if (options.contains("title") && options["title"].is_string()) d.title = options["title"].get<std::string>();
  if (options.contains("defaultPath") && options["defaultPath"].is_string())
    d.start_dir = options["defaultPath"].get<std::string>();
  if (options.contains("filters") && options["filters"].is_array())
    for (const Json& f : options["filters"]) {
      // A filter without a list of extensions is skipped and does not fail the dialog.
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      std::vector<std::string> exts;
      for (const Json& e : f["extensions"])
        if (e.is_string()) exts.push_back(e.get<std::string>());
      d.filters.emplace_back(f.value("name", std::string()), std::move(exts));
    }
  auto chosen = desktop::choose_files(window, d);
  // No result and an empty choice both answer null.
  if (!chosen || chosen->empty()) return Json();
  // `multiple` decides the shape of the answer: with it the page gets a list even for a single
  // file, without it the bare path.
  return admit_picked(d.multiple ? Json(*chosen) : Json((*chosen)[0]), d.directory);
}

Result<Json> confirm_dialog(const std::string& window, const Json& args) {
  // A scripted answer is used before the arguments are looked at; anything but true counts as a
  // refusal.
  if (auto answer = next_test_answer()) return Json(answer->is_boolean() && answer->get<bool>());
  auto message = string_arg(args, "message");
  if (!message) return fail(message.error());
  desktop::ConfirmDialog d;
  d.message = *message;
  // These texts are optional: if one is missing or not a string, the dialog's own default stays.
  auto text = [&](const char* name, std::string& into) {
    if (args.contains(name) && args[name].is_string()) into = args[name].get<std::string>();
  };
  text("title", d.title);
  text("okLabel", d.ok_label);
  text("cancelLabel", d.cancel_label);
  return Json(desktop::confirm(window, d));
}

Result<uint32_t> pixels(const Json& args, const char* name) {
  if (!args.is_object() || !args.contains(name) || !args[name].is_number()) return fail(std::string("invalid args `") + name + "`");
  double v = args[name].get<double>();
  // The range test is negated so that a NaN would fail it too. 0 and 65535 pass, -1 and 65536 do
  // not, and a fraction is cut off: 800.9 gives 800.
  if (!(v >= 0 && v <= 65535)) return fail(std::string("invalid args `") + name + "`");
  return uint32_t(v);
}

}  // namespace

// Does no admission of its own: the caller must already have obtained `scopes` for this command,
// as add_page_plugins does.
Result<Json> call_file_plugin(std::string_view key, const Json& args, std::span<const acl::Scope* const> scopes) {
  const auto& bodies = file_bodies();
  auto it = bodies.find(key);
  if (it == bodies.end()) return fail("Command " + std::string(key) + " not found");
  return it->second(args, scopes);
}

void add_page_plugins(App& app) {
  for (const auto& [key, body] : file_bodies()) {
    app.add_plugin_command(key, [key = key](App& a, const std::string& window, const Json& args) -> Result<Json> {
      // Checked on each call and not at registration, because the answer depends on the calling
      // window. The admission also carries the scopes that the body checks its paths against.
      auto admitted = acl::check(a.generated().acl, key, window, acl::Origin::Local);
      if (!admitted) return fail(admitted.error());
      return call_file_plugin(key, args, admitted->scopes);
    });
  }
  // HTTP: admitted like the others; the request itself runs off the main loop.
  static HttpPlugin http(test_origin_patterns(), token_url_patterns(), user_endpoint_patterns);
  using HttpBody = void (*)(const Json& args, Scopes scopes, Reply reply);
  // The bodies are plain function pointers, which only lambdas without captures convert to; they
  // can still use `http` because it is static. fetch, fetch_read_body and fetch_cancel reply
  // before they return, while fetch_send hands the reply on to the plugin.
  const std::pair<const char*, HttpBody> http_bodies[] = {
      {"plugin:http|fetch", [](const Json& args, Scopes s, Reply r) { r(http.fetch(args, s)); }},
      {"plugin:http|fetch_send", [](const Json& args, Scopes, Reply r) { http.send(args, std::move(r)); }},
      {"plugin:http|fetch_read_body", [](const Json& args, Scopes, Reply r) { r(http.read_body(args)); }},
      {"plugin:http|fetch_cancel", [](const Json& args, Scopes, Reply r) { r(http.cancel(args)); }},
  };
  // captured as copies by name: clang 14 cannot capture a structured binding
  for (const auto& [key, body] : http_bodies)
    app.add_async_plugin_command(
        key, [key = key, body = body](App& a, const std::string& window, const Json& args, Reply reply) {
          auto admitted = acl::check(a.generated().acl, key, window, acl::Origin::Local);
          // A refused call is answered here and does not reach the plugin.
          if (!admitted) return reply(fail(admitted.error()));
          body(args, admitted->scopes, std::move(reply));
        });
  app.add_plugin_command("plugin:dialog|open", [](App&, const std::string& w, const Json& a) { return open_dialog(w, a); });
  app.add_plugin_command("plugin:dialog|confirm",
                         [](App&, const std::string& w, const Json& a) { return confirm_dialog(w, a); });
  app.add_plugin_command("plugin:window|set_size", [](App&, const std::string& w, const Json& args) -> Result<Json> {
    auto width = pixels(args, "width");
    auto height = pixels(args, "height");
    // With both arguments wrong, the error for the width is the one reported.
    if (!width || !height) return fail(width ? height.error() : width.error());
    if (auto r = desktop::resize_window(w, *width, *height); !r) return fail(r.error());
    return Json();
  });
  app.add_plugin_command("plugin:window|set_position",
                         [](App&, const std::string& w, const Json& args) -> Result<Json> {
                           auto x = pixels(args, "x");
                           auto y = pixels(args, "y");
                           if (!x || !y) return fail(x ? y.error() : x.error());
                           if (!desktop::move_window(w, int(*x), int(*y))) return fail("window not found: " + w);
                           return Json();
                         });
  app.add_plugin_command("plugin:window|center", [](App&, const std::string& w, const Json&) -> Result<Json> {
    if (!desktop::center_window(w)) return fail("window not found: " + w);
    return Json();
  });
  app.add_plugin_command("plugin:clipboard-manager|read_text", [](App&, const std::string&, const Json&) -> Result<Json> {
    auto text = desktop::clipboard_text();
    // No text from the clipboard call is an error, so the page can tell it from an empty text.
    if (!text) return fail("clipboard unavailable");
    return Json(*text);
  });
  app.add_plugin_command("plugin:clipboard-manager|write_text",
                         [](App&, const std::string&, const Json& args) -> Result<Json> {
                           auto text = string_arg(args, "text");
                           if (!text) return fail(text.error());
                           if (!desktop::set_clipboard_text(*text)) return fail("clipboard unavailable");
                           return Json();
                         });
}

}  // namespace quorle::app
