/*
 * Runs local transcription for the page through two engines' entry points and reports the fixed
 * concurrency. Both runs send their events through a sink that reaches every window, and both are
 * given the cancel flag held in the application's state, so a cancel command can signal a run it
 * did not start. The flag travels as a shared pointer, which keeps it alive for the run even if
 * the state lets go of it.
 */
#include "app/transcription_commands.h"

#include <cstdio>

#include "app/model_commands.h"
#include "app/state.h"
#include "records/command_result.h"
#include "records/service.h"
#include "transcription/engine_run.h"
#include "transcription/local_flow.h"

namespace quorle::app {

namespace {

// Transcription events go to every window, not only the caller.
transcription::EventSink every_window(Call& call) {
  // The sink keeps a pointer to the application context and not to the Call, so it may outlive
  // this call but not the context.
  AppContext* app = &call.app();
  return [app](const std::string& event, const Json& payload) { app->emit(kEveryWindow, event, payload); };
}

// The application's flag, which cancel_transcription sets; a flag of our own when the
// application holds none.
std::shared_ptr<std::atomic<bool>> cancel_flag(Call& call) {
  if (auto held = call.app().state.get<TranscriptionCancelFlag>(); held && held->flag) return held->flag;
  // Nothing outside this run holds the new flag, so cancel_transcription cannot set it.
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace

Result<Answer> transcribe_audio_sidecar(Call& call) {
  transcription::LocalTranscriptionArgs args;
  args.audio_path = call.arg<std::string>("audioPath");
  args.model = call.arg<std::string>("model");
  args.enable_gpu = call.opt_arg<bool>("enableGpu");
  args.lang = call.opt_arg<std::string>("lang");
  args.enable_dtw = call.opt_arg<bool>("enableDtw");
  args.max_subtitle_length = call.opt_arg<std::uint64_t>("maxSubtitleLength");
  auto r = transcription::transcribe_audio_local(every_window(call), args, cancel_flag(call));
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> transcript_by_transcribe_rs(Call& call) {
  auto audio = call.arg<std::string>("audioPath");
  auto model = call.opt_arg<std::string>("modelName");
  auto language = call.arg<std::string>("language");
  auto cancel = cancel_flag(call);
  // The flag is shared between runs: without this reset a cancel meant for an earlier run would
  // still be set when this one starts.
  cancel->exchange(false);
  auto sink = every_window(call);
  auto r = transcription::transcribe_by_sonus(&sink, audio, language, model, *cancel);
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

Result<Answer> get_transcription_concurrency_info(Call&) {
  std::fprintf(stderr, "Windows transcription concurrency fixed at %u\n", transcription::kMaxParallelChunks);
  TranscriptionConcurrencyInfo info;
  // All three values are equal, which leaves the page no range to choose from.
  info.concurrency = info.minConcurrency = info.maxConcurrency = transcription::kMaxParallelChunks;
  return Answer::record(info);
}

}  // namespace quorle::app
