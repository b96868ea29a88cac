// Transcription through a session: best-of-N, the dispatcher's language and family
// choice, and the recipes that turn family output into segments and tokens.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <new>
#include <stdexcept>

#include "engine/core/sonus_recipes.h"
#include "engine/sonus.h"
#include "engine/core/tests/sonus_fakes.h"

namespace {

using sonus_fakes::FamilyOverride;
using sonus_fakes::malloc_copy;
using sonus_fakes::malloc_text;

// A family whose runs hand back prepared token probabilities, one list per run (an empty
// optional is a failed run), and record the call they were given.
struct Scripted {
  // The script is static because the family's functions are static and get no Scripted object. It
  // therefore outlives a test, and SetUp has to clear it.
  static inline std::deque<std::optional<std::vector<float>>> runs;
  static inline sonus_call last_call;
  static inline int calls = 0;
  // The context only has to be a non-null pointer that close can delete; transcribe ignores it.
  static void* open(const sonus_open_request&) { return new int(1); }
  static void close(void* ctx) { delete static_cast<int*>(ctx); }
  static sonus_result* transcribe(sonus_session&, void*, const float*, int n, const sonus_call& call) {
    ++calls;
    last_call = call;
    // An exhausted script acts like a failed run: the call is still counted, but it returns null.
    auto run = runs.empty() ? std::optional<std::vector<float>>() : runs.front();
    if (!runs.empty()) runs.pop_front();
    if (!run) return nullptr;
    std::vector<sonus_token> tokens;
    // Times of -1 mean that the token has none. The text carries the run's number, so the second
    // call yields " w2".
    for (float p : *run) tokens.push_back({" w" + std::to_string(calls), -1, -1, p, {}});
    // The segment text names the run, which lets a test see whose result was kept. The sample
    // count n sets the segment's end time.
    return sonus::result_text_segment(new sonus_result, n, ("run " + std::to_string(calls)).c_str(), tokens);
  }
};

// Opens a "moonshine" session whose family is Scripted. The override holds the address of ops_, so
// a test can swap a function in ops_ after the session is open and the next call uses it.
class SonusTranscribe : public testing::Test {
 protected:
  // The ops must be filled before the session opens, because opening already calls the family's
  // open.
  void SetUp() override {
    Scripted::runs.clear();
    Scripted::calls = 0;
    ops_.open = Scripted::open;
    ops_.close = Scripted::close;
    ops_.transcribe = Scripted::transcribe;
    session_ = sonus_session_open("m.gguf", "moonshine", 1);
    ASSERT_NE(session_, nullptr);
  }
  // Runs before the fixture's members are destroyed, so the family override and its ops are still
  // in place when the session closes.
  void TearDown() override { sonus_session_close(session_); }
  // The caller owns the result and frees it. Leaving out the language passes null, which counts as
  // none given.
  sonus_result* run(const char* language = nullptr) {
    return sonus_session_transcribe_ex(session_, samples_.data(), static_cast<int>(samples_.size()), language);
  }

