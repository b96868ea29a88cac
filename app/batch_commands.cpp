#include "app/batch_commands.h"

#include "app/model_commands.h"
#include "batch/synthesis_queue.h"
#include "batch/task_store.h"
#include "batch/transcription_queue.h"
#include "batch/translation_queue.h"

namespace quorle::app {

namespace {

template <class Task>
Result<Answer> task_or_null(const Result<std::optional<Task>>& r) {
  if (!r) return fail(r.error());
  return *r ? Answer::record(**r) : Answer::null();
}

template <class Task>
Result<Answer> task_reply(const Result<Task>& r) {
  if (!r) return fail(r.error());
  return Answer::record(*r);
}

// The loops outlive the command: their events go to every window of the application.
batch::EventSink every_window(Call& call) {
  AppContext* app = &call.app();
  return [app](const std::string& event, const std::string& payload) { app->send_text(kEveryWindow, event, payload); };
}

Result<Answer> paused(const Result<void>& r) {
  if (!r) return fail(r.error());
  return Answer::null();
}

}  // namespace

Result<Answer> get_batch_transcription_task(Call&) {
  return task_or_null(batch::batch_tasks().current_transcription());
}

Result<Answer> get_batch_translation_task(Call&) { return task_or_null(batch::batch_tasks().current_translation()); }

Result<Answer> get_batch_synthesis_task(Call&) { return task_or_null(batch::batch_tasks().current_synthesis()); }

Result<Answer> pause_batch_transcription(Call& call) {
  return paused(batch::batch_tasks().pause_transcription(call.arg<std::string>("taskId")));
}

Result<Answer> start_batch_transcription(Call& call) {
  return task_reply(
      batch::start_batch_transcription(every_window(call), call.arg<std::vector<BatchTranscriptionFileInput>>("files"),
                                       call.arg<BatchTranscriptionConfig>("config"), call.transcription_cancel));
}

Result<Answer> resume_batch_transcription(Call& call) {
  return task_reply(batch::resume_batch_transcription(every_window(call), call.arg<std::string>("taskId"),
                                                      call.transcription_cancel));
}

Result<Answer> pause_batch_translation(Call& call) {
  return paused(batch::batch_tasks().pause_translation(call.arg<std::string>("taskId")));
}

Result<Answer> start_batch_translation(Call& call) {
  return task_reply(batch::start_batch_translation(every_window(call),
                                                   call.arg<std::vector<BatchTranslationFileInput>>("files"),
                                                   call.arg<BatchTranslationConfig>("config"), call.ai_cancel));
}

Result<Answer> start_batch_synthesis(Call& call) {
  return task_reply(batch::start_batch_synthesis(every_window(call),
                                                 call.arg<std::vector<BatchSynthesisFileInput>>("files"),
                                                 call.arg<BatchSynthesisConfig>("config")));
}

}  // namespace quorle::app
