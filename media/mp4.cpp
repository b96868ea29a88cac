/*
 * Reads track facts (size, time scale, duration, sample count, handler) from an MP4's box
 * structure without decoding any media. The top-level walk seeks from box to box, loads just moov
 * and moof into memory, and hands them to parsers that gather their findings in one Movie.
 * Fragment totals are merged into the tracks after the walk, since they can arrive long after the
 * track itself. The public entry points stack up: file metadata uses the path reader, which opens
 * the file for the walk. A malformed box that gets parsed fails the whole read instead of giving
 * partial tracks.
 */
#include "media/mp4.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "media/text_util.h"

namespace quorle::media {

namespace {

// Boxes we read whole into memory: the movie header and fragment headers.
// Anything larger is not a header a real file would have.
constexpr std::uint64_t kMaxHeaderBox = 512ull << 20;

// A view that owns nothing: it points into the buffer of the box being parsed and is invalid once
// that buffer is refilled. That is why Movie holds copied values and no spans.
struct Span {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
};

struct Box {
  std::string type;
  Span body;
};

// Makes a box type fit for an error message; a byte such as 0xa9 is shown as the four characters
// \xa9.
std::string printable(const unsigned char* t) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    if (t[i] >= 0x20 && t[i] < 0x7f) {
      s.push_back(static_cast<char>(t[i]));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", t[i]);
      s += buf;
    }
  }
  return s;
}

bool is_type_text(const unsigned char* t) {
  for (int i = 0; i < 4; ++i) {
    if (t[i] < 0x20 || t[i] >= 0x7f) return false;
  }
  return true;
}

