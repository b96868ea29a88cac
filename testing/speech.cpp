/*
 * Makes spoken test audio with espeak-ng, sox and ffmpeg, and scores recognised text against what
 * was said. spoken_word() returns the trimmed samples of one text; speak() runs it for many words
 * on worker threads, then joins the results in order and reads each word's times off the length of
 * the audio so far. The WAV and MP4 writers build on these. Scoring rests on edit_table(), whose
 * last cell is the distance and whose cells matched_words() walks back through.
 */
#include "testing/speech.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testing/fixtures.h"

namespace quorle::testing {

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;

// The voices and variants the fixture models were trained on.
const char* const kVoices[] = {"en-us",      "en-gb",     "en-gb-scotland", "en-029",
                               "en-gb-x-rp", "en-us-nyc", "en-gb-x-gbclan", "en-gb-x-gbcwmd"};
const char* const kVariants[] = {"m1", "m2", "m3", "m4", "m5", "m6",    "m7",
                                 "f1", "f2", "f3", "f4", "f5", "klatt", "klatt2"};

// Speech as 16 kHz samples, its leading and trailing silence cut off.
std::vector<std::int16_t> spoken_word(const std::string& word, const Voice& voice, const fs::path& raw) {
  // espeak-ng writes the file that sox then reads, so calls running at the same time need
  // different `raw` paths.
  run_tool("espeak-ng", {"-v", voice.name, "-s", std::to_string(voice.speed), "-p", std::to_string(voice.pitch), "-w",
                         raw.string(), word});
  // This use of sox's silence effect trims only the start of a sound, so the audio is trimmed,
  // reversed, trimmed again and reversed back. Sound counts as begun once it stays above -45 dB
  // for 5 ms.
  const std::string bytes = run_tool("sox", {raw.string(),
                                             "-t",
                                             "raw",
                                             "-e",
                                             "signed-integer",
                                             "-b",
                                             "16",
                                             "-c",
                                             "1",
                                             "-r",
                                             std::to_string(kRate),
                                             "-",
                                             "silence",
                                             "1",
                                             "0.005",
                                             "-45d",
                                             "reverse",
                                             "silence",
                                             "1",
                                             "0.005",
                                             "-45d",
                                             "reverse"});
  // Two bytes make one sample.
  std::vector<std::int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  if (pcm.empty()) throw std::runtime_error("espeak-ng made no sound for '" + word + "'");
  return pcm;
}

// Levenshtein table of two lists, (n + 1) x (m + 1).
std::vector<std::vector<std::size_t>> edit_table(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // d[i][j] is the cost of turning the first i items of `a` into the first j of `b`. For {"big",
  // "dog"} against {"dog"}, d[2][1] takes the diagonal d[1][0] = 1 plus 0 for the equal words,
  // giving 1.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d;
}

std::vector<std::string> letters_of(const std::string& text) {
  std::vector<std::string> out;
  // Works on bytes, so a character outside ASCII counts as several letters; case and punctuation
  // still count.
  for (char c : text)
    if (c != ' ') out.emplace_back(1, c);
  return out;
}

}  // namespace

fs::path speech_fixtures_dir() { return QUORLE_SPEECH_FIXTURES; }

std::string speech_fixture_missing(const std::string& file) {
  std::error_code ec;
  const fs::path p = speech_fixtures_dir() / file;
  // With the error code a folder that can't be read counts as missing instead of throwing.
  if (fs::is_regular_file(p, ec)) return {};
  return "speech fixture " + p.string() +
         " not found (configure QUORLE_SPEECH_FIXTURES to the folder of the small "
         "speech models)";
}

const std::vector<std::string>& speech_fixture_words() {
  // random_phrases() picks from this list by index, so changing its order or length changes the
  // phrases a seed gives.
  static const std::vector<std::string> words = {
      "zero",  "one",  "two",  "three", "four", "five",  "six",  "seven", "eight", "nine",  "yes",   "no",
      "stop",  "go",   "left", "right", "up",   "down",  "on",   "off",   "red",   "green", "blue",  "black",
      "white", "cat",  "dog",  "bird",  "fish", "house", "tree", "water", "fire",  "light", "open",  "close",
      "start", "time", "day",  "night", "big",  "small", "hot",  "cold",  "fast",  "slow",  "hello", "world"};
  return words;
}

