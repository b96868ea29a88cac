#include "alignment/ctc_segment.h"

#include <algorithm>

#include "alignment/ctc_align.h"
#include "alignment/ctc_model.h"
#include "alignment/wav2vec2_logits.h"
#include "transcription/audio_load.h"

namespace quorle::alignment {
namespace {

constexpr std::uint32_t kRate = 16000;

// The installed model, or Unavailable when its vocabulary could not be loaded:
// with every character the blank the word times would mean nothing, and
// failing would throw away a finished recognition, so the run keeps the
// recogniser's own times instead.
Result<AlignModelKind> find_usable_ctc_model() {
  auto kind = find_ctc_model();
  if (!kind) return kind;
  if (ctc_vocab(*kind).empty()) return AlignModelKind::Unavailable;
  return kind;
}

const transcription::Aligner kCtcAligner{
    find_usable_ctc_model,
    [](const std::string& path, const std::string& text, double start, AlignModelKind kind) {
      return ctc_align_chunk({path, text, start, kind});
    },
};

}  // namespace

void offset_word_times(std::vector<WordTimestamp>& words, double offset) {
  for (auto& w : words) {
    w.start += offset;
    w.end = std::max(w.start, w.end + offset);
  }
}

Result<ChunkAlignment> ctc_align_chunk(CtcSegmentTask task) {
  auto samples = transcription::load_audio_16k(task.audio_path);
  if (!samples) return fail("读取切段音频样本失败：" + samples.error());
  Segment seg;
  seg.text = std::move(task.text);
  seg.start = task.offset;
  seg.end = task.offset + static_cast<double>(samples->size()) / kRate;
  // Nothing to place: a chunk heard as a lone "。" must not fail the whole run.
  const std::u32string chars = alignable_chars(seg.text);
  if (samples->empty() || chars.empty()) return ChunkAlignment(std::move(seg));

  if (task.model_kind == AlignModelKind::Unavailable) return fail(transcription::kNoAlignModel);
  const CtcVocab& vocab = ctc_vocab(task.model_kind);
  // Every character would align as the blank, and its times would mean nothing.
  if (!vocab.empty() && !vocab_holds_any(chars, vocab)) return ChunkAlignment(AlignmentSkipped{kTextNotInVocab});
  auto scores = task.model_kind == AlignModelKind::Onnx ? wav2vec2_onnx_logits(std::move(*samples), kRate)
                                                        : wav2vec2_gguf_logits(std::move(*samples), kRate);
  if (!scores) return fail("wav2vec2 对齐失败：" + scores.error());
  // The model's width is only known from its scores; it is the same for every chunk.
  if (auto why = vocab_beyond_model(vocab, *scores)) return ChunkAlignment(AlignmentSkipped{*why, true});
  auto words = ctc_align(seg.text, *scores, vocab);
  if (!words) return fail("CTC 对齐失败：" + words.error());
  if (words->empty()) return ChunkAlignment(std::move(seg));
  offset_word_times(*words, task.offset);
  seg.start = words->front().start;
  seg.end = words->back().end;
  seg.words = std::move(*words);
  return ChunkAlignment(std::move(seg));
}

Result<Segment> ctc_align_segment(CtcSegmentTask task) {
  auto aligned = ctc_align_chunk(std::move(task));
  if (!aligned) return fail(aligned.error());
  if (auto* skipped = std::get_if<AlignmentSkipped>(&*aligned)) return fail("CTC 对齐失败：" + skipped->reason);
  return std::get<Segment>(std::move(*aligned));
}

const transcription::Aligner& ctc_aligner() { return kCtcAligner; }
void install_ctc_aligner() { transcription::set_aligner(&kCtcAligner); }

}  // namespace quorle::alignment
