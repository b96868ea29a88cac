// qdev record readers for the subtitle, command-segment, chapter, correction,
// hot-word and correction-service records.
//
// Records with several word shapes take `--shape 4|6|7` (7 when not given).
// Records that are only ever written to a parsed value print that value.

#include <string>
#include <vector>

#include "records/ai_segment.h"
#include "records/chapter.h"
#include "records/command_result.h"
#include "records/correction.h"
#include "records/correction_service.h"
#include "records/hot_word.h"
#include "records/subtitle.h"
#include "tools/qdev/qdev.h"

namespace {

using namespace quorle;
using quorle::records::Json;

// Supplies readers for records that the usual read_record does not cover and registers them beside
// the ones it does. read_as_value prints a record from its parsed value, read_shaped first chooses
// a word type from the options, and the small wrappers below call parsers made for one particular
// file or reply format. They all share the RecordReader signature, so `qdev record read` calls
// them alike and reports whichever step failed first.
template <class T>
Result<std::string> read_as_value(const std::string& text, const qdev::RecordOptions& opts) {
  // Only a placeholder, because the result must outlive the branches; both of them overwrite it
  // before it is tested.
  Result<T> rec = fail("");
  if (opts.via_value) {
    auto v = json::parse(text);
    if (!v) return fail(v.error());
    rec = records::from_value<T>(*v);
  } else {
    rec = records::from_text<T>(text);
  }
  if (!rec) return fail(rec.error());
  return json::dump(records::to_value(*rec));
}

// Picks the word shape; a list of the record when `List` is set.
template <template <class> class Of, bool List>
Result<std::string> read_shaped(const std::string& text, const qdev::RecordOptions& opts) {
  // T appears in no parameter, so it cannot be deduced and the calls below must spell out
  // operator() with the type. The options are passed on whole, which keeps --value working for
  // every shape.
  auto pick = [&]<class T>() {
    if constexpr (List) {
      return qdev::read_record<std::vector<T>>(text, opts);
    } else {
      return qdev::read_record<T>(text, opts);
    }
  };
  // Of turns the chosen word type into the record type. With SegmentOf and --shape 6, T is
  // SubtitleSegment<WordLevel6>, and a vector of those when List is true. Any other shape, such as
  // 5, becomes an ordinary read error, so the command exits with 1 and not with the usage code 2.
  if (opts.shape.empty() || opts.shape == "7") return pick.template operator()<typename Of<WordLevel7>::type>();
  if (opts.shape == "6") return pick.template operator()<typename Of<WordLevel6>::type>();
  if (opts.shape == "4") return pick.template operator()<typename Of<WordLevel4>::type>();
  return fail("unknown shape " + opts.shape + " (4, 6 or 7)");
}

// Maps a word type to itself, so that a bare word can go through the same template parameter as a
// segment built around words.
template <class W>
struct WordOf {
  using type = W;
};
template <class W>
struct SegmentOf {
  using type = SubtitleSegment<W>;
};

// The options are ignored here and in the two reply readers below, so --value and --shape change
// nothing. The entries are written back with the file format's own writer, not with to_text.
Result<std::string> hot_words_file(const std::string& text, const qdev::RecordOptions&) {
  auto entries = read_hot_words_file(text);
  if (!entries) return fail(entries.error());
  return hot_words_file_text(*entries);
}

// Only the reading is special: the indices found in the reply are printed by the ordinary record
// writer.
Result<std::string> detection_reply(const std::string& text, const qdev::RecordOptions&) {
  auto indices = read_detection_reply(text);
  if (!indices) return fail(indices.error());
  return records::to_text(*indices);
}

Result<std::string> correction_reply(const std::string& text, const qdev::RecordOptions&) {
  auto items = read_correction_reply(text);
  if (!items) return fail(items.error());
  return records::to_text(*items);
}

// Registered by hand because QDEV_RECORD ties a name to read_record. The [] entry therefore has to
// be added separately, with List set to true, to keep the naming the macro gives other records.
qdev::RecordEntry word_level("WordLevel", read_shaped<WordOf, false>);
qdev::RecordEntry word_level_list("WordLevel[]", read_shaped<WordOf, true>);
qdev::RecordEntry subtitle_segment("SubtitleSegment", read_shaped<SegmentOf, false>);
qdev::RecordEntry subtitle_segment_list("SubtitleSegment[]", read_shaped<SegmentOf, true>);

QDEV_RECORD(TranscriptionResultFile, TranscriptionResultFile);
QDEV_RECORD(VadSpan, VadSpan);
QDEV_RECORD(SpeakerInfo, SpeakerInfo);
QDEV_RECORD(ManuscriptMatchResult, ManuscriptMatchResult);
QDEV_RECORD(TranslationResult, TranslationResult);

QDEV_RECORD(SegmentInput, SegmentInput);
QDEV_RECORD(WordInput, WordInput);
QDEV_RECORD(SegmentOutput, SegmentOutput);
QDEV_RECORD(WordOutput, WordOutput);
QDEV_RECORD(FrontendSegment, FrontendSegment);
QDEV_RECORD(FrontendWord, FrontendWord);
qdev::RecordEntry result_segment("ResultSegment", read_as_value<ResultSegment>);
qdev::RecordEntry result_segment_list("ResultSegment[]", read_as_value<std::vector<ResultSegment>>);

QDEV_RECORD(ChapterSegment, ChapterSegment);
QDEV_RECORD(ChapterItem, ChapterItem);
QDEV_RECORD(ChapterResponse, ChapterResponse);

QDEV_RECORD(WordCorrection, WordCorrection);
QDEV_RECORD(LlmSuspiciousItem, LlmSuspiciousItem);
QDEV_RECORD(LlmSuspiciousResponse, LlmSuspiciousResponse);
QDEV_RECORD(LlmCorrectionResponse, LlmCorrectionResponse);
QDEV_RECORD(LlmCorrectionBatchResponse, LlmCorrectionBatchResponse);
QDEV_RECORD(CorrectionSegmentItem, CorrectionSegmentItem);
QDEV_RECORD(CorrectedSegmentItem, CorrectedSegmentItem);
QDEV_RECORD(CorrectionStats, CorrectionStats);
QDEV_RECORD(CorrectionStageUsage, CorrectionStageUsage);
qdev::RecordEntry detection_item("DetectionSegmentItem", read_as_value<DetectionSegmentItem>);
qdev::RecordEntry detection_item_list("DetectionSegmentItem[]", read_as_value<std::vector<DetectionSegmentItem>>);
// The reply entries have no list form, so DetectionReply[] is reported as an unknown record.
qdev::RecordEntry detection_reply_entry("DetectionReply", detection_reply);
qdev::RecordEntry correction_reply_entry("CorrectionReply", correction_reply);

QDEV_RECORD(HotWordItem, HotWordItem);
QDEV_RECORD(HotWordEntry, HotWordEntry);
QDEV_RECORD(BatchHotWordInput, BatchHotWordInput);
QDEV_RECORD(NotCnHotWordLlmItem, NotCnHotWordLlmItem);
qdev::RecordEntry hot_words_file_entry("HotWordsFile", hot_words_file);

QDEV_RECORD(CorrectionResult, CorrectionResult);
QDEV_RECORD(CorrectionResponse, CorrectionResponse);
QDEV_RECORD(FastCorrectionResult, FastCorrectionResult);
QDEV_RECORD(FastCorrectionResponse, FastCorrectionResponse);
QDEV_RECORD(FastCorrectionRequest, FastCorrectionRequest);
QDEV_RECORD(ManuscriptMatchRequest, ManuscriptMatchRequest);

}  // namespace
