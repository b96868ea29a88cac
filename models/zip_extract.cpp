/*
 * Unpacks a zip archive into a target folder, one staged file per entry. The central directory is
 * first walked by hand to learn which names hold a NUL, then libzip opens the same descriptor and
 * the two views are matched by entry index. The declared sizes are summed against the cap before
 * any entry is written, and each name is then reduced to a relative path and tested for links on
 * disk. Unwanted names are skipped silently, while a read or write failure ends the run and leaves
 * earlier entries in place.
 */
#include "models/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_lines.h"
#include "platform/os_error.h"
#include "platform/stager.h"

namespace quorle::models {

namespace fs = std::filesystem;

namespace {

std::string sys(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

}  // namespace

// Rebuilds the path from its components, with `depth` counting those now in `rel`. "./c/./d/../e"
// gives c/e; "a/../../up" goes 1, 0, -1 and is refused at the second "..", even though a later
// component would bring the depth back up.
std::optional<fs::path> enclosed_zip_name(std::string_view stored_name) {
  const std::string stored(stored_name);
  if (stored.empty() || stored.front() == '/' || stored.front() == '\\') return std::nullopt;
  if (stored.size() >= 2 && stored[1] == ':' && std::isalpha(static_cast<unsigned char>(stored[0])))
    return std::nullopt;
  fs::path rel;
  int depth = 0;
  std::size_t pos = 0;
  // `<=` lets a trailing slash yield one last empty part, which is skipped; substr accepts a
  // position equal to the size.
  while (pos <= stored.size()) {
    std::size_t end = stored.find('/', pos);
    if (end == std::string::npos) end = stored.size();
    std::string part = stored.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return std::nullopt;
      rel = rel.parent_path();
      continue;
    }
    ++depth;
    rel /= part;
  }
  // Names such as "./" or "a/.." cancel out to the target folder itself, which is no entry to
  // write.
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Grows the path one component at a time and looks at each without following it. The last
// component is tested as well, so an entry whose own place is taken by a link also counts;
// `target` itself is not examined.
bool passes_through_link(const fs::path& target, const fs::path& rel) {
  fs::path p = target;
  for (const auto& part : rel) {
    p /= part;
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || st.type() == fs::file_type::not_found) return false;
    if (st.type() == fs::file_type::symlink) return true;
  }
  return false;
}

namespace {

// Reads a little-endian number from the highest byte down: 34 12 (hex) gives 0x12, then 0x1234.
// The caller must have checked that all the bytes lie within `b`.
std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

}  // namespace

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Finds the end record, follows it to the central directory and steps through the entries there.
// Reading with pread leaves the descriptor's offset alone, so libzip can take over the same
// descriptor afterwards.
std::optional<std::vector<bool>> zip_names_with_nul(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto read_at = [&](std::uint64_t off, std::uint64_t n) -> std::optional<std::string> {
    // Written as a subtraction so that a huge offset or length taken from the archive cannot wrap
    // around; it also bounds the allocation below by the file's size.
    if (off > size || n > size - off) return std::nullopt;
    std::string b(n, '\0');
    for (std::size_t done = 0; done < n;) {
      ssize_t r = ::pread(fd, b.data() + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      done += static_cast<std::size_t>(r);
    }
    return b;
  };
  // The end record is the last one of the final 64 KiB + 22 bytes (its comment is at most 64 KiB).
  const std::uint64_t tail_at = size - std::min<std::uint64_t>(size, 22 + 0xFFFF);
  auto tail = read_at(tail_at, size - tail_at);
  if (!tail || tail->size() < 22) return std::nullopt;
  // The search runs backwards from the last place where a whole 22-byte record fits, which is
  // where it sits when the archive has no comment.
  std::size_t at = tail->size() - 22;
  while (tail->compare(at, 4, "PK\5\6") != 0)
    if (at-- == 0) return std::nullopt;
  std::uint64_t entries = le(*tail, at + 10, 2), cd_size = le(*tail, at + 12, 4), cd_at = le(*tail, at + 16, 4);
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_at == 0xFFFFFFFF) {  // a zip64 archive
    // The zip64 locator is the 20 bytes just before the end record; it holds the offset of the
    // zip64 end record, whose 64-bit fields replace the three values read above.
    auto locator = tail_at + at >= 20 ? read_at(tail_at + at - 20, 20) : std::nullopt;
    if (!locator || locator->compare(0, 4, "PK\6\7") != 0) return std::nullopt;
    auto end64 = read_at(le(*locator, 8, 8), 56);
    if (!end64 || end64->compare(0, 4, "PK\6\6") != 0) return std::nullopt;
    entries = le(*end64, 32, 8), cd_size = le(*end64, 40, 8), cd_at = le(*end64, 48, 8);
  }
  auto cd = read_at(cd_at, cd_size);
  if (!cd) return std::nullopt;
  std::vector<bool> out;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // `pos` never passes the end, because it advances only after name, extra field and comment
    // were found to fit; the subtraction therefore cannot wrap. An overstated entry count stops
    // here once fewer than 46 bytes remain.
    if (cd->size() - pos < 46 || cd->compare(pos, 4, "PK\1\2") != 0) return std::nullopt;
    const std::size_t name = le(*cd, pos + 28, 2), rest = le(*cd, pos + 30, 2) + le(*cd, pos + 32, 2);
    if (cd->size() - pos - 46 < name + rest) return std::nullopt;
    out.push_back(std::string_view(*cd).substr(pos + 46, name).find('\0') != std::string_view::npos);
    pos += 46 + name + rest;
  }
  return out;
}

