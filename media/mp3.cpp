#include "media/mp3.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace quorle::media {

namespace {

constexpr std::size_t kWindow = 16384;

// Layer III bit rates in kbit/s. MPEG-2 and 2.5 (the low sample rates) have
// their own table and half as many samples per frame as MPEG-1.
constexpr int kBitRateV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kBitRateV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

constexpr int kSampleRate[4][4] = {
    {11025, 12000, 8000, 0},   // MPEG 2.5
    {44100, 48000, 32000, 0},  // reserved: read as MPEG 1
    {22050, 24000, 16000, 0},  // MPEG 2
    {44100, 48000, 32000, 0},  // MPEG 1
};

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string sys() { return std::strerror(errno); }

}  // namespace

Result<double> read_mp3_header_info(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, Closer> f(std::fopen(path.c_str(), "rb"));
  if (!f) return fail("Failed to open file: " + sys());
  struct stat st {};
  if (::fstat(fileno(f.get()), &st) != 0) return fail("Failed to get file metadata: " + sys());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  unsigned char head[10];
  if (std::fread(head, 1, 10, f.get()) != 10) {
    return fail(std::string("Failed to read file header: ") +
                (std::ferror(f.get()) ? sys() : "failed to fill whole buffer"));
  }
  std::uint64_t tag = 0;
  if (std::memcmp(head, "ID3", 3) == 0) {
    tag = ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f)) + 10;
  }
  if (std::fseek(f.get(), static_cast<long>(tag), SEEK_SET) != 0) return fail("Failed to seek: " + sys());
  std::vector<unsigned char> buf(kWindow, 0);
  const std::size_t n = std::fread(buf.data(), 1, kWindow, f.get());
  if (n == 0 && std::ferror(f.get())) return fail("Failed to read: " + sys());

  std::uint64_t audio = size > tag ? size - tag : 0;
  const std::uint64_t trailer = size > 128 ? 128 : 0;
  audio = audio > trailer ? audio - trailer : 0;

  struct Header {
    std::uint64_t kbps, rate, samples, frame_len;
  };
  auto header_at = [&](std::size_t i) -> std::optional<Header> {
    if (i + 3 >= n || buf[i] != 0xFF || buf[i + 1] < 0xE0) return std::nullopt;
    const int bitrate_index = buf[i + 2] >> 4;
    const int rate_index = (buf[i + 2] >> 2) & 3;
    if (bitrate_index == 15 || rate_index == 3) return std::nullopt;
    const int version = (buf[i + 1] >> 3) & 3;
    const bool mpeg1 = version == 3 || version == 1;
    const auto kbps = static_cast<std::uint64_t>(mpeg1 ? kBitRateV1[bitrate_index] : kBitRateV2[bitrate_index]);
    const auto rate = static_cast<std::uint64_t>(kSampleRate[version][rate_index]);
    const std::uint64_t samples = mpeg1 ? 1152 : 576;
    const std::uint64_t len = kbps == 0 ? 0 : samples / 8 * kbps * 1000 / rate + ((buf[i + 2] >> 1) & 1);
    return Header{kbps, rate, samples, len};
  };
  auto be32 = [&](std::size_t k) {
    return std::uint64_t{buf[k]} << 24 | std::uint64_t{buf[k + 1]} << 16 | std::uint64_t{buf[k + 2]} << 8 | buf[k + 3];
  };
  // An encoder's Xing (VBR) or Info (CBR) frame carries no audio; when its
  // flags say so, it holds the number of audio frames after it.
  struct InfoFrame {
    std::optional<std::uint64_t> frames;
  };
  auto info_frame_at = [&](std::size_t i) -> std::optional<InfoFrame> {
    for (std::size_t k = i + 4; k + 4 <= n && k < i + 48; ++k) {
      if (std::memcmp(&buf[k], "Xing", 4) != 0 && std::memcmp(&buf[k], "Info", 4) != 0) continue;
      InfoFrame info;
      if (k + 12 <= n && (be32(k + 4) & 1) != 0 && be32(k + 8) != 0) info.frames = be32(k + 8);
      return info;
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i + 3 < n; ++i) {
    auto h = header_at(i);
    if (!h) continue;
    if (h->kbps == 0) return 0.0;  // free format: no fixed frame size to count with
    if (auto info = info_frame_at(i)) {
      if (info->frames) return static_cast<double>(*info->frames * h->samples) / static_cast<double>(h->rate);
      // Without a count, the audio after it sets the bit rate: the info frame
      // may be written at a higher one.
      audio = audio > h->frame_len ? audio - h->frame_len : 0;
      if (auto next = header_at(i + h->frame_len); next && next->kbps != 0 && next->rate == h->rate) h = next;
    }
    // Frames alternate in length by the padding bit, so count bits, not frames.
    return static_cast<double>(audio) * 8.0 / static_cast<double>(h->kbps * 1000);
  }
  return static_cast<double>(audio) / 16000.0;
}

}  // namespace quorle::media
