/*
 * Writes WAV files with WavWriter, reads them back with WavReader and compares the samples. The
 * writer has to be finalized before the reader opens the file. A hand-made float file covers the
 * case where opening succeeds but integer reads must fail.
 */
#include "media/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "media/tests/wav_fixture.h"
#include "testing/fixtures.h"

using namespace quorle::media;
using quorle::media::test::wav_bytes;
using quorle::testing::TempDir;
using quorle::testing::write_file;

namespace {

// Every width round-trips through block writes and block reads whose sizes do
// not line up with the writer's flushes or with each other, including the
// extremes of each width; a seek then lands on the right frame.
TEST(Wav, BlockWritesAndReadsRoundTripEveryWidth) {
  TempDir tmp;
  for (std::uint16_t bits : {8, 16, 24, 32}) {
    // Worked out in 64 bits, as 1 << 31 does not fit a signed 32-bit int; 8 bits give -128 to 127.
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1, lo = -hi - 1;
    std::vector<std::int32_t> in;
    // The remainder keeps each value between lo and hi, while the step of 7919 makes neighbours
    // differ, so a shifted or swapped block shows up.
    for (std::int64_t i = 0; i < 70001; ++i) in.push_back(static_cast<std::int32_t>(lo + (i * 7919) % (hi - lo + 1)));
    in[3] = static_cast<std::int32_t>(lo);
    in[4] = static_cast<std::int32_t>(hi);
    const auto path = tmp / (std::to_string(bits) + "-bit.wav");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto w = WavWriter::create(fd, {1, 16000, bits, SampleFormat::Int});
    ASSERT_TRUE(w.ok()) << w.error();
    // One single sample first, so the blocks of 40000 and 30000 start at odd places.
    ASSERT_TRUE(w->write_sample(in[0]).ok());
    ASSERT_TRUE(w->write_samples(std::span(in).subspan(1, 40000)).ok());
    ASSERT_TRUE(w->write_samples(std::span(in).subspan(40001)).ok());
    ASSERT_TRUE(w->finalize().ok());

    auto r = WavReader::open(path);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->len(), in.size());
    // Five slots too many, so that the last read asks for more than is left: 1 + 999 + 65536 =
    // 66536 samples are read by then, and it asks for 3470 but gets 3465.
    std::vector<std::int32_t> out(in.size() + 5);
    std::size_t have = 0;
    for (std::size_t step : {std::size_t{1}, std::size_t{999}, std::size_t{65536}, std::size_t{100000}}) {
      auto got = r->read_samples(std::span(out).subspan(have, std::min(step, out.size() - have)));
      ASSERT_TRUE(got.ok()) << got.error();
      have += *got;
    }
    EXPECT_EQ(have, in.size()) << bits;
    out.resize(have);
    EXPECT_EQ(out, in) << bits << "-bit";
    // At the end a block read succeeds with 0 samples, while a single read is an error. The 99
    // keeps a failed block read from passing as 0.
    EXPECT_EQ(r->read_samples(out).value_or(99), 0u);
    EXPECT_FALSE(r->read_sample().ok());

    ASSERT_TRUE(r->seek(12345).ok());
    EXPECT_EQ(r->read_sample().value_or(0), in[12345]);
    EXPECT_EQ(r->remaining(), in.size() - 12346);
  }
}

TEST(Wav, FloatSamplesAreRefusedAsIntegers) {
  TempDir tmp;
  write_file(tmp / "f.wav", wav_bytes({3, 1, 16000, 32, 8, std::string(8, '\0')}));
  auto r = WavReader::open(tmp / "f.wav");
  ASSERT_TRUE(r.ok()) << r.error();
  std::int32_t buf[2];
  auto got = r->read_samples(buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "float samples cannot be read as integers");
}

}  // namespace