std::string Utterance::text() const {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.word;
  }
  return out;
}

std::vector<std::int16_t> speak(const std::vector<Phrase>& phrases, double word_gap, double tail,
                                std::vector<Utterance>* phrases_out) {
  // Every word first, side by side: the tools spend most of their time starting up.
  struct Job {
    // Points into `phrases`, which outlives the workers because they are joined before speak()
    // returns.
    const std::string* word;
    const Voice* voice;
    std::vector<std::int16_t> pcm;
    std::string error;
  };
  std::vector<Job> jobs;
  for (const Phrase& phrase : phrases)
    for (const auto& w : phrase.words) jobs.push_back({&w, &phrase.voice, {}, {}});
  TempDir scratch;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  // hardware_concurrency() may return 0, which the clamp turns into one worker; 6 gives 3, and 32
  // is held at 8.
  const unsigned n_workers = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  for (unsigned t = 0; t < n_workers; ++t)
    workers.emplace_back([&, t] {
      // One file per worker, reused from word to word, so that no two workers write to the same
      // path.
      const fs::path raw = scratch / ("word" + std::to_string(t) + ".wav");
      // The atomic counter hands out each index once, so a job is written by a single worker and
      // needs no lock. The list itself must not grow while the workers run.
      for (std::size_t k = next++; k < jobs.size(); k = next++) {
        try {
          jobs[k].pcm = spoken_word(*jobs[k].word, *jobs[k].voice, raw);
        } catch (const std::exception& e) {
          // An exception leaving a thread would end the program, so its text is kept and thrown
          // again after the joins, the first failed job in list order winning.
          jobs[k].error = e.what();
        }
      }
    });
  for (auto& w : workers) w.join();
  for (const auto& j : jobs)
    if (!j.error.empty()) throw std::runtime_error(j.error);

  std::vector<std::int16_t> pcm;
  // Follows the jobs in the order they were made above, so both loops must visit phrases and words
  // alike.
  std::size_t job = 0;
  // 0.15 s becomes 2400 samples. The length must not be negative, as it would turn into a huge
  // count.
  auto silence = [&](double s) { pcm.insert(pcm.end(), static_cast<std::size_t>(std::lround(s * kRate)), 0); };
  // Times come from the samples really placed, so the rounding of gaps doesn't add up along the
  // audio.
  auto now = [&] { return static_cast<double>(pcm.size()) / kRate; };
  for (const Phrase& phrase : phrases) {
    silence(phrase.pause_before);
    Utterance u;
    for (std::size_t i = 0; i < phrase.words.size(); ++i) {
      if (i > 0) silence(word_gap);
      const auto& word = jobs[job++].pcm;
      // After a 0.3 s pause, a word of 8000 samples runs from 0.3 to 0.8; with a gap of 0.15 the
      // next starts at 0.95.
      const double start = now();
      pcm.insert(pcm.end(), word.begin(), word.end());
      u.words.push_back({phrase.words[i], start, now()});
    }
    if (phrases_out) phrases_out->push_back(std::move(u));
  }
  silence(tail);
  // The length is known only after the tail, and every utterance gets that of the whole audio, not
  // of its own phrase.
  if (phrases_out)
    for (auto& u : *phrases_out) u.duration = now();
  return pcm;
}

void speak_whole_to_wav(const fs::path& wav, const Phrase& phrase, double tail) {
  std::string text;
  // The inner += adds the space, except before the first word, and the outer one adds the word.
  for (const auto& w : phrase.words) (text += text.empty() ? "" : " ") += w;
  TempDir scratch;
  const auto speech = spoken_word(text, phrase.voice, scratch / "phrase.wav");
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(std::lround(phrase.pause_before * kRate)), 0);
  pcm.insert(pcm.end(), speech.begin(), speech.end());
  pcm.insert(pcm.end(), static_cast<std::size_t>(std::lround(tail * kRate)), 0);
  write_wav_16k(wav, pcm);
}

Utterance speak_to_wav(const fs::path& wav, const Phrase& phrase, double word_gap, double tail) {
  std::vector<Utterance> out;
  write_wav_16k(wav, speak({phrase}, word_gap, tail, &out));
  return out.front();
}