  // Declared before family_, which takes its address, and so destroyed after it.
  sonus_family_ops ops_;
  FamilyOverride family_{"moonshine", &ops_};
  sonus_session* session_ = nullptr;
  // Three seconds of silence: at 16000 samples a second, 48000 samples end at 300 centiseconds.
  std::vector<float> samples_ = std::vector<float>(48000, 0.0f);
};

// Runs are compared by the mean of their token probabilities. In the first case run 2 has 0.9 and
// 0.7, which average 0.8 and only tie with run 1's single 0.8, so run 1 stays.
TEST_F(SonusTranscribe, BestOfKeepsTheFirstOfTheHighestScores) {
  struct Case {
    const char* what;
    // The length of this list is also the session's best_of, so each case scripts exactly as many
    // runs as the dispatcher should make.
    std::vector<std::optional<std::vector<float>>> runs;
    const char* want;  // null: no result
  };
  const Case cases[] = {
      {"equal runs keep the first", {{{0.8f}}, {{0.9f, 0.7f}}}, "run 1"},
      {"a strictly better later run wins", {{{0.5f}}, {{0.6f}}, {{0.6f}}}, "run 2"},
      {"failed runs are skipped", {std::nullopt, {{0.1f}}, std::nullopt}, "run 2"},
      {"no tokens scores 0, beaten by anything above", {{{}}, {{0.01f}}}, "run 2"},
      {"every run failing gives nothing", {std::nullopt, std::nullopt, std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    Scripted::runs.assign(c.runs.begin(), c.runs.end());
    // Restarting the count makes the texts begin at "run 1" in each case, which the wanted strings
    // rely on.
    Scripted::calls = 0;
    session_->best_of = static_cast<int>(c.runs.size());
    sonus_result* r = run();
    // Holds for failing runs too: a null from one run does not end the loop early.
    EXPECT_EQ(Scripted::calls, session_->best_of) << c.what;
    if (!c.want) {
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_STREQ(sonus_result_segment_text(r, 0), c.want) << c.what;
    sonus_result_free(r);
  }
  // whisper runs its own best-of: one dispatcher run.
  Scripted::runs.assign({{{0.1f}}, {{0.9f}}});
  Scripted::calls = 0;
  session_->best_of = 2;
  // Only the backend name changes, while the opened family is still the fake. One counted call
  // despite a best_of of 2 shows that the dispatcher goes by this name.
  session_->backend = "whisper";
  sonus_result_free(run());
  EXPECT_EQ(Scripted::calls, 1);
}

// A null session, null samples and a count of 0 are each refused before the family is reached,
// hence the call count of 0.
TEST_F(SonusTranscribe, RejectsMissingInputAndGivesTheLanguage) {
  EXPECT_EQ(sonus_session_transcribe(nullptr, samples_.data(), 10), nullptr);
  EXPECT_EQ(sonus_session_transcribe(session_, nullptr, 10), nullptr);
  EXPECT_EQ(sonus_session_transcribe(session_, samples_.data(), 0), nullptr);
  EXPECT_EQ(Scripted::calls, 0);

  struct Case {
    const char* given;
    const char* language;
    bool is_given;
  };
  // Null and the empty string both reach the family as "en" with language_given false. The flag
  // lets a recipe tell this default from a caller who asked for "en".
  for (const Case c : {Case{nullptr, "en", false}, Case{"", "en", false}, Case{"de", "de", true}}) {
    Scripted::runs.assign({{{0.5f}}});
    sonus_result* r = run(c.given);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Scripted::last_call.language, c.language);
    EXPECT_EQ(Scripted::last_call.language_given, c.is_given);
    // 48000 samples / 16000 * 100 = 300 centiseconds.
    EXPECT_EQ(sonus_result_segment_t1(r, 0), 300);
    sonus_result_free(r);
  }
}

// Samples the session refuses before any family sees them, and exceptions from inside a
// family, which end the call with a reason instead of leaving the flat interface.
TEST_F(SonusTranscribe, NonFiniteSamplesAndEscapingExceptionsAnswerNullWithAReason) {
  struct Case {
    const char* what;
    float sample;                     // put at index 3
    std::function<void()> throw_it;   // null: the family is not reached
    const char* reason;
  };
  // Each reason starts with the family name. A refused allocation gets a fixed text, another
  // standard exception passes on its what(), and a thrown non-exception such as the int 7 gets a
  // general phrase.
  const Case cases[] = {
      {"a NaN sample", std::nanf(""), nullptr, "moonshine: the samples are not all finite: sample 3 is NaN"},
      {"an infinite sample", -INFINITY, nullptr, "moonshine: the samples are not all finite: sample 3 is infinite"},
      {"an allocation refused inside the family", 0.0f, [] { throw std::bad_alloc(); },
       "moonshine: out of memory: the call asked for more memory than the system gives"},
      {"any other exception", 0.0f, [] { throw std::length_error("vector too long"); }, "moonshine: vector too long"},
      {"something that is no exception", 0.0f, [] { throw 7; }, "moonshine: unexpected failure"},
  };
  // Static so that the lambda below can reach it without a capture.
  static std::function<void()> thrower;
  // Replaces the function after SetUp has opened the session; the open session still picks it up.
  ops_.transcribe = [](sonus_session& s, void* ctx, const float* samples, int n, const sonus_call& call) {
    // Throws before Scripted counts the call, so the count stays 0 in the throwing cases.
    if (thrower) thrower();
    return Scripted::transcribe(s, ctx, samples, n, call);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted::calls = 0;
    thrower = c.throw_it;
    // Each case writes the same index, so a NaN or infinity from the case before does not linger.
    samples_[3] = c.sample;
    EXPECT_EQ(run(), nullptr);
    EXPECT_STREQ(sonus_last_error(), c.reason);
    // For the non-finite samples there is no thrower, so a family that was reached would have
    // counted 1.
    EXPECT_EQ(Scripted::calls, 0);
  }
  // The thrower and the bad sample must both be cleared, or the good run below would fail for an
  // old reason.
  thrower = nullptr;
  samples_[3] = 0.0f;
  Scripted::runs.assign({{{0.5f}}});
  sonus_result* r = run();
  EXPECT_NE(r, nullptr);  // the session stays usable
  sonus_result_free(r);

  // an open that throws gives no session, and the reason
  sonus_family_ops throwing = ops_;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void. The override uses another family name, so the fixture's session keeps its own
  // ops.
  throwing.open = [](const sonus_open_request&) -> void* { throw std::bad_alloc(); };
  FamilyOverride family{"parakeet", &throwing};
  EXPECT_EQ(sonus_session_open("m.gguf", "parakeet", 1), nullptr);
  EXPECT_STREQ(sonus_last_error(), "parakeet: out of memory: the call asked for more memory than the system gives");
}

// The ops here have open and close but no transcribe: the session opens normally, and only the
// transcription call answers null.
TEST(SonusDispatch, FamiliesWithoutATranscriptionGiveNothing) {
  sonus_family_ops ops;
  ops.open = Scripted::open;
  ops.close = Scripted::close;
  FamilyOverride kokoro("kokoro", &ops);
  sonus_session* s = sonus_session_open("k.gguf", "kokoro", 1);
  ASSERT_NE(s, nullptr);
  const float x[4] = {};
  EXPECT_EQ(sonus_session_transcribe(s, x, 4), nullptr);
  sonus_session_close(s);
}

// --- recipes ---

struct Vocab {
  std::vector<std::string> pieces;
  // Gives null for an id outside the list, such as 9 with three pieces. The pointer points into
  // pieces, so the vocabulary must outlive its use.
  static const char* text(void* ctx, int id) {
    auto& p = static_cast<Vocab*>(ctx)->pieces;
    return id >= 0 && id < static_cast<int>(p.size()) ? p[static_cast<size_t>(id)].c_str() : nullptr;
  }
};

// Builds the result with malloc throughout. The tests never free one, since the recipe that
// receives it takes it over. The count comes from ids, so probs must be at least as long.
sonus_token_result* token_result(const char* text, std::vector<int> ids, std::vector<float> probs) {
  auto* tr = static_cast<sonus_token_result*>(std::malloc(sizeof(sonus_token_result)));
  tr->text = text ? malloc_text(text) : nullptr;
  tr->ids = malloc_copy(ids);
  tr->probs = malloc_copy(probs);
  tr->count = static_cast<int>(ids.size());
  return tr;
}

TEST(SonusRecipes, TokenTextCleanUps) {
  using sonus::TokenCleanup;
  struct Case {
    const char* in;
    TokenCleanup cleanup;
    const char* want;
  };
  // Byte-pair clean-up replaces just the two pairs for space and newline; a different pair or a
  // lone trailing C4 byte stays. Special tokens are recognised by a leading "<|" and a length of
  // at least 4, with no closing mark needed: "<|ab" is dropped, "<|a" is kept.
  const Case cases[] = {
      {"\xE2\x96\x81word", TokenCleanup::kSentencePiece, " word"},
      {"\xE2\x96\x81word", TokenCleanup::kNone, "\xE2\x96\x81word"},
      {"\xC4\xA0hi\xC4\x8A", TokenCleanup::kBytePairs, " hi\n"},
      {"\xC4\xA1x\xC4", TokenCleanup::kBytePairs, "\xC4\xA1x\xC4"},
      {"<|endoftext|>", TokenCleanup::kSpecialOrBpe, ""},
      {"<|ab", TokenCleanup::kSpecialOrBpe, ""},
      {"<|a", TokenCleanup::kSpecialOrBpe, "<|a"},
      {"<|", TokenCleanup::kSpecialOrBpe, "<|"},
      {"\xC4\xA0ok", TokenCleanup::kSpecialOrBpe, " ok"},
      {nullptr, TokenCleanup::kNone, ""},
  };
  // A null input is printed as a word, because a null char pointer must not be streamed.
  for (const auto& c : cases) EXPECT_EQ(sonus::clean_token_text(c.in, c.cleanup), c.want) << (c.in ? c.in : "null");
}

TEST(SonusRecipes, TokenResultBecomesOneWholeInputSegment) {
  Vocab vocab{{"\xE2\x96\x81Hi", ",", "\xE2\x96\x81there"}};
  sonus_session session;
  session.beam_size = 3;
  static int beam_set;
  // Reset by hand, since a static keeps its value when the test is repeated in one process.
  beam_set = 0;
  sonus::token_recipe recipe{[](void*, int n) { beam_set = n; },
                             [](void*, const float*, int) {
                               return token_result("Hi, there", {0, 1, 2, 9}, {0.9f, 0.5f, 0.7f, 0.2f});
                             },
                             Vocab::text, sonus::TokenCleanup::kSentencePiece};
  const float x[1] = {};
  // The run gets 1 sample, while the separate count of 32000 sets the segment's end: 32000 / 16000
  // * 100 = 200 centiseconds.
  sonus_result* r = sonus::run_token_recipe(session, &vocab, x, 1, 32000, recipe);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(beam_set, 3);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "Hi, there");
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 200);
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2) << "the unknown id gives an empty token, which groups away";
  EXPECT_STREQ(sonus_result_token_text(r, 0, 0), "Hi,");
  // The pieces " Hi" and "," form one word, whose probability is the mean: (0.9 + 0.5) / 2 = 0.7.
  EXPECT_NEAR(sonus_result_token_p(r, 0, 0), 0.7f, 1e-6);
  EXPECT_EQ(sonus_result_token_t0(r, 0, 0), -1);
  sonus_result_free(r);

