// qdev align ...: forced alignment from a shell. Answers are "OK json" or "ERR text".
//   qdev align find-model                  which alignment model a transcription would use
//   qdev align vocab [TEXT]                the vocab.json in use, its size, and the ids of
//                                          TEXT's alignable characters
//   qdev align ctc TEXT [LOGITS.json]      aligns TEXT to hand-made scores: a JSON array of
//                                          frames, each an array of raw scores (null: NaN);
//                                          read from stdin without a file
//   qdev align segment AUDIO TEXT OFFSET Onnx|Gguf|Unavailable
//                                          one cut segment through the real aligner
//   qdev align tone-model OUT.onnx [--output-name NAME] [--rank1] [--int64]
//                                          the tone-coded test model (column k+1 peaks where
//                                          a 440/660/880/1100 Hz tone starts)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "alignment/ctc_align.h"
#include "alignment/ctc_model.h"
#include "alignment/ctc_segment.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "records/json.h"
#include "records/record.h"
#include "records/segment.h"
#include "text/utf8.h"
#include "tools/qdev/qdev.h"

namespace {

namespace al = quorle::alignment;
using quorle::Result;
using quorle::json::Json;

int usage() {
  std::fprintf(stderr,
               "usage: qdev align find-model | vocab [TEXT] | ctc TEXT [LOGITS.json] |\n"
               "                  segment AUDIO TEXT OFFSET Onnx|Gguf|Unavailable |\n"
               "                  tone-model OUT.onnx [--output-name NAME] [--rank1] [--int64]\n");
  return 2;
}

template <class T>
int answer(const Result<T>& r) {
  if (!r) {
    std::printf("ERR %s\n", r.error().c_str());
    return 1;
  }
  std::printf("OK %s\n", quorle::records::to_text(*r).c_str());
  return 0;
}

int find_model() {
  auto kind = al::find_ctc_model();
  if (!kind) {
    std::printf("ERR %s\n", kind.error().c_str());
    return 1;
  }
  std::printf("OK %s\n", *kind == al::AlignModelKind::Gguf ? "Gguf" : "Onnx");
  return 0;
}

int vocab(const qdev::Args& a) {
  auto file = al::find_vocab_file();
  std::printf("file: %s\n", file ? file->c_str() : ("(" + file.error() + ")").c_str());
  const al::CtcVocab v = al::load_ctc_vocab();
  std::printf("entries: %zu\n", v.size());
  if (a.size() > 1) {
    const std::u32string chars = al::alignable_chars(a[1]);
    const auto ids = al::lookup_vocab_ids(chars, v);
    for (std::size_t i = 0; i < chars.size(); ++i)
      std::printf("%s %llu\n", quorle::text::encode(std::u32string(1, chars[i])).c_str(),
                  static_cast<unsigned long long>(ids[i]));
  }
  return 0;
}

Result<al::Wav2Vec2Logits> read_logits(const std::string& text) {
  auto v = quorle::json::parse(text);
  if (!v) return quorle::fail(v.error());
  if (!v->is_array()) return quorle::fail("logits: expected an array of frames");
  al::Wav2Vec2Logits out;
  for (const auto& frame : *v) {
    if (!frame.is_array()) return quorle::fail("logits: each frame is an array of numbers");
    std::vector<float> row;
    for (const auto& x : frame) {
      if (x.is_null()) {
        row.push_back(std::numeric_limits<float>::quiet_NaN());
      } else if (x.is_number()) {
        row.push_back(x.get<float>());
      } else {
        return quorle::fail("logits: each frame is an array of numbers");
      }
    }
    out.frame_times.push_back(static_cast<double>(out.logits.size()) / 50.0);
    out.logits.push_back(std::move(row));
  }
  return out;
}

int ctc(const qdev::Args& a) {
  if (a.size() < 2) return usage();
  std::string text;
  if (a.size() > 2) {
    auto bytes = quorle::platform::read_whole_file(a[2]);
    if (!bytes) {
      std::printf("ERR %s\n", bytes.error().c_str());
      return 1;
    }
    text = std::move(*bytes);
  } else {
    text = qdev::read_stdin();
  }
  auto logits = read_logits(text);
  if (!logits) {
    std::fprintf(stderr, "%s\n", logits.error().c_str());
    return 2;
  }
  return answer(al::ctc_align(a[1], *logits, al::ctc_vocab(al::AlignModelKind::Onnx)));
}

int segment(const qdev::Args& a) {
  if (a.size() != 5) return usage();
  al::CtcSegmentTask task{a[1], a[2], std::strtod(a[3].c_str(), nullptr), al::AlignModelKind::Unavailable};
  if (a[4] == "Onnx") {
    task.model_kind = al::AlignModelKind::Onnx;
  } else if (a[4] == "Gguf") {
    task.model_kind = al::AlignModelKind::Gguf;
  } else if (a[4] != "Unavailable") {
    return usage();
  }
  return answer(al::ctc_align_segment(std::move(task)));
}

int tone_model(const qdev::Args& a) {
  if (a.size() < 2) return usage();
  std::vector<std::string> args{std::string(QUORLE_SOURCE_DIR) + "/testing/tone_wav2vec2_onnx.py"};
  args.insert(args.end(), a.begin() + 1, a.end());
  auto run = quorle::platform::run_process("/usr/bin/python3", args);
  if (!run || !run->success()) {
    std::fprintf(stderr, "%s\n", run ? run->err.c_str() : run.error().c_str());
    return 1;
  }
  return 0;
}

int align(const qdev::Args& a) {
  if (a.empty()) return usage();
  const std::string& what = a[0];
  if (what == "find-model") return find_model();
  if (what == "vocab") return vocab(a);
  if (what == "ctc") return ctc(a);
  if (what == "segment") return segment(a);
  if (what == "tone-model") return tone_model(a);
  return usage();
}

qdev::Subcommand align_cmd("align", "find-model | vocab [TEXT] | ctc TEXT [LOGITS.json] | segment AUDIO TEXT OFFSET KIND "
                                    "| tone-model OUT.onnx [...]",
                           align);

}  // namespace
