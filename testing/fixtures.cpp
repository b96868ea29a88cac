/*
 * Gives tests a folder of their own, files, scripts and sounds to put in it, and changes to the
 * environment that undo themselves. The objects do their work in the constructor and take it back
 * in the destructor, so they should end in the reverse order of their making. The helpers mostly
 * report failure by throwing, which ends a test at the step that went wrong.
 */
#include "testing/fixtures.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "platform/process.h"

namespace quorle::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the real name over the six X in place, so the string must be writable and path_
  // is taken from it afterwards.
  std::string pattern = (fs::temp_directory_path() / "quorle-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the write permission, without which the entries cannot be removed.
  // Errors go into ec because a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::run_process(program, args);
  if (!r) throw std::runtime_error(program + " did not start: " + r.error());
  if (!r->success()) throw std::runtime_error(program + " failed: " + r->err);
  return r->out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty string and no exception.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_wav_16k(const fs::path& path, const std::vector<std::int16_t>& samples) {
  auto le32 = [](std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](std::string& o, std::uint16_t v) {
    o.push_back(static_cast<char>(v & 0xff));
    o.push_back(static_cast<char>(v >> 8));
  };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The header is 44 bytes and this size leaves out the first 8: one second of sound is 32,000
  // bytes of data, so 32,036 is written here.
  le32(out, 36 + bytes);
  out += "WAVEfmt ";
  le32(out, 16);
  // From here: PCM, one channel, 16,000 samples a second, 32,000 bytes a second, 2 bytes a sample
  // and 16 bits.
  le16(out, 1);
  le16(out, 1);
  le32(out, 16000);
  le32(out, 32000);
  le16(out, 2);
  le16(out, 16);
  out += "data";
  le32(out, bytes);
  for (std::int16_t v : samples) le16(out, static_cast<std::uint16_t>(v));
  write_file(path, out);
}

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

void take_private_temp_name(const fs::path& tmp, unsigned owner, bool as_link) {
  const fs::path taken = tmp / ("quorle-" + std::to_string(::getuid())), theirs = tmp / "theirs";
  fs::create_directories(theirs);
  if (as_link)
    fs::create_directory_symlink(theirs, taken);
  else
    fs::create_directory(taken);
  // lchown changes a link itself, where chown would follow it to the folder behind.
  if (::lchown(theirs.c_str(), owner, owner) != 0 || ::lchown(taken.c_str(), owner, owner) != 0)
    throw std::runtime_error("cannot give " + taken.string() + " to user " + std::to_string(owner));
}

TempNameTaken::TempNameTaken(const fs::path& folder, unsigned owner, bool as_link) : folder_(folder) {
  fs::create_directories(folder);
  // The name is taken before TMPDIR points here, so code that looks there finds it occupied from
  // the start.
  take_private_temp_name(folder, owner, as_link);
  tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", folder.string());
  runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", nullptr);
}

ScopedEnv::ScopedEnv(std::string name, const std::string* value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    // Tells a variable that was unset from one that was empty, so that the destructor can restore
    // either.
    had_ = true;
    old_ = v;
  }
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The map sorts by relative path, so two snapshots compare equal whatever order the folder is read
// in.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(e.path(), folder).string();
    std::string& seen = out[name];
    // These tests follow links: a link to a file shows the file's bytes, and a link to a folder
    // shows as a folder but is not entered.
    if (!e.is_regular_file()) {
      seen = e.is_directory() ? "<folder>" : "<other>";
      continue;
    }
    // Large files by size and hash, so that a failed comparison prints something readable.
    seen = read_file(e.path());
    // std::hash need only agree within one run, so compare such entries with each other and not
    // with a stored text.
    if (seen.size() > 4096) seen = fmt::format("<{} bytes, hash {:016x}>", seen.size(), std::hash<std::string>{}(seen));
  }
  return out;
}

}  // namespace quorle::testing
