/*
 * Connects the page's text commands to the routines of text/: a body reads its named arguments
 * from the Call, runs one transformation and wraps the outcome in an Answer record. Where a
 * routine does not work on the page's segment shape, the body converts on the way in and back on
 * the way out. SRT parsing and the Han conversions can fail, and then the routine's error is
 * handed back to the page. No state is kept here between calls.
 */
#include "app/text_commands.h"

#include "app/command_args.h"
#include "platform/settings_store.h"
#include "records/segment.h"
#include "text/han_convert.h"
#include "text/length_splitting.h"
#include "text/line_records.h"
#include "text/manuscript.h"
#include "text/overlap_repair.h"
#include "text/spacing.h"
#include "text/srt.h"
#include "text/transcript_format.h"

namespace quorle::app {

using PageSegments = std::vector<FrontendSegment>;

// The extern declaration in the header gives this const external linkage. The description, the
// checker and the type id must all speak of the same list type, so change them together.
const ArgType PageSegmentList{"array of `FrontendSegment`", check_as<PageSegments>, &typeid(PageSegments)};

Result<Answer> split_segments_by_len(Call& call) {
  auto segments = call.arg<std::vector<Segment>>("segments");
  const auto max = call.arg<std::uint64_t>("maxLength");
  return Answer::record(text::process_whisper_result(std::move(segments), static_cast<std::size_t>(max)));
}

Result<Answer> format_transcribe_result_command(Call& call) {
  auto segments = text::segments_from_frontend(call.arg<PageSegments>("segments"));
  const auto language = call.arg<std::string>("language");
  // The formatting options are read afresh on each run; the page sends only the segments and the
  // language.
  return Answer::record(text::segments_to_frontend(
      text::format_transcribe_result(std::move(segments), language, platform::read_transcript_format_options())));
}

Result<Answer> plyingup_segments_command(Call& call) {
  return Answer::record(text::close_segment_gaps(call.arg<std::vector<Segment>>("segments"), 1.0));
}

Result<Answer> format_manuscript_command(Call& call) {
  return Answer::record(text::forma_draft(call.arg<std::string>("manuscript")));
}

Result<Answer> fix_overlap(Call& call) {
  return Answer::record(text::fix_abnormal_overlap(call.arg<PageSegments>("segments")));
}

Result<Answer> format_spaces_between_english_and_cjk_command(Call& call) {
  auto segments = text::segments_from_frontend(call.arg<PageSegments>("segments"));
  return Answer::record(text::segments_to_frontend(text::format_segments_spacing(std::move(segments))));
}

Result<Answer> convert_srt_to_manuscript_command(Call& call) {
  auto manuscript = text::parse_srt(call.arg<std::string>("srtContent"), call.opt_arg<std::string>("language"));
  // A failed parse holds no manuscript, so this check must come before the dereference below.
  if (!manuscript) return fail(manuscript.error());
  return Answer::record(*manuscript);
}

Result<Answer> convert_han(Call& call) {
  auto reply = text::convert_han_text(call.arg<std::string>("text"), call.arg<std::string>("direction"));
  if (!reply) return fail(reply.error());
  return Answer::record(*reply);
}

Result<Answer> convert_subtitle(Call& call) {
  auto reply = text::convert_subtitle_segments(call.arg<std::string>("segmentsJson"), call.arg<std::string>("direction"));
  if (!reply) return fail(reply.error());
  return Answer::record(*reply);
}

}  // namespace quorle::app