  // A null result or a null text fails the run.
  EXPECT_EQ(sonus::token_result_segment(nullptr, &vocab, 10, Vocab::text, sonus::TokenCleanup::kNone), nullptr);
  EXPECT_EQ(sonus::token_result_segment(token_result(nullptr, {0}, {1.0f}), &vocab, 10, Vocab::text,
                                        sonus::TokenCleanup::kNone),
            nullptr);
}

TEST(SonusRecipes, TextOnlyAndTimedTokens) {
  sonus_result* r = sonus::text_only_result(16000, malloc_text("just text"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(sonus_result_n_tokens(r, 0), 0);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
  sonus_result_free(r);
  EXPECT_EQ(sonus::text_only_result(16000, nullptr), nullptr);

  // Tokens with their own times: the segment spans them, probability 0 reads as 1.
  r = sonus::span_of_tokens_result("a b", {{"a", 12, 20, 0.0f}, {" b", 25, 40, 0.5f}});
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 12);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 40);
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2) << "used unchanged, not grouped";
  EXPECT_FLOAT_EQ(sonus_result_token_p(r, 0, 0), 1.0f);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), " b");
  sonus_result_free(r);
  // Without tokens there is nothing to span, so both times are 0 while the text is kept.
  r = sonus::span_of_tokens_result("text, no tokens", {});
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 0);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 0);
  sonus_result_free(r);

  r = sonus::whole_input_timed_result(16000, "a b", {{" a", 0, 5, 0.5f}, {" b", 5, 9, 0.25f}});
  // The end comes from the 16000 samples, not from the last token's 9. These tokens are also
  // grouped into words, which strips the leading space of " b".
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 100);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), "b");
  EXPECT_EQ(sonus_result_token_t0(r, 0, 1), 5);
  sonus_result_free(r);
}

