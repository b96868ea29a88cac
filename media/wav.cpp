/*
 * Reads integer WAV samples into 32-bit integers and writes WAV files from them, with channels
 * interleaved. Opening walks the RIFF chunks to the data, and later reads and seeks work from the
 * recorded data offset and sample position. The writer emits a header with zero sizes, appends
 * encoded samples through a buffer, and fills the sizes in when finalized, so its descriptor must
 * be seekable and the header must land at offset 0. Positions and lengths count single samples
 * over all channels; only the public seek takes frames.
 */
#include "media/wav.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorle::media {

namespace {

// The top byte is widened to unsigned before the shift, because a byte of 0x80 or more shifted by
// 24 would overflow a signed int.
std::uint32_t u32le(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint32_t u32le3(const unsigned char* p) { return p[0] | p[1] << 8 | std::uint32_t(p[2]) << 16; }
std::uint16_t u16le(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Must be called straight after the failing call, before another one changes errno.
std::string system_error() { return std::strerror(errno); }

constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path) {
  WavReader r;
  r.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!r.file_) return fail(system_error());
  std::FILE* f = r.file_.get();
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());

  unsigned char head[12];
  if (std::fread(head, 1, 12, f) != 12) return fail("file too short for a RIFF header");
  if (std::memcmp(head, "RIFF", 4) != 0) return fail("no RIFF tag found");
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

  bool have_fmt = false;
  // The offset is absolute and each turn seeks to it, so it does not matter how much of the
  // previous chunk was read.
  std::uint64_t at = 12;
  for (;;) {
    unsigned char ch[8];
    // Running out of chunks ends the walk here, and the message depends on whether a format was
    // seen.
    if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) {
      return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
    }
    const std::uint32_t size = u32le(ch + 4);
    at += 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) return fail("fmt chunk too short");
      // Zeroed, and filled with at most 40 bytes, so the basic 16-byte form and longer ones share
      // the same parsing.
      unsigned char fmt[40] = {};
      const std::size_t want = size < 40 ? size : 40;
      if (std::fread(fmt, 1, want, f) != want) return fail("fmt chunk truncated");
      std::uint16_t tag = u16le(fmt);
      r.spec_.channels = u16le(fmt + 2);
      r.spec_.sample_rate = u32le(fmt + 4);
      const std::uint16_t block_align = u16le(fmt + 12);
      r.spec_.bits_per_sample = u16le(fmt + 14);
      // The extensible form keeps the real sample type in its sub-format field, so the tag is
      // replaced before it is judged.
      if (tag == kExtensible) {
        if (size < 40) return fail("extensible fmt chunk too short");
        tag = u16le(fmt + 24);  // first two bytes of the sub-format GUID
      }
      if (tag == kPcm) {
        r.spec_.format = SampleFormat::Int;
      } else if (tag == kFloat) {
        r.spec_.format = SampleFormat::Float;
      } else {
        return fail("unsupported format tag " + std::to_string(tag));
      }
      // A header that would make every later division meaningless.
      if (r.spec_.channels == 0) return fail("invalid number of channels: 0");
      if (r.spec_.sample_rate == 0) return fail("invalid sample rate: 0");
      const auto bits = r.spec_.bits_per_sample;
      const bool int_ok = r.spec_.format == SampleFormat::Int && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
      const bool float_ok = r.spec_.format == SampleFormat::Float && bits == 32;
      if (!int_ok && !float_ok) return fail("unsupported bits per sample: " + std::to_string(bits));
      // Offsets are later computed from channels and bits alone, so a header that disagrees is
      // refused: 2 channels of 16 bits must state 4.
      if (block_align != r.spec_.channels * (bits / 8)) return fail("invalid block align");
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // The sample count below divides by the sample width, which is known only after the format
      // chunk.
      if (!have_fmt) return fail("data chunk before fmt chunk");
      // Streamed files may claim more than they hold; count what is there.
      std::uint64_t bytes = size;
      if (at + bytes > file_size) bytes = file_size > at ? file_size - at : 0;
      r.data_offset_ = at;
      // A chunk claiming 5000 bytes with only 1001 present counts as 1001, which at 16 bits makes
      // 500 samples; the odd byte is dropped.
      r.len_ = static_cast<std::uint32_t>(bytes / (r.spec_.bits_per_sample / 8));
      if (std::fseek(f, static_cast<long>(at), SEEK_SET) != 0) return fail(system_error());
      return r;
    }
    at += size + (size & 1);  // chunks are padded to even sizes
  }
}

