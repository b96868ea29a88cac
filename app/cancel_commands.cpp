/*
 * Raises the cancel flag that the call carries and answers null at once; nothing here waits for
 * running work to stop or lowers the flag again.
 */
#include <cstdio>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> cancel_transcription(Call& call) {
  call.transcription_cancel->exchange(true, std::memory_order_seq_cst);
  std::fputs("[cancel_transcription] 已设置取消标志\n", stderr);
  return Answer::null();
}

Result<Answer> cancel_ai_operation(Call& call) {
  call.ai_cancel->exchange(true, std::memory_order_seq_cst);
  std::fputs("[cancel_ai_operation] 已设置取消标志\n", stdout);
  std::fflush(stdout);
  return Answer::null();
}

}  // namespace quorle::app
