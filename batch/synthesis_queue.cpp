/*
 * Registers a burn-in task, then works through its files on a background loop.
 * start_batch_synthesis saves the task and hands the loop its own copy of the inputs;
 * run_batch_synthesis burns file by file, and burn_file turns each problem into an error for that
 * file alone. State goes to the shared task registry and to the event sink, with the registry
 * changed first, so a listener that asks for the task on an event finds it up to date.
 */
#include "batch/synthesis_queue.h"

#include <filesystem>
#include <optional>

#include "batch/running_loops.h"
#include "batch/task_store.h"
#include "media/burn_in.h"
#include "media/ffmpeg_filters.h"
#include "platform/os.h"
#include "projects/project_file.h"
#include "projects/project_root.h"
#include "records/utf8.h"
#include "text/srt.h"

namespace quorle::batch {

namespace {

namespace fs = std::filesystem;
using Inputs = std::vector<BatchSynthesisFileInput>;

// The text when it is there and not blank; passed on untrimmed.
const std::string* filled(const std::optional<std::string>& text) {
  // The pointer refers to the caller's own text and is valid only as long as that input lives.
  return text && !utf8::trim(*text).empty() ? &*text : nullptr;
}

// The output as the status entry records it.
std::string burn_output_path(const BatchSynthesisFileInput& file) {
  // Takes the path from pending_status, as synthesis_file_statuses does, so the file that is
  // burned and the path shown in the task cannot differ. It needs pending_status to have set
  // output_path.
  return *pending_status(file, platform::windows_paths).output_path;
}

Result<void> burn_file(const EventSink& sink, const BatchSynthesisFileInput& file, const std::string& output) {
  // Both path checks come before the folder is made, so a file refused by them leaves no new
  // folder behind.
  if (utf8::trim(file.video_path).empty()) return fail("Missing video path");
  if (auto same = media::check_output_differs_from_input(output, file.video_path); !same) return same;
  // A bare file name has an empty parent and needs no folder.
  if (const fs::path parent = fs::path(output).parent_path(); !parent.empty()) {
    if (auto made = projects::make_output_folder(parent); !made)
      return fail("Failed to create output directory: " + made.error());
  }
  // Holds the sink by reference and so must not be used after this function returns.
  const media::ProgressSink progress = [&sink](const media::SynthesisProgress& p) {
    sink("subtitle-synthesis-progress", records::to_text(p));
  };
  if (!file.is_bilingual) {
    const std::string* srt = filled(file.srt_content);
    if (!srt) return fail("Missing subtitle content");
    return media::burn_subtitle_single(file.video_path, *srt, output, batch_style_to_subtitle_style(file.style),
                                       progress);
  }
  auto pair = dual_burn_subtitles(file);
  if (!pair) return fail(pair.error());
  return media::burn_subtitle_dual(file.video_path, pair->first, pair->second, output,
                                   batch_style_to_subtitle_style(file.main_style),
                                   batch_style_to_subtitle_style(file.vice_style), progress);
}

void run_batch_synthesis(const EventSink& sink, const std::string& id, const Inputs& files) {
  auto& tasks = batch_tasks();
  const auto n = static_cast<std::uint32_t>(files.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    // The reference stays valid for the whole run because the loop's closure owns the vector and
    // nothing changes it.
    const auto& file = files[i];
    tasks.with_task<BatchSynthesisTask>(id, [&](BatchSynthesisTask& t) {
      t.current_file_index = i;
      t.current_stage = "processing";
      t.current_file_progress = 0.0f;
      // The worker walks inputs by position but finds the status by id; only the first status with
      // that id is changed.
      for (auto& f : t.files) {
        if (f.id != file.id) continue;
        f.status = "synthesizing";
        break;
      }
    });
    emit_batch_synthesis_progress(sink, id, i, n, &file, 0.0f, "合成中", std::nullopt);
    const std::string output = burn_output_path(file);
    if (auto r = burn_file(sink, file, output); r) {
      tasks.update_synthesis(id, file.id, "completed", std::nullopt, output);
      emit_batch_synthesis_progress(sink, id, i, n, &file, 100.0f, "completed", std::nullopt);
    } else {
      // The output path is passed for a failed file too, because update_synthesis overwrites the
      // stored path and no value would clear it.
      tasks.update_synthesis(id, file.id, "failed", r.error(), output);
      emit_batch_synthesis_progress(sink, id, i, n, &file, 0.0f, "failed", r.error());
    }
  }
  tasks.finish_synthesis(id, "completed");
  // Index n with no file is one past the last file, which sets this event apart from the per-file
  // ones.
  emit_batch_synthesis_progress(sink, id, n, n, nullptr, 100.0f, "completed_all", std::nullopt);
}

}  // namespace

std::vector<BatchSynthesisFileStatus> synthesis_file_statuses(const Inputs& files) {
  std::vector<BatchSynthesisFileStatus> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(pending_status(f, platform::windows_paths));
  return out;
}

Result<std::pair<std::string, std::string>> dual_burn_subtitles(const BatchSynthesisFileInput& file) {
  // A combined text without usable two-line blocks is not an error by itself; the separate texts
  // are tried next, and only their absence fails.
  if (const std::string* srt = filled(file.srt_content)) {
    if (auto pair = text::parse_srt_blocks(*srt)) return *pair;
  }
  const std::string* main = filled(file.main_srt_content);
  if (!main) return fail("Missing main subtitle content");
  const std::string* vice = filled(file.vice_srt_content);
  if (!vice) return fail("Missing vice subtitle content");
  return std::pair{*main, *vice};
}

std::optional<SubtitleStyle> batch_style_to_subtitle_style(const std::optional<BatchSynthesisSubtitleStyle>& style) {
  if (!style) return std::nullopt;
  // Copies just the SubtitleStyle part of the batch style. An absent style stays absent and is
  // passed on that way.
  return static_cast<const SubtitleStyle&>(*style);
}

Result<BatchSynthesisTask> start_batch_synthesis(EventSink sink, Inputs files, BatchSynthesisConfig config) {
  if (files.empty()) return fail("No files available for batch synthesis");
  // The statuses are built from files before the closure below moves the vector away.
  auto task = new_batch_task<BatchSynthesisTask>("batch_synthesis_", synthesis_file_statuses(files), std::move(config),
                                                 "preparing");
  if (auto saved = batch_tasks().insert(task); !saved) return fail(saved.error());
  // Sent before the loop is spawned, so it precedes the loop's events, and before the sink is
  // moved into the closure.
  emit_batch_synthesis_progress(sink, task.id, 0, task.total_files, nullptr, 0.0f, "preparing", std::nullopt);
  background_loops().spawn(
      [sink = std::move(sink), id = task.id, files = std::move(files)] { run_batch_synthesis(sink, id, files); });
  // A copy from the moment of the start; the loop changes the registry's task, not this one.
  return task;
}

}  // namespace quorle::batch