std::vector<Phrase> random_phrases(int count, std::uint32_t seed) {
  // Every draw advances this one generator, so adding, removing or moving a draw changes the
  // phrases that a seed gives.
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Both ends are included: within(1, 5) adds a remainder of 0 to 4 to 1.
  auto within = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1)); };
  const auto& vocabulary = speech_fixture_words();
  std::vector<Phrase> out;
  for (int k = 0; k < count; ++k) {
    Phrase p;
    const int n = within(1, 5);
    for (int i = 0; i < n; ++i) p.words.push_back(vocabulary[pick(vocabulary.size())]);
    // Gives names such as "en-us+m3", the form espeak-ng takes for a voice with a variant.
    p.voice.name = std::string(kVoices[pick(std::size(kVoices))]) + "+" + kVariants[pick(std::size(kVariants))];
    p.voice.speed = within(140, 200);
    p.voice.pitch = within(30, 70);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Phrase> paused_sentences() {
  // All of these are in speech_fixture_words(); the fixture models would not know a word from
  // outside it.
  const std::vector<std::vector<std::string>> words = {{"hello", "world", "one", "two"},
                                                       {"green", "tree", "blue", "water"},
                                                       {"big", "dog", "small", "cat"},
                                                       {"red", "light", "go", "down"},
                                                       {"night", "day", "cold", "hot"}};
  std::vector<Phrase> out;
  for (const auto& w : words) out.push_back({w, Voice{"en-us", 175, 50}, 2.5});
  return out;
}

std::vector<Utterance> make_speech_video(const fs::path& mp4, const std::vector<Phrase>& sentences, double word_gap,
                                         double tail) {
  std::vector<Utterance> out;
  // For clip.mp4 this is clip.speech.wav in the same folder, removed once ffmpeg has read it.
  const fs::path wav = mp4.parent_path() / (mp4.stem().string() + ".speech.wav");
  write_wav_16k(wav, speak(sentences, word_gap, tail, &out));
  // Any utterance would do, since each carries the full length; with no sentences the audio is the
  // tail alone. The test pattern is made to last as long, because -shortest ends the video with
  // the shorter stream.
  const double seconds = out.empty() ? tail : out.front().duration;
  run_tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds), "-i", wav.string(), "-c:v",
                      "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "48000", "-shortest", mp4.string()});
  fs::remove(wav);
  return out;
}

std::size_t edit_distance(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  return edit_table(reference, hypothesis).back().back();
}

double error_rate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  // Keeps the division below from meeting zero. The rate can pass 1: one reference word against
  // three others gives 3.
  if (reference.empty()) return hypothesis.empty() ? 0.0 : 1.0;
  return static_cast<double>(edit_distance(reference, hypothesis)) / static_cast<double>(reference.size());
}

double char_error_rate(const std::string& reference, const std::string& hypothesis) {
  return error_rate(letters_of(reference), letters_of(hypothesis));
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  // The added space ends the last word, which would otherwise never be pushed.
  for (char c : text + " ") {
    // "Don't stop, 42!" gives don't, stop and 42. Any other byte ends a word, so hyphens and
    // letters outside ASCII split it.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') {
      word += c;
    } else if (c >= 'A' && c <= 'Z') {
      word += static_cast<char>(c - 'A' + 'a');
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has no promised content, so it is emptied before the next word.
      word.clear();
    }
  }
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> matched_words(const std::vector<std::string>& reference,
                                                               const std::vector<std::string>& hypothesis) {
  const auto d = edit_table(reference, hypothesis);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = reference.size(), j = hypothesis.size();
  // Once either list is used up, the words left in the other have no partner.
  while (i > 0 && j > 0) {
    const bool same = reference[i - 1] == hypothesis[j - 1];
    // Goes back along a step that could have produced this cell, trying the diagonal first, so
    // ties are settled the same way each time. A substitution also moves diagonally but adds no
    // pair.
    if (d[i][j] == d[i - 1][j - 1] + (same ? 0 : 1)) {
      if (same) out.emplace_back(i - 1, j - 1);
      --i;
      --j;
    } else if (d[i][j] == d[i - 1][j] + 1) {
      --i;
    } else {
      --j;
    }
  }
  // Pairs were found from the end backwards; reversed, both indices rise.
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes a copy, so sorting leaves the caller's list alone.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // 1, 2, 3, 4 gives 2.5, the mean of the middle two; 1, 3, 5 gives 3.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace quorle::testing
