/*
 * Runs the online transcription flow for one call and answers with its reply or its error.
 */
#include "app/online_commands.h"

#include "online/online_transcript.h"
#include "records/transcript_options.h"

namespace quorle::app {

Result<Answer> transcribe_audio_online(Call& call) {
  auto options = call.arg<TranscriptOptions>("options");
  online::AppFlowHooks hooks;
  // The hook borrows the call, so it must not run after this function returns.
  hooks.emit = [&call](const Json& payload) { call.emit(std::string(online::kProgressEvent), payload); };
  auto reply = online::online_transcribe_app_flow(options, hooks);
  if (!reply) return fail(reply.error());
  return Answer::value(*reply);
}

}  // namespace quorle::app
