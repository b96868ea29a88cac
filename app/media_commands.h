#pragma once
// Bodies of the media commands: export by cut points and its size estimate,
// subtitle burn-in (one or two tracks), removal of video segments.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> export_video(Call& call);
Result<Answer> estimate_export_size(Call& call);
Result<Answer> burn_subtitles(Call& call);
Result<Answer> burn_subtitles_dual(Call& call);
Result<Answer> remove_video_segments(Call& call);

}  // namespace quorle::app