TEST(SonusRecipes, CtcOutputs) {
  // Byte ranges of the text, frames scaled to centiseconds; a range past the text is cut.
  sonus_result* r = sonus::ctc_spans_result(16000, "hi you", {{0, 2, 0, 1, 0.9f}, {2, 4, 3, 4, 0.5f}}, 8);
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 2);
  EXPECT_STREQ(sonus_result_token_text(r, 0, 1), "you");
  // A span is byte offset, byte length, first frame, last frame and probability. Offset 2 with
  // length 4 is " you", trimmed to "you". At 8 centiseconds a frame, frame 3 starts at 24 and
  // frame 4, being included, ends at 5 * 8 = 40.
  EXPECT_EQ(sonus_result_token_t0(r, 0, 1), 24);
  EXPECT_EQ(sonus_result_token_t1(r, 0, 1), 40);
  sonus_result_free(r);
  r = sonus::ctc_spans_result(16000, "hi you", {{0, 2, 0, 1, 0.9f}, {5, 9, 6, 6, 0.1f}, {40, 2, 7, 7, 0.1f}}, 8);
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 1);
  // Offset 5 with length 9 is cut to "u", which has no leading space and so joins "hi". Offset 40
  // lies past the text and adds nothing.
  EXPECT_STREQ(sonus_result_token_text(r, 0, 0), "hiu") << "ranges past the text give only what lies inside";
  sonus_result_free(r);
  EXPECT_EQ(sonus::ctc_spans_result(16000, nullptr, {}, 8), nullptr);

  // wav2vec2: text is the tokens joined and trimmed; only spaces give an empty text.
  r = sonus::ctc_tokens_result(16000, {{" ", 0.9f, 0, 0}, {"hi", 0.8f, 1, 2}, {" ", 0.9f, 3, 3}}, 0.02f);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "hi");
  ASSERT_EQ(sonus_result_n_tokens(r, 0), 1);
  // A frame lasts 0.02 s, or 2 centiseconds: frames 1 to 2 start at 1 * 2 = 2 and end at (2 + 1) *
  // 2 = 6.
  EXPECT_EQ(sonus_result_token_t0(r, 0, 0), 2);
  EXPECT_EQ(sonus_result_token_t1(r, 0, 0), 6);
  sonus_result_free(r);
  // Input of nothing but spaces is still a successful run, with a segment whose text is empty.
  r = sonus::ctc_tokens_result(16000, {{" ", 0.9f, 0, 0}, {"  ", 0.9f, 1, 1}}, 0.02f);
  EXPECT_STREQ(sonus_result_segment_text(r, 0), "");
  sonus_result_free(r);
}

