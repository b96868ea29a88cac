#pragma once
// English speech made at test time with espeak-ng and sox, for the small recognisers
// and aligner of the speech fixtures folder (models trained on espeak-ng speech of a
// 48-word vocabulary). Words are spoken one at a time, trimmed of their silence and
// joined by silences of known length, so every word's start and end are known.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorle::testing {

// The speech fixtures folder the build was configured with (the cache variable
// QUORLE_SPEECH_FIXTURES).
std::filesystem::path speech_fixtures_dir();
// Empty when `file` exists in that folder, else why a test that needs it skips.
std::string speech_fixture_missing(const std::string& file);

// The words the fixture models know.
const std::vector<std::string>& speech_fixture_words();

struct Voice {
  std::string name = "en-us";  // an espeak-ng voice, with "+variant" when wanted
  int speed = 160;             // words per minute
  int pitch = 50;              // 0 to 99
};

struct SpokenWord {
  std::string word;
  double start = 0, end = 0;  // seconds in the made audio
};

struct Utterance {
  std::vector<SpokenWord> words;
  double duration = 0;
  std::string text() const;  // the words with one space between them
};

// One phrase to speak: its words, the voice, the silence before it.
struct Phrase {
  std::vector<std::string> words;
  Voice voice;
  double pause_before = 0.3;
};

// The phrases one after another as 16 kHz mono samples: each word trimmed of its
// silence, `word_gap` seconds of silence between the words of a phrase, `tail` seconds
// of silence at the end. Each phrase's words come back in `phrases_out` when given.
std::vector<std::int16_t> speak(const std::vector<Phrase>& phrases, double word_gap, double tail,
                                std::vector<Utterance>* phrases_out);

// One phrase spoken in one go, as espeak-ng runs its words together, after its
// `pause_before` and followed by `tail` seconds of silence; its words' times are not known.
void speak_whole_to_wav(const std::filesystem::path& wav, const Phrase& phrase, double tail = 0.3);

// One phrase written as a 16 kHz mono WAV file.
Utterance speak_to_wav(const std::filesystem::path& wav, const Phrase& phrase, double word_gap = 0.15,
                       double tail = 0.3);

// `count` phrases of 1 to 5 of the fixtures' words, each in one of the English voices,
// variants, speeds and pitches the models were trained on; the same list for a seed.
std::vector<Phrase> random_phrases(int count, std::uint32_t seed);

// Five sentences of four words, each after 2.5 s of silence, for whole runs. A run's voice
// detector cuts them with no silence around them, which the small models hear worst on
// soft first and last sounds: these begin and end on clear ones.
std::vector<Phrase> paused_sentences();

// An MP4 of ffmpeg's test pattern with the phrases as its sound (AAC): one sentence
// per phrase, each after its pause. Returns the sentences with their times.
std::vector<Utterance> make_speech_video(const std::filesystem::path& mp4, const std::vector<Phrase>& sentences,
                                         double word_gap = 0.12, double tail = 1.0);

// Insertions, deletions and substitutions that turn one token list into the other.
std::size_t edit_distance(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);
// Edit distance between two token lists over the reference's length (1 when the
// reference is empty and the hypothesis is not).
double error_rate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis);
// The same over the characters of two texts, spaces dropped.
double char_error_rate(const std::string& reference, const std::string& hypothesis);
// Lower-case words of a text, punctuation dropped.
std::vector<std::string> words_of(const std::string& text);

// Pairs (reference index, hypothesis index) of the words an edit-distance alignment
// of the two lists matches exactly.
std::vector<std::pair<std::size_t, std::size_t>> matched_words(const std::vector<std::string>& reference,
                                                               const std::vector<std::string>& hypothesis);

double median(std::vector<double> values);

}  // namespace quorle::testing