Result<void> WavReader::seek(std::uint32_t frame) {
  // Widened before multiplying, so a large frame number cannot wrap past the check. Seeking
  // exactly to the end is allowed, and the next block read then returns 0.
  const std::uint64_t sample = std::uint64_t(frame) * spec_.channels;
  if (sample > len_) return fail("seek past the end of the data");
  return seek_sample(sample);
}

Result<void> WavReader::seek_sample(std::uint64_t sample) {
  const std::uint64_t off = data_offset_ + sample * (spec_.bits_per_sample / 8);
  if (std::fseek(file_.get(), static_cast<long>(off), SEEK_SET) != 0) return fail(system_error());
  // Updated only after the file has moved, so the position and the stream stay in step.
  pos_ = static_cast<std::uint32_t>(sample);
  return {};
}

// The end of the data is an error here, whereas the block read reports it as a count of 0.
Result<std::int32_t> WavReader::read_sample() {
  std::int32_t v = 0;
  auto n = read_samples({&v, 1});
  if (!n) return fail(n.error());
  if (*n == 0) return fail("no more samples");
  return v;
}

// May return fewer samples than `out` holds, because the count is limited to what remains. Float
// files can be opened but are refused here.
Result<std::size_t> WavReader::read_samples(std::span<std::int32_t> out) {
  if (spec_.format == SampleFormat::Float) return fail("float samples cannot be read as integers");
  const std::size_t count = std::min<std::size_t>(out.size(), remaining());
  if (count == 0) return std::size_t{0};
  const std::size_t width = spec_.bits_per_sample / 8;
  bytes_.resize(count * width);
  if (std::fread(bytes_.data(), 1, bytes_.size(), file_.get()) != bytes_.size()) {
    // Stay on a sample boundary so a later read or seek still makes sense.
    (void)seek_sample(pos_);
    return fail("failed to read enough bytes");
  }
  pos_ += static_cast<std::uint32_t>(count);
  const unsigned char* b = bytes_.data();
  // One loop per width: the switch stays out of the per-sample path.
  switch (width) {
    case 1:
      // 8-bit WAV samples are unsigned with silence at 128, so byte 128 becomes 0 and byte 0
      // becomes -128.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>(b[i]) - 128;
      break;
    case 2:
      // The cast through a signed 16-bit type restores the sign: 0xFFFF becomes -1.
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>(u16le(b + 2 * i));
      break;
    case 3:
      // Shifting left by 8 puts bit 23 in the sign position, and the signed shift back copies it
      // down: 0xFFFFFF becomes 0xFFFFFF00, then -1.
      for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<std::int32_t>(u32le3(b + 3 * i) << 8) >> 8;  // sign-extend 24 bits
      break;
    default:
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int32_t>(u32le(b + 4 * i));
  }
  return count;
}