TEST(SonusRecipes, LanguagesOfTranslatingFamilies) {
  struct Case {
    const char* what;
    const char* session_language;
    const char* target;
    bool translate;
    sonus_call call;
    const char* canary_source;
    const char* canary_target;
    const char* gemma_source;
    const char* gemma_target;
    bool gemma_text_path;
  };
  // The source is the call's language if given, otherwise the session's. With neither, canary
  // falls back to "en" while gemma leaves the source empty. The target defaults to the source, and
  // gemma takes its text path when translate is set or the target differs from the source.
  const Case cases[] = {
      {"nothing set", "", "", false, {"en", false}, "en", "en", "", "", false},
      {"the call's language", "", "", false, {"ja", true}, "ja", "ja", "ja", "ja", false},
      {"the session's language", "fr", "", false, {"en", false}, "fr", "fr", "fr", "fr", false},
      {"a target", "", "de", false, {"en", true}, "en", "de", "en", "de", true},
      {"translate without a target", "", "", true, {"en", false}, "en", "en", "", "en", true},
      {"target equal to source", "", "en", false, {"en", true}, "en", "en", "en", "en", false},
  };
  for (const auto& c : cases) {
    sonus_session s;
    s.language = c.session_language;
    s.target_language = c.target;
    s.translate = c.translate;
    const auto canary = sonus::canary_languages(s, c.call);
    EXPECT_EQ(canary.source, c.canary_source) << c.what;
    EXPECT_EQ(canary.target, c.canary_target) << c.what;
    const auto gemma = sonus::gemma4_languages(s, c.call);
    EXPECT_EQ(gemma.source, c.gemma_source) << c.what;
    EXPECT_EQ(gemma.target, c.gemma_target) << c.what;
    EXPECT_EQ(gemma.text_path, c.gemma_text_path) << c.what;
  }

  sonus_result* r = sonus::stream_text_result("streamed", 1.234, 5.678);
  // Seconds become centiseconds by truncation: 5.678 gives 567, not 568.
  EXPECT_EQ(sonus_result_segment_t0(r, 0), 123);
  EXPECT_EQ(sonus_result_segment_t1(r, 0), 567);
  EXPECT_EQ(sonus_result_n_tokens(r, 0), 0);
  sonus_result_free(r);
}