// Big-endian, as MP4 stores its numbers. `n` may be at most 8, or the leading bytes are shifted
// out.
std::uint64_t be(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Reads fixed fields of one box body; a short body is an error naming the box.
struct Fields {
  Span s;
  std::size_t pos = 0;
  const char* box;
  // Once false it stays false and later reads give 0, so a parser can read a run of fields and
  // call check() once, before it uses them.
  bool ok = true;
  std::uint64_t take(int n) {
    // `pos` never passes `s.n`, so the subtraction cannot wrap.
    if (!ok || s.n - pos < static_cast<std::size_t>(n)) {
      ok = false;
      return 0;
    }
    auto v = be(s.p + pos, n);
    pos += static_cast<std::size_t>(n);
    return v;
  }
  void skip(std::size_t n) {
    if (!ok || s.n - pos < n) {
      ok = false;
      return;
    }
    pos += n;
  }
  Result<void> check() const {
    if (ok) return {};
    return fail(std::string("MP4 box '") + box + "' is too short");
  }
};

// The child boxes of `parent`, each checked to lie inside it.
Result<std::vector<Box>> children(Span parent, const std::string& parent_type) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at < parent.n) {
    if (parent.n - at < 8) return fail("MP4 box '" + parent_type + "' ends inside a child box header");
    const unsigned char* h = parent.p + at;
    std::uint64_t size = be(h, 4);
    std::size_t header = 8;
    // The size field counts the header too. 1 means a 64-bit size follows the type, and 0 means
    // the box runs to the end of its parent.
    if (size == 1) {
      if (parent.n - at < 16) return fail("MP4 box '" + parent_type + "' ends inside a child box header");
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = parent.n - at;
    }
    // The lower bound also guarantees progress: every accepted child moves `at` on by at least 8
    // bytes. Comparing with the bytes left avoids an overflow that at + size could cause.
    if (size < header || size > parent.n - at) {
      return fail("MP4 box '" + printable(h + 4) + "' (size " + std::to_string(size) +
                  ") does not fit in its parent '" + parent_type + "'");
    }
    out.push_back(
        {std::string(reinterpret_cast<const char*>(h + 4), 4), {h + header, static_cast<std::size_t>(size) - header}});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

// Gives the first match, so later duplicates are ignored. The pointer is into `boxes` and lives
// only as long as that vector.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// Sums over all fragments of one track, with the duration in ticks of that track's time scale.
struct FragmentTotals {
  std::uint64_t samples = 0;
  std::uint64_t duration = 0;
  bool any = false;
};

struct Movie {
  std::vector<Mp4Track> tracks;
  std::map<std::uint32_t, std::uint32_t> trex_duration;  // default sample duration per track
  std::map<std::uint32_t, FragmentTotals> fragments;
  bool have_moov = false;
};

Result<void> read_trak(Span body, Movie& m) {
  auto kids = children(body, "trak");
  if (!kids) return fail(kids.error());
  Mp4Track t;
  const Box* tkhd = find(*kids, "tkhd");
  const Box* mdia = find(*kids, "mdia");
  if (!tkhd || !mdia) return fail(std::string("MP4 track without ") + (tkhd ? "mdia" : "tkhd") + " box");
  {
    Fields f{tkhd->body, 0, "tkhd"};
    const auto version = f.take(1);
    f.skip(3);
    // Version 1 stores the creation and modification times, and further on the duration, in 8
    // bytes each instead of 4.
    f.skip(version == 1 ? 16 : 8);
    t.track_id = static_cast<std::uint32_t>(f.take(4));
    f.skip(4);
    f.skip(version == 1 ? 8 : 4);
    f.skip(8 + 2 + 2 + 2 + 2 + 36);
    // Width and height are 16.16 fixed point: 0x07800000 >> 16 is 1920. A track with an avc1 entry
    // has them replaced further down.
    t.width = static_cast<std::uint32_t>(f.take(4) >> 16);
    t.height = static_cast<std::uint32_t>(f.take(4) >> 16);
    if (auto r = f.check(); !r) return r;
  }
  auto mk = children(mdia->body, "mdia");
  if (!mk) return fail(mk.error());
  const Box* mdhd = find(*mk, "mdhd");
  const Box* hdlr = find(*mk, "hdlr");
  if (!mdhd || !hdlr) return fail(std::string("MP4 track without ") + (mdhd ? "hdlr" : "mdhd") + " box");
  {
    Fields f{mdhd->body, 0, "mdhd"};
    const auto version = f.take(1);
    f.skip(3);
    f.skip(version == 1 ? 16 : 8);
    t.timescale = static_cast<std::uint32_t>(f.take(4));
    t.duration = f.take(version == 1 ? 8 : 4);
    if (auto r = f.check(); !r) return r;
    // The time scale is the number of ticks per second and later serves as a divisor, so 0 is
    // refused here.
    if (t.timescale == 0) return fail("MP4 track " + std::to_string(t.track_id) + " has a time scale of 0");
  }
  {
    Fields f{hdlr->body, 0, "hdlr"};
    f.skip(8);
    f.skip(4);
    // Must come before the next line, which reads bytes 8 to 11 through the raw pointer.
    if (auto r = f.check(); !r) return r;
    t.handler.assign(reinterpret_cast<const char*>(hdlr->body.p + 8), 4);
  }
  if (const Box* minf = find(*mk, "minf")) {
    auto ik = children(minf->body, "minf");
    if (!ik) return fail(ik.error());
    if (const Box* stbl = find(*ik, "stbl")) {
      auto sk = children(stbl->body, "stbl");
      if (!sk) return fail(sk.error());
      if (const Box* stsz = find(*sk, "stsz")) {
        Fields f{stsz->body, 0, "stsz"};
        f.skip(8);
        // A fragmented file usually has 0 here; the count from its fragments takes its place after
        // the walk.
        t.sample_count = f.take(4);
        if (auto r = f.check(); !r) return r;
      }
      if (const Box* stsd = find(*sk, "stsd")) {
        if (stsd->body.n < 8) return fail("MP4 box 'stsd' is too short");
        // The entries follow 8 bytes of version, flags and entry count, and are laid out like
        // boxes themselves, so the same walker reads them.
        auto entries = children({stsd->body.p + 8, stsd->body.n - 8}, "stsd");
        if (!entries) return fail(entries.error());
        if (const Box* avc1 = find(*entries, "avc1")) {
          Fields f{avc1->body, 0, "avc1"};
          // Steps over the fields before the coded picture size, which is stored in whole pixels.
          // Other sample formats keep the size from the track header.
          f.skip(24);
          t.width = static_cast<std::uint32_t>(f.take(2));
          t.height = static_cast<std::uint32_t>(f.take(2));
          if (auto r = f.check(); !r) return r;
        }
      }
    }
  }
  m.tracks.push_back(t);
  return {};
}

Result<void> read_moov(Span body, Movie& m) {
  auto kids = children(body, "moov");
  if (!kids) return fail(kids.error());
  m.have_moov = true;
  for (const auto& b : *kids) {
    if (b.type == "trak") {
      if (auto r = read_trak(b.body, m); !r) return r;
    } else if (b.type == "mvex") {
      auto mv = children(b.body, "mvex");
      if (!mv) return fail(mv.error());
      for (const auto& x : *mv) {
        if (x.type != "trex") continue;
        Fields f{x.body, 0, "trex"};
        f.skip(4);
        const auto id = static_cast<std::uint32_t>(f.take(4));
        f.skip(4);
        const auto dur = static_cast<std::uint32_t>(f.take(4));
        if (auto r = f.check(); !r) return r;
        // A repeated track id overwrites the earlier default.
        m.trex_duration[id] = dur;
      }
    }
  }
  return {};
}

Result<void> read_moof(Span body, Movie& m) {
  auto kids = children(body, "moof");
  if (!kids) return fail(kids.error());
  for (const auto& traf : *kids) {
    if (traf.type != "traf") continue;
    auto tk = children(traf.body, "traf");
    if (!tk) return fail(tk.error());
    const Box* tfhd = find(*tk, "tfhd");
    if (!tfhd) return fail("MP4 fragment without tfhd box");
    Fields f{tfhd->body, 0, "tfhd"};
    f.skip(1);
    const auto flags = f.take(3);
    const auto id = static_cast<std::uint32_t>(f.take(4));
    // Optional fields are present only when their flag is set and come in a fixed order, so those
    // before the default duration must be stepped over to reach it.
    if (flags & 0x01) f.skip(8);
    if (flags & 0x02) f.skip(4);
    std::optional<std::uint64_t> default_duration;
    if (flags & 0x08) default_duration = f.take(4);
    if (auto r = f.check(); !r) return r;
    if (!default_duration) {
      auto it = m.trex_duration.find(id);
      // The fragment's own default comes first, then the movie-wide one for the track, then 0.
      default_duration = it == m.trex_duration.end() ? 0 : it->second;
    }
    // Creates the entry on first sight; later fragments of the same track add to it.
    auto& totals = m.fragments[id];
    totals.any = true;
    for (const auto& b : *tk) {
      if (b.type != "trun") continue;
      Fields r{b.body, 0, "trun"};
      r.skip(1);
      const auto tflags = r.take(3);
      const auto count = r.take(4);
      if (tflags & 0x01) r.skip(4);
      if (tflags & 0x04) r.skip(4);
      if (auto c = r.check(); !c) return c;
      totals.samples += count;
      if (!(tflags & 0x100)) {
        // No per-sample durations in this run, so every sample lasts the default: 30 samples of
        // 1001 ticks add 30030.
        totals.duration += count * *default_duration;
        continue;
      }
      // Bytes per sample entry: the 4-byte duration plus 4 for each other field flagged. With
      // flags 0x300 an entry takes 8 bytes, so 100 samples need 800.
      const std::size_t per = 4 + (tflags & 0x200 ? 4 : 0) + (tflags & 0x400 ? 4 : 0) + (tflags & 0x800 ? 4 : 0);
      // Tested before the loop so that a huge count in a short box fails at once instead of
      // spinning through billions of empty reads. Dividing avoids overflow.
      if (count > (b.body.n - r.pos) / per) return fail("MP4 box 'trun' is too short");
      for (std::uint64_t i = 0; i < count; ++i) {
        totals.duration += r.take(4);
        r.skip(per - 4);
      }
    }
  }
  return {};
}

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::uint64_t Mp4Track::duration_us() const {
  if (timescale == 0) return 0;
  // The product with 1000000 can exceed 64 bits, hence the 128-bit step. The result is rounded
  // down: 1001 ticks at 30000 per second give 33366 microseconds.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(duration) * 1000000 / timescale);
}

double Mp4Track::frame_rate() const {
  // The real rate, not a whole number: 30000/1001 must read as 29.97.
  if (duration == 0 || timescale == 0) return 0.0;
  // Average rate over the whole track: 300 samples in 300300 ticks at 30000 per second give 29.97.
  return static_cast<double>(sample_count) * static_cast<double>(timescale) / static_cast<double>(duration);
}

// Reads boxes from offset 0 up to `limit`, which must not exceed the file's real length. The
// caller keeps ownership of `file`; its position is left wherever the last read ended.
Result<std::vector<Mp4Track>> read_mp4_tracks(std::FILE* file, std::uint64_t limit) {
  Movie m;
  std::uint64_t at = 0;
  std::vector<unsigned char> body;
  while (at < limit) {
    unsigned char h[16];
    if (limit - at < 8 || std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(h, 1, 8, file) != 8) {
      return fail("MP4 box header at offset " + std::to_string(at) + " is cut off");
    }
    // Stops early on files of another kind, whose bytes would otherwise be taken for sizes. Only
    // top-level types are tested this way, as nested ones may hold other bytes.
    if (!is_type_text(h + 4)) {
      return fail("not an MP4 file: box type " + printable(h + 4) + " at offset " + std::to_string(at));
    }
    std::uint64_t size = be(h, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (limit - at < 16 || std::fread(h + 8, 1, 8, file) != 8) {
        return fail("MP4 box header at offset " + std::to_string(at) + " is cut off");
      }
      size = be(h + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = limit - at;
    }
    if (size < header || size > limit - at) {
      return fail("MP4 box '" + printable(h + 4) + "' at offset " + std::to_string(at) + " (size " +
                  std::to_string(size) + ") does not fit in the file");
    }
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    if (type == "moov" || type == "moof") {
      if (size - header > kMaxHeaderBox) return fail("MP4 box '" + type + "' is too large");
      body.resize(static_cast<std::size_t>(size - header));
      // No seek is needed: the reads above stopped right after the 8- or 16-byte header, where the
      // body begins.
      if (std::fread(body.data(), 1, body.size(), file) != body.size())
        return fail("MP4 box '" + type + "' is cut off");
      Span s{body.data(), body.size()};
      // Fragment defaults live in moov, which comes before any moof.
      auto r = type == "moov" ? read_moov(s, m) : read_moof(s, m);
      if (!r) return fail(r.error());
    }
    // Boxes of other types, such as the media data, are passed over here without being read.
    at += size;
  }
  if (!m.have_moov) return fail("MP4 moov box not found");
  for (auto& t : m.tracks) {
    auto it = m.fragments.find(t.track_id);
    if (it == m.fragments.end() || !it->second.any) continue;
    // Replaces the count from moov and does not add to it.
    t.sample_count = it->second.samples;
    // A fragmented file's track header usually says 0: the fragments hold the time.
    if (t.duration == 0) t.duration = it->second.duration;
  }
  return m.tracks;
}

// Writes a rate as a fraction. Within 0.01 of a whole number it uses that number, so 25 gives
// "25/1"; otherwise it keeps three decimals, so 29.97003 gives "29970/1000".
std::string format_frame_rate(double v) {
  auto clamp_u32 = [](double x) -> std::uint64_t {
    if (!(x > 0)) return 0;  // also NaN
    // Converting a double too large for the integer type is undefined behavior, so big values stop
    // at the 32-bit maximum.
    return x >= 4294967295.0 ? 4294967295ull : static_cast<std::uint64_t>(x);
  };
  if (!(v > 0)) return "0/1";
  const double w = std::round(v);
  if (std::fabs(w - v) < 0.01) return std::to_string(clamp_u32(w)) + "/1";
  return std::to_string(clamp_u32(std::round(v * 1000))) + "/1000";
}

Result<std::vector<Mp4Track>> read_mp4_file_tracks(const std::filesystem::path& path) {
  // not blocking: a FIFO in the file's place fails its first read instead of waiting for a writer
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("打开视频文件失败: ") + std::strerror(errno));
  std::unique_ptr<std::FILE, Closer> f(::fdopen(fd, "rb"));
  if (!f) {
    // Saved first because close may change errno. Without a stream nothing else owns the
    // descriptor, so it is closed by hand; after a successful fdopen, closing the stream closes it
    // too.
    const int e = errno;
    ::close(fd);
    return fail(std::string("打开视频文件失败: ") + std::strerror(e));
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the size belongs to the very file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(std::string("读取视频文件 metadata 失败: ") + std::strerror(errno));
  // The buffer has to be set before the first read on the stream.
  std::setvbuf(f.get(), nullptr, _IOFBF, 8192);
  return read_mp4_tracks(f.get(), static_cast<std::uint64_t>(st.st_size));
}

Result<VideoMetadata> read_video_metadata(const std::filesystem::path& path) {
  const std::string ext = lower_extension(path);
  if (ext != "mp4" && ext != "mov" && ext != "m4v") return fail("暂不支持的容器格式: " + ext);
  auto tracks = read_mp4_file_tracks(path);
  if (!tracks) return fail(tracks.error());
  for (const auto& t : *tracks) {
    // The first video track in file order decides; later ones are ignored.
    if (t.handler != "vide") continue;
    const std::uint64_t us = t.duration_us();
    // Seconds are joined from a whole part and a fraction in nanoseconds: 90500000 microseconds
    // give 90 + 500000000 / 1e9 = 90.5.
    return VideoMetadata{format_frame_rate(t.frame_rate()),
                         static_cast<double>(us / 1000000) + static_cast<double>(us % 1000000 * 1000) / 1e9, t.width,
                         t.height};
  }
  return fail(kNoVideoTrack);
}

}  // namespace quorle::media
