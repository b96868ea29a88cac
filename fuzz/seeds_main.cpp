// fuzz_seeds DIR: writes each harness's seed corpus to DIR/<harness>/ with the
// project's own writers (and ffmpeg for the compressed media), small enough to
// mutate quickly.

#include <fcntl.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/wav.h"
#include "projects/project_file.h"
#include "records/json.h"
#include "records/record.h"
#include "records/segment.h"
#include "testing/firered_vad_model.h"
#include "testing/fixtures.h"
#include "testing/gguf_writer.h"
#include "testing/media_fixtures.h"
#include "testing/whisper_vad_model.h"
#include "testing/whisper_writer.h"
#include "translation/srt_blocks.h"

namespace fs = std::filesystem;
using namespace quorle;
using quorle::testing::write_file;

namespace {

// Being noreturn, it lets the ok() helpers use a result right after the check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program with the step's name and error, so a failed writer cannot
// leave a seed missing unnoticed.
template <class T>
T ok(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error());
  return std::move(*r);
}
void ok(Result<void> r, const std::string& what) {
  if (!r) die(what + ": " + r.error());
}

// The first text is a segment as an object with named keys, the second a list of segments as
// positional arrays. Each is saved as plain JSON and again after a pass through the record reader
// and writer.
void records_seeds(const fs::path& dir) {
  const char* texts[] = {
      R"({"speaker_id":"S1","start":0,"end":1250,"text":"你好 world","words":[{"word":"你好","start":0,"end":600,"confidence":0.9}]})",
      R"([["S0",0,500,"a",[]],["S1",500,900,"b",[["b",500,900,1]]]])",
  };
  int n = 0;
  for (const char* t : texts) {
    auto v = json::parse(t);
    if (!v) die("records seed does not parse");
    write_file(dir / ("json-" + std::to_string(n++)), json::dump(*v));
  }
  auto one = ok(records::from_text<Segment>(texts[0]), "segment");
  write_file(dir / "segment", records::to_text(one));
  auto many = ok(records::from_text<std::vector<Segment>>(texts[1]), "segments");
  write_file(dir / "segments", records::to_text(many));
}

// The blocks differ on purpose: one line of text, two lines in two languages, and empty text with
// a dot instead of a comma before the milliseconds.
void srt_seeds(const fs::path& dir) {
  translation::Blocks blocks = {{1, "00:00:01,000", "00:00:02,500", "Hello there"},
                                {2, "00:00:02,500", "00:00:04,000", "你好，世界\nHello, world"},
                                {3, "01:02:03.040", "01:02:05.000", ""}};
  write_file(dir / "blocks.srt", translation::blocks_to_srt_text(blocks));
  write_file(dir / "one.srt", translation::format_srt_block(blocks[1]));
}

// Fills two corpora, since the shared GGUF loader and the FireRedVAD loader have separate
// harnesses.
void gguf_seeds(const fs::path& gguf_dir, const fs::path& firered_dir) {
  auto blocks = ok(testing::gguf_layout("blocks", {{"layers", "1"}, {"width", "8"}, {"vocab", "16"}}), "blocks");
  ok(testing::write_gguf((gguf_dir / "blocks.gguf").string(), blocks), "write blocks");
  // Same layout with two layers, half the width and f16 tensors, so another tensor type is
  // covered.
  auto f16 = ok(testing::gguf_layout("blocks", {{"layers", "2"}, {"width", "4"}, {"type", "f16"}}), "blocks f16");
  ok(testing::write_gguf((gguf_dir / "blocks-f16.gguf").string(), f16), "write blocks f16");
  auto vad = ok(testing::firered_vad_model({}), "firered");
  ok(testing::write_gguf((firered_dir / "energy.gguf").string(), vad), "write firered");
}

