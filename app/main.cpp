#include "alignment/ctc_segment.h"
#include "app/startup.h"
#include "platform/thread_waits.h"
#ifdef QUORLE_FAKE_ENGINE_SWITCH
#include "testing/fake_engine.h"
#endif

int main(int argc, char** argv) {
  quorle::platform::settle_thread_waits(argv);
  quorle::alignment::install_ctc_aligner();
#ifdef QUORLE_FAKE_ENGINE_SWITCH
  // Test builds: end-to-end runs transcribe without model weights.
  quorle::testing::install_fake_engine_from_env();
#endif
  return quorle::app::app_main(argc, argv);
}
