#pragma once
// Bodies of the transcript-text commands: the page's segment lists, a
// manuscript or SRT text through the routines of text/.

#include "app/commands.h"

namespace quorle::app {

extern const ArgType PageSegmentList;

Result<Answer> split_segments_by_len(Call& call);
Result<Answer> format_transcribe_result_command(Call& call);
Result<Answer> plyingup_segments_command(Call& call);
Result<Answer> format_manuscript_command(Call& call);
Result<Answer> fix_overlap(Call& call);
Result<Answer> format_spaces_between_english_and_cjk_command(Call& call);
Result<Answer> convert_srt_to_manuscript_command(Call& call);
Result<Answer> convert_han(Call& call);
Result<Answer> convert_subtitle(Call& call);

}  // namespace quorle::app