void whisper_seeds(const fs::path& dir, const fs::path& vad_dir) {
  testing::WhisperShape tiny;
  // Width 4 with one layer and one head keeps the files small enough to mutate quickly.
  tiny.n_audio_state = tiny.n_text_state = 4;
  tiny.n_audio_layer = tiny.n_text_layer = 1;
  tiny.n_audio_head = tiny.n_text_head = 1;
  tiny.ftype = 1;
  ok(testing::write_whisper_file((dir / "empty.bin").string(), testing::whisper_empty_model(tiny)), "whisper empty");
  // Copies the tiny shape and changes only the vocabulary size, which shrinks the file with random
  // weights.
  testing::WhisperShape small_vocab = tiny;
  small_vocab.n_vocab = 100;
  ok(testing::write_whisper_file((dir / "random.bin").string(), testing::whisper_random_model(small_vocab, 1)),
     "whisper random");
  ok(testing::write_whisper_vad_model((vad_dir / "silero.bin").string(), testing::whisper_vad_model(1)), "vad");
}

void wav_seeds(const fs::path& dir) {
  // Covers one and two channels and sample widths of 8, 16 and 24 bits.
  const media::WavSpec specs[] = {{1, 16000, 16, media::SampleFormat::Int}, {2, 8000, 8, media::SampleFormat::Int},
                                  {1, 48000, 24, media::SampleFormat::Int}};
  int n = 0;
  for (const auto& spec : specs) {
    const fs::path p = dir / ("tone-" + std::to_string(n++) + ".wav");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto w = ok(media::WavWriter::create(fd, spec), "wav");
    // Values stay within -32 to 31, so they fit even the 8-bit file. As 37 is odd, 64 steps visit
    // every value once: i = 0, 1, 2 give -32, 5, -22.
    for (int i = 0; i < 64 * spec.channels; ++i) ok(w.write_sample((i * 37 % 64) - 32), "wav sample");
    ok(w.finalize(), "wav finalize");
  }
}

void media_seeds(const fs::path& mp3_dir, const fs::path& mp4_dir) {
  testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=0.2", "-b:a", "32k", (mp3_dir / "tone.mp3").string()});
  // Without the Xing tag, the header reader has to work from the frame headers.
  testing::run_tool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:duration=0.3", "-b:a", "32k", "-write_xing", "0",
                               (mp3_dir / "plain.mp3").string()});
  testing::VideoSpec spec;
  spec.seconds = 0.2;
  spec.width = 32;
  spec.height = 24;
  spec.fps = 10;
  spec.sample_rate = 8000;
  testing::make_test_video(mp4_dir / "clip.mp4", spec);
  // Reuses the same small video settings, now without a sound track.
  spec.audio = false;
  testing::make_test_video(mp4_dir / "silent.mp4", spec);
}