Result<WavWriter> WavWriter::create(int fd, const WavSpec& spec) {
  WavWriter w(fd, spec);
  const auto bits = spec.bits_per_sample;
  const bool int_ok = spec.format == SampleFormat::Int && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool float_ok = spec.format == SampleFormat::Float && bits == 32;
  if (!int_ok && !float_ok) return fail("unsupported bits per sample: " + std::to_string(bits));
  if (spec.channels == 0 || spec.sample_rate == 0) return fail("invalid wav spec");
  // Plain PCM headers where every reader understands them; the extensible form
  // for the rest, as the format asks.
  const bool plain = spec.format == SampleFormat::Int && bits <= 16 && spec.channels <= 2;
  const std::uint16_t block = static_cast<std::uint16_t>(spec.channels * (bits / 8));
  std::string& h = w.buffer_;
  h += "RIFF";
  // A placeholder, like the data size below; the totals are known only at the end.
  put_u32(h, 0);
  h += "WAVE";
  h += "fmt ";
  put_u32(h, plain ? 16 : 40);
  put_u16(h, plain ? kPcm : kExtensible);
  put_u16(h, spec.channels);
  put_u32(h, spec.sample_rate);
  put_u32(h, spec.sample_rate * block);
  put_u16(h, block);
  put_u16(h, bits);
  if (!plain) {
    // The extension's length in bytes: 2 for the valid bits, 4 for the speaker mask and 16 for the
    // sub-format.
    put_u16(h, 22);
    put_u16(h, bits);
    put_u32(h, spec.channels == 1 ? 0x4 : spec.channels == 2 ? 0x3 : 0);  // speaker mask
    put_u16(h, spec.format == SampleFormat::Float ? kFloat : kPcm);
    // The explicit length is needed because the bytes contain zeros, at which a plain C string
    // would end.
    h += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  h += "data";
  put_u32(h, 0);
  // The header is 44 bytes in the plain form and 68 in the extensible one. The data size is its
  // last field, so finalizing finds it at this size minus 4.
  w.header_size_ = static_cast<std::uint32_t>(h.size());
  if (auto r = w.flush(); !r) return fail(r.error());
  return w;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(o.fd_),
      spec_(o.spec_),
      header_size_(o.header_size_),
      data_bytes_(o.data_bytes_),
      buffer_(std::move(o.buffer_)) {
  // Gives up the descriptor, so the moved-from writer's destructor does not finalize and close it.
  o.fd_ = -1;
}

WavWriter::~WavWriter() {
  // An error is lost here; a caller that needs to know whether the file is complete must finalize
  // it explicitly.
  if (fd_ >= 0) (void)finalize();
}

Result<void> WavWriter::flush() {
  std::size_t done = 0;
  // write may accept only part of the buffer, so the loop continues from what was taken and
  // retries when a signal interrupts it.
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error());
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

Result<void> WavWriter::write_sample(std::int32_t v) { return write_samples({&v, 1}); }

Result<void> WavWriter::write_samples(std::span<const std::int32_t> samples) {
  const std::size_t n = spec_.bits_per_sample / 8;
  // The format stores sizes in 32 bits. Checking the whole batch first means a refused one adds
  // nothing to the file.
  if (data_bytes_ + samples.size() * n > 0xFFFFFFFFull - header_size_) return fail("wav file would exceed 4 GiB");
  constexpr std::size_t kFlushAt = 1 << 16;
  for (std::size_t done = 0; done < samples.size();) {
    // Encode a block straight into the buffer, then flush once it is full.
    const std::size_t take = std::min(samples.size() - done, kFlushAt / n);
    const std::size_t at = buffer_.size();
    buffer_.resize(at + take * n);
    // Taken after the resize, which may move the buffer.
    auto* out = reinterpret_cast<unsigned char*>(buffer_.data() + at);
    const std::int32_t* in = samples.data() + done;
    if (n == 1) {
      // The reverse of the reader's offset: 0 is stored as 128.
      for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<std::uint8_t>(in[i] + 128);
    } else {
      // Stores the low n bytes, lowest first, without clamping: at 16 bits, -2 is 0xFFFFFFFE and
      // becomes FE FF.
      for (std::size_t i = 0; i < take; ++i)
        for (std::size_t k = 0; k < n; ++k) out[i * n + k] = (static_cast<std::uint32_t>(in[i]) >> (8 * k)) & 0xff;
    }
    data_bytes_ += take * n;
    done += take;
    if (buffer_.size() >= kFlushAt)
      if (auto r = flush(); !r) return r;
  }
  return {};
}

Result<void> WavWriter::finalize() {
  if (fd_ < 0) return fail("wav file already closed");
  auto r = flush();
  std::string sizes;
  const std::uint32_t data = static_cast<std::uint32_t>(data_bytes_);
  const std::uint32_t pad = data & 1;
  // An odd amount of data gets one zero byte to keep the chunk even. The RIFF size counts that
  // byte but the data size does not: 5 bytes of data are recorded as 5, with 6 in the total.
  if (r && pad) {
    buffer_.push_back('\0');
    r = flush();
  }
  // The RIFF size leaves out the first 8 bytes of the file: a plain header with 1000 data bytes
  // gives 44 - 8 + 1000 = 1036.
  put_u32(sizes, header_size_ - 8 + data + pad);
  std::string data_size;
  put_u32(data_size, data);
  if (r && (::pwrite(fd_, sizes.data(), 4, 4) != 4 || ::pwrite(fd_, data_size.data(), 4, header_size_ - 4) != 4)) {
    r = fail(system_error());
  }
  // Closes even after an earlier failure, so the descriptor is not leaked, and keeps the first
  // error rather than the one from close.
  if (::close(fd_) != 0 && r) r = fail(system_error());
  fd_ = -1;
  return r;
}

}  // namespace quorle::media
