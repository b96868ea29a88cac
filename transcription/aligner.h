#pragma once
// Forced alignment of a chunk's text to its audio, for models that give no word times.
// The aligner itself lives elsewhere; the run reaches it through this table so that the
// pipeline can be built and tested before it.
#include <functional>
#include <string>
#include <variant>

#include "records/result.h"
#include "records/segment.h"

namespace quorle::transcription {

// Unavailable: the run skips alignment (the recogniser times its own words).
enum class AlignModelKind { Gguf, Onnx, Unavailable };

// Why alignment cannot time a chunk: the chunk keeps the recogniser's own times,
// and with `whole_run` (a vocabulary that does not fit the model, known once the
// model has scored a chunk) every chunk of the run does.
struct AlignmentSkipped {
  std::string reason;
  bool whole_run = false;
};
// One segment in audio time with word times, or why there is none.
using ChunkAlignment = std::variant<Segment, AlignmentSkipped>;

struct Aligner {
  std::function<Result<AlignModelKind>()> find_model;
  std::function<Result<ChunkAlignment>(const std::string& chunk_path, const std::string& text, double chunk_start,
                                       AlignModelKind kind)>
      align;
};

inline constexpr const char* kNoAlignModel = "对齐模型未找到，请先在 quorle 下载对齐模型";
// The run's log line when the aligner answers Unavailable.
inline constexpr const char* kAlignmentSkipped = "对齐词汇表不可用，跳过 CTC 对齐，使用识别模型自身的时间戳";

// Until an aligner is installed, no alignment model is found.
const Aligner& aligner();
void set_aligner(const Aligner* a);

}  // namespace quorle::transcription
