#include "media/wav_chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "media/text_util.h"
#include "media/wav.h"
#include "platform/temp_files.h"

namespace quorle::media {

namespace {

constexpr std::uint32_t kOutRate = 16000;

// Sample positions: truncated toward zero, negatives become 0.
std::uint64_t position(double v) {
  if (!(v > 0)) return 0;
  return v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

}  // namespace

Result<std::vector<ChunkFile>> split_wav_segments(const std::filesystem::path& input,
                                                  const std::vector<std::pair<double, double>>& spans) {
  std::vector<ChunkFile> out;
  if (spans.empty()) return out;
  auto dir = platform::private_temp_dir();
  if (!dir) return fail("创建输出文件失败: " + dir.error());
  // Time, process id and a counter: two calls never share a name.
  const std::string stamp = platform::unique_stamp();

  for (std::size_t i = 0; i < spans.size(); ++i) {
    const double s = spans[i].first, e = spans[i].second;
    const auto chunk = *dir / ("quorle_vad_segment_" + stamp + "_" + std::to_string(i) + ".wav");
    const double d = e - s;

    auto reader = WavReader::open(input);
    if (!reader) return fail("打开输入文件失败: " + reader.error());
    const WavSpec in = reader->spec();
    // Float samples cannot travel as integers; refuse rather than write silence.
    if (in.format == SampleFormat::Float) return fail("打开输入文件失败: 32-bit float WAV input is not supported");
    const double R = in.sample_rate, C = in.channels;
    std::uint64_t start_sample = position(s * R * C);
    std::uint64_t end_sample = position((s + d) * R * C);

    auto fd = platform::create_exclusive(chunk);
    if (!fd) return fail("创建输出文件失败: " + fd.error());
    WavSpec out_spec = in;
    out_spec.channels = 1;
    out_spec.sample_rate = kOutRate;
    auto writer = WavWriter::create(*fd, out_spec);
    if (!writer) return fail("创建输出文件失败: " + writer.error());

    const std::uint64_t length = reader->len();
    if (start_sample >= length) {
      (void)writer->finalize();
      return fail("起始时间超出音频长度");
    }
    if (end_sample > length) end_sample = length;
    std::fprintf(stderr, "分割音频: start_time=%ss, duration=%ss, start_sample=%llu, end_sample=%llu\n",
                 fixed2(s).c_str(), fixed2(d).c_str(), static_cast<unsigned long long>(start_sample),
                 static_cast<unsigned long long>(end_sample));

    if (auto r = reader->seek(static_cast<std::uint32_t>(start_sample / in.channels)); !r) {
      return fail("Seek 失败: " + r.error());
    }
    const std::uint64_t frames = end_sample > start_sample ? (end_sample - start_sample) / in.channels : 0;
    const double ratio = static_cast<double>(kOutRate) / R;

    // Reads up to `want` samples into `into` from where it ends; a read error is
    // logged and ends the chunk early, as a short file would.
    auto read_into = [&](std::vector<std::int32_t>& into, std::size_t want) {
      const std::size_t at = into.size();
      into.resize(at + want);
      std::size_t have = 0;
      while (have < want) {
        auto got = reader->read_samples(std::span(into).subspan(at + have));
        if (!got) std::fprintf(stderr, "读取样本错误: %s\n", got.error().c_str());
        if (!got || *got == 0) break;
        have += *got;
      }
      into.resize(at + have);
      return have;
    };
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<std::int32_t> block;
    if (in.channels == 1 && ratio == 1.0) {
      for (std::uint64_t left = frames; left > 0;) {
        block.clear();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        const std::size_t got = read_into(block, want);
        if (auto w = writer->write_samples(block); !w) return fail("写入样本失败: " + w.error());
        if (got < want) break;
        left -= got;
      }
    } else {
      std::vector<std::int32_t> samples;
      read_into(samples, static_cast<std::size_t>(frames * in.channels));
      const std::size_t n = samples.size() / in.channels;
      const auto out_len = static_cast<std::uint64_t>(std::floor(ratio * static_cast<double>(n)));
      for (std::uint64_t j = 0; j < out_len; ++j) {
        const double x = static_cast<double>(j) / ratio;
        const auto k = static_cast<std::size_t>(x);
        if (k >= n) break;
        const std::int64_t a = samples[k * in.channels];
        const std::int64_t b = samples[std::min(k + 1, n - 1) * in.channels];
        double delta = (x - static_cast<double>(k)) * static_cast<double>(b - a);
        delta = std::clamp(delta, -2147483648.0, 2147483647.0);
        block.push_back(static_cast<std::int32_t>(a + static_cast<std::int64_t>(delta)));
        if (block.size() == kBlock) {
          if (auto w = writer->write_samples(block); !w) return fail("写入样本失败: " + w.error());
          block.clear();
        }
      }
      if (auto w = writer->write_samples(block); !w) return fail("写入样本失败: " + w.error());
    }
    if (auto r = writer->finalize(); !r) return fail("关闭输出文件失败: " + r.error());
    std::fprintf(stderr, "已切分段 %zu: %ss - %ss (done)\n", i + 1, fixed2(s).c_str(), fixed2(e).c_str());
    out.push_back({chunk.string(), s});
  }
  return out;
}

}  // namespace quorle::media