namespace {

struct ZipCloser {
  // Discarding closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_text(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

}  // namespace

Result<void> extract_coreml_zip_archive(const fs::path& zip_path, const fs::path& target, std::uint64_t size_cap) {
  platform::print_line("Extracting CoreML zip: " + zip_path.string() + " to " + target.string());
  std::error_code ec;
  if (!fs::exists(zip_path, ec)) return fail("CoreML zip file does not exist: " + zip_path.string());
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) return fail("Failed to create extract directory: " + sys(ec));
  }
  int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open zip file: " + platform::os_error_text(errno));
  // Must come before zip_fdopen, which takes the descriptor over when it succeeds; after a failure
  // it is still ours to close.
  const auto nul_names = zip_names_with_nul(fd);
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!archive) {
    ::close(fd);
    return fail("Failed to read zip archive: " + zip_code_text(zerr));
  }
  zip_t* z = archive.get();
  const zip_int64_t count = zip_get_num_entries(z, 0);
  // Equal counts keep the index into `nul_names` below within range and on the same entry as
  // libzip's.
  if (!nul_names || nul_names->size() != static_cast<std::uint64_t>(count))
    return fail("Failed to read zip archive: the central directory cannot be read");

  // An archive that would unpack beyond the cap is refused before anything is written.
  std::uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      declared += st.size;
  }
  if (declared > size_cap)
    return fail("Zip archive too large: " + std::to_string(declared) + " bytes uncompressed, the limit is " +
                std::to_string(size_cap));

  std::vector<char> block(65536);
  std::uint64_t written_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(z, idx, ZIP_FL_ENC_GUESS);
    if (!raw) return fail("Failed to access zip entry " + std::to_string(i) + ": " + zip_text(z));
    const std::string stored = raw;
    if ((*nul_names)[idx]) continue;  // its name would arrive cut short
    auto rel = enclosed_zip_name(stored);
    if (!rel || passes_through_link(target, *rel)) continue;
    const fs::path dest = target / *rel;
    // The trailing slash is gone from `rel`, so the folder test uses the stored name. It cannot be
    // empty here, since an empty name was passed over above.
    if (stored.back() == '/') {
      fs::create_directories(dest, ec);
      if (ec) return fail("Failed to create directory: " + sys(ec));
      continue;
    }
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(z, idx, 0));
    if (!entry) return fail("Failed to access zip entry " + std::to_string(i) + ": " + zip_text(z));
    // An archive may list a file without any entry for its folder.
    if (dest.has_parent_path() && !fs::exists(dest.parent_path(), ec)) {
      fs::create_directories(dest.parent_path(), ec);
      if (ec) return fail("Failed to create parent directory: " + sys(ec));
    }
    // Staged and committed whole: a link or another user's file planted at the
    // output path (the model folder may be shared) is replaced, never written through.
    auto staged = platform::Stager::create(dest);
    if (!staged) return fail("Failed to create output file: " + staged.error());
    const int ofd = staged->fd();
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), block.data(), block.size());
      // libzip also reports a CRC mismatch here, at the end of the data. Returning before the
      // commit keeps the damaged content from reaching the output path.
      if (n < 0) {
        return fail(std::string("Failed to read zip entry: ") + zip_error_strerror(zip_file_get_error(entry.get())));
      }
      if (n == 0) break;
      written_total += static_cast<std::uint64_t>(n);
      // Counts the bytes really unpacked, over all entries and before the block is written, since
      // a declared size may be absent or too small.
      if (written_total > size_cap) {
        return fail("Zip archive too large: more than " + std::to_string(size_cap) + " bytes uncompressed");
      }
      std::size_t done = 0;
      // write may take only part of the block, so the rest is offered again.
      while (done < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(ofd, block.data() + done, static_cast<std::size_t>(n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail("Failed to write file: " + platform::os_error_text(errno));
        done += static_cast<std::size_t>(w);
      }
    }
    // The data is flushed before the commit, so a late write error still stops the file from being
    // put in place.
    if (::fsync(ofd) != 0) return fail("Failed to write file: " + platform::os_error_text(errno));
    if (auto r = staged->commit(platform::FileMode::Document); !r) return fail("Failed to write file: " + r.error());
  }
  platform::print_line("CoreML extraction completed successfully");
  return {};
}

}  // namespace quorle::models