TEST(SonusRecipes, WhisperSettingsAndSegments) {
  struct Case {
    const char* what;
    int beam_size, best_of;
    bool grammar;
    bool beam;
    int want_beam, want_best_of;
  };
  // A wanted 0 means that the setting is left to the family. Beam search and best-of exclude each
  // other, so a beam width of 4 with a best_of of 3 passes only the beam.
  const Case cases[] = {
      {"defaults are greedy with the family's best-of", 1, 1, false, false, 0, 0},
      {"best-of above 1 is passed", 1, 3, false, false, 0, 3},
      {"beam width above 1 selects beam search", 4, 3, false, true, 4, 0},
      {"a grammar forces beam search of 5", 1, 1, true, true, 5, 0},
  };
  for (const auto& c : cases) {
    sonus_session s;
    s.beam_size = c.beam_size;
    s.best_of = c.best_of;
    s.use_grammar = c.grammar;
    const auto w = sonus::whisper_settings(s, {});
    EXPECT_EQ(w.beam_search, c.beam) << c.what;
    EXPECT_EQ(w.beam_size, c.want_beam) << c.what;
    EXPECT_EQ(w.best_of, c.want_best_of) << c.what;
    EXPECT_EQ(w.use_grammar, c.grammar) << c.what;
  }
  sonus_session s;
  s.language = "fr";
  // The call's language wins over the session's only when it was given; the unasked "en" does not
  // replace "fr".
  EXPECT_EQ(sonus::whisper_settings(s, {"de", true}).language, "de");
  EXPECT_EQ(sonus::whisper_settings(s, {"en", false}).language, "fr");
  s.language.clear();
  EXPECT_EQ(sonus::whisper_settings(s, {"en", false}).language, "") << "the family default";

  // Special tokens (at or above end-of-text) and empty texts are left out.
  const auto seg = sonus::whisper_segment(" Hi.", 0, 150,
                                          {{50258, "[_SOT_]", 0, 0, 1.0f, {}},
                                           {10, " Hi", 0, 80, 0.8f, {{" Hi", 0.8f}, {" High", 0.1f}}},
                                           {11, ".", 80, 100, 0.6f, {}},
                                           {12, "", 100, 110, 0.1f, {}},
                                           {50257, "[_EOT_]", 150, 150, 1.0f, {}}},
                                          50257);
  // The limit 50257 drops ids 50258 and 50257, and id 12 has no text. What remains, " Hi" and ".",
  // groups into one word.
  ASSERT_EQ(seg.tokens.size(), 1u);
  EXPECT_EQ(seg.tokens[0].text, "Hi.");
  // The word ends with its last kept token, at 100; the dropped empty token would have moved it to
  // 110.
  EXPECT_EQ(seg.tokens[0].t1, 100);
  // The mean of 0.8 and 0.6.
  EXPECT_NEAR(seg.tokens[0].p, 0.7f, 1e-6);
  ASSERT_EQ(seg.tokens[0].alternatives.size(), 2u);
  // The segment keeps the end time it was given, whatever its tokens say.
  EXPECT_EQ(seg.t1, 150);
}

}  // namespace
