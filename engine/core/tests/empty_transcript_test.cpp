// A run that hears nothing answers as every family does: one empty segment over the input,
// not the failure value, whatever way the family's decoder comes to say nothing.

#include <gtest/gtest.h>

#include "engine/core/tests/model_fixture.h"
#include "engine/sonus.h"

namespace {

using namespace model_fixture;

TEST(EmptyTranscript, FamiliesThatHearNothingAnswerAnEmptySegment) {
  struct Case {
    const char* backend;
    const char* layout;
    qt::GgufParams params;
    std::vector<std::string> drop;
  };
  const Case cases[] = {
      // the prefill's choice ends the reply at once
      {"vibevoice",
       "vibevoice",
       {{"reply", "9707"},
        {"stages", "3"},
        {"ratios", "40,80"},
        {"channels", "4,4,4"},
        {"depths", "1,0,1"},
        {"first_end", "1"}},
       {}},
      // BOS is followed by EOS
      {"omniasr-llm", "omniasr", {{"kind", "llm"}, {"chain", ""}, {"vocab", "16"}}, {}},
      // the decoder ends at once and there is no CTC head to fall back on
      {"firered-asr", "firered_asr", {{"chain", ""}}, {"ctc.weight"}},
      // padding only
      {"kyutai-stt", "kyutai_stt", {{"chain", ""}}, {}},
  };
  const std::vector<float> pcm = tone(16000);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.backend);
    const fs::path path = write_layout(k.layout, std::string("silent_") + k.layout, k.params, k.drop);
    ASSERT_FALSE(path.empty());
    sonus_session* s = sonus_session_open(path.c_str(), k.backend, 2);
    ASSERT_NE(s, nullptr) << sonus_last_error();
    sonus_result* r = sonus_session_transcribe(s, pcm.data(), static_cast<int>(pcm.size()));
    ASSERT_NE(r, nullptr) << sonus_last_error();
    ASSERT_EQ(sonus_result_n_segments(r), 1);
    EXPECT_STREQ(sonus_result_segment_text(r, 0), "");
    EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
    EXPECT_EQ(sonus_result_n_tokens(r, 0), 0);
    EXPECT_STREQ(sonus_last_error(), "");
    sonus_result_free(r);
    sonus_session_close(s);
  }
}

}  // namespace