void zip_seeds(const fs::path& dir) {
  int err = 0;
  zip_t* z = zip_open((dir / "model.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) die("zip_open");
  // libzip does not copy these buffers and reads them only in zip_close, so they must live until
  // then. The final 0 passed to zip_source_buffer tells it not to free them.
  static const std::string a = "weights", b = std::string(300, 'w');
  zip_dir_add(z, "m.mlmodelc/", ZIP_FL_ENC_UTF_8);
  zip_file_add(z, "m.mlmodelc/a.bin", zip_source_buffer(z, a.data(), a.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_file_add(z, "m.mlmodelc/b.bin", zip_source_buffer(z, b.data(), b.size(), 0), ZIP_FL_ENC_UTF_8);
  // The archive is written here, so errors in writing the entries surface at this call.
  if (zip_close(z) != 0) die("zip_close");
}

// Mixes a non-ASCII name, nested objects, and both whole and fractional times, in the project
// writer's own format.
void project_seeds(const fs::path& dir) {
  json::Json doc = {{"name", "项目"},
                    {"created_at", "2026-01-02T03:04:05.000+00:00"},
                    {"media", {{"path", "/home/u/v.mp4"}, {"duration", 12.5}}},
                    {"segments", json::Json::array({{{"start", 0}, {"end", 1.5}, {"text", "hi"}}})}};
  write_file(dir / "project.json", projects::format_project_json(doc));
}

// A vocabulary, a text, then frames of one width byte and that many floats.
void alignment_seeds(const fs::path& dir) {
  std::string seed = R"({"<pad>": 0, "A": 1, "B": 2, "你": 3})";
  // Appended as a single char, because a NUL inside a string literal would end the text there.
  seed += '\0';
  seed += "ab, 你好。";
  seed += '\0';
  for (int t = 0; t < 6; ++t) {
    // The width byte the harness reads: 5 % 64 = 5, so it takes the next 20 bytes as floats. Ids 0
    // to 3 are in the vocabulary; column 4 has no entry.
    seed += static_cast<char>(5);
    for (int v = 0; v < 5; ++v) {
      // One clear winner per frame: columns 0 to 4 in turn, then 0 again in the sixth frame.
      const float x = v == t % 5 ? 10.0f : 0.0f;
      // Raw bytes in the machine's own order, which the harness copies straight back into floats.
      seed.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
  }
  write_file(dir / "scores", seed);
}

// A scope, a URL and its redirect: relative, to another port, with user-info
// and query, to another scheme.
void http_url_seeds(const fs::path& dir) {
  const char* cases[][3] = {
      {"http://localhost:4001/*\nhttps://*.example.com/*", "http://localhost:4001/to/x?k=1", "/there"},
      {"http://localhost:4001/*", "http://localhost:4001/a", "http://127.0.0.1:4002/x"},
      {"https://*.example.com/*", "https://user:pw@a.example.com/p#f", "//b.example.com:8443/q?x"},
      {"http://[::1]:8080/*", "http://[::1]:8080/v1", "ftp://[::1]/y"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Patterns, URL and Location must come in this order with a NUL between them, as the harness
    // splits them.
    std::string seed = c[0];
    seed += '\0';
    seed += c[1];
    seed += '\0';
    seed += c[2];
    write_file(dir / ("hop" + std::to_string(n++)), seed);
  }
}

// A script and a transcript that partly match, and one with markup.
void manuscript_seeds(const fs::path& dir) {
  // Numbers are written differently on the two sides, 三 against 3 and 第2点 against 第二, so matching
  // has more to do than compare equal characters.
  std::string related = "今天我们来聊一聊，三个问题。Hello world, 第2点：价格！\n（旁白）结束";
  related += '\0';
  // Spaces separate words and line feeds separate segments, giving three segments here.
  related += "今天 我们 来 聊 一聊\n3 个 问题 hello\nworld 第二 点 价格";
  write_file(dir / "related", related);
  // Heading, list number, rule and bracketed note exercise the draft formatter.
  std::string draft = "# 标题\n1. 第一条\n---\n【注】这是说明。\n甲乙丙丁戊己。";
  draft += '\0';
  // Shares no character with the manuscript, so the matching drivers also meet a transcript
  // without any match.
  draft += "子 丑\n寅";
  write_file(dir / "draft", draft);
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a seed cannot be made, and 0 once all are written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // Creates the harness's folder before returning it; the seed functions expect it to exist.
  // Existing folders are kept, so the program can be run again on the same DIR.
  auto dir = [&](const char* name) {
    fs::path d = root / name;
    fs::create_directories(d);
    return d;
  };
  records_seeds(dir("records"));
  srt_seeds(dir("srt"));
  gguf_seeds(dir("gguf"), dir("firered_vad"));
  whisper_seeds(dir("whisper"), dir("whisper_vad"));
  wav_seeds(dir("wav"));
  // Runs ffmpeg for the MP3 files, so the tool must be installed.
  media_seeds(dir("mp3"), dir("mp4"));
  zip_seeds(dir("zip"));
  project_seeds(dir("project"));
  alignment_seeds(dir("alignment"));
  http_url_seeds(dir("http_url"));
  manuscript_seeds(dir("manuscript"));
  return 0;
}
