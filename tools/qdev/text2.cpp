// qdev text ROUTINE ...: the line splitting, clean-up, number-word, SRT,
// manuscript, script-conversion and formatting routines on a string or on
// standard input.

#include <charconv>
#include <cstdio>
#include <string>

#include "platform/settings_store.h"
#include "records/segment.h"
#include "text/alnum_spacing.h"
#include "text/han_convert.h"
#include "text/length_splitting.h"
#include "text/line_splitting.h"
#include "text/manuscript.h"
#include "text/number_words.h"
#include "text/recogniser_cleanup.h"
#include "text/segment_text.h"
#include "text/srt.h"
#include "text/transcript_format.h"
#include "tools/qdev/qdev.h"

namespace {

namespace t = quorle::text;
using quorle::Segment;
using Segments = std::vector<Segment>;

// Returns 2 so that a routine can leave on wrong arguments with a single return; unreadable input
// ends with 1 instead.
int bad_usage(const char* usage) {
  std::fprintf(stderr, "usage: qdev text %s\n", usage);
  return 2;
}

// Runs `fn` on the Segment list read from standard input and prints the result.
template <class F>
int on_segments(F&& fn) {
  // The whole list is parsed before fn runs, so malformed input prints one error and no partial
  // result.
  auto segs = quorle::records::from_text<Segments>(qdev::read_stdin());
  if (!segs) {
    std::printf("error: %s\n", segs.error().c_str());
    return 1;
  }
  // fn is given the list by move, so segs must not be used after this call; what is printed is the
  // list fn returns.
  std::printf("%s\n", quorle::records::to_text(fn(std::move(*segs)), quorle::json::Style::Indented).c_str());
  return 0;
}

// The text is an argument and not the format string, so a percent sign in it, as in "50%", prints
// unchanged. The constant 0 lets a routine end with a single return.
int print(const std::string& s) {
  std::printf("%s\n", s.c_str());
  return 0;
}

qdev::TextRoutine split("split", "LANG < SEGMENTS   cut segments at punctuation words", [](const qdev::Args& a) {
  // Checked before standard input is read, so a call without LANG ends at once and does not wait
  // for segments.
  if (a.empty()) return bad_usage("split LANG < SEGMENTS");
  // Capturing a by reference is enough because on_segments calls the lambda before it returns.
  return on_segments([&](Segments s) { return t::split_segments_by_comma_with_language(std::move(s), a[0]); });
});

qdev::TextRoutine split_len("split-len", "MAX < SEGMENTS   cut segments longer than MAX", [](const qdev::Args& a) {
  std::size_t max = 0;
  // The a.empty() test must come first, as a[0] does not exist otherwise. The unsigned target
  // makes from_chars refuse a minus sign: "80" gives max = 80, "-5" ends in the usage text.
  if (a.empty() || std::from_chars(a[0].data(), a[0].data() + a[0].size(), max).ec != std::errc())
    return bad_usage("split-len MAX < SEGMENTS");
  return on_segments([&](Segments s) { return t::process_whisper_result(std::move(s), max); });
});

qdev::TextRoutine gaps("close-gaps", "SECONDS < SEGMENTS   close shorter pauses", [](const qdev::Args& a) {
  double v = 0;
  if (a.empty() || std::from_chars(a[0].data(), a[0].data() + a[0].size(), v).ec != std::errc())
    return bad_usage("close-gaps SECONDS < SEGMENTS");
  return on_segments([&](Segments s) { return t::close_segment_gaps(std::move(s), v); });
});

qdev::TextRoutine cleanup("cleanup", "sanitize|join-letters|fillers|trim-end < SEGMENTS", [](const qdev::Args& a) {
  // A missing argument becomes an empty step, which matches no name below and so reaches the usage
  // text at the end.
  const std::string step = a.empty() ? "" : a[0];
  if (step == "sanitize") {
    // This routine changes the list in place, so the lambda has to return it; the other three
    // steps return their result themselves.
    return on_segments([](Segments s) {
      t::sanitize_transcript_segments(s);
      return s;
    });
  }
  if (step == "join-letters") return on_segments([](Segments s) { return t::join_spaced_letters(std::move(s)); });
  if (step == "fillers") return on_segments([](Segments s) { return t::remove_filler_words(std::move(s)); });
  if (step == "trim-end") return on_segments([](Segments s) { return t::trim_sentence_end_punctuation(std::move(s)); });
  return bad_usage("cleanup sanitize|join-letters|fillers|trim-end < SEGMENTS");
});

qdev::TextRoutine join_words("join", "WORD...   the text rebuilt from words", [](const qdev::Args& a) {
  std::vector<quorle::WordTimestamp> words;
  // Only the text comes from the command line; the numbers are zero and the last field is empty.
  // Without words an empty list is passed on, not refused.
  for (const auto& w : a) words.push_back({w, 0, 0, std::nullopt});
  return print(t::segments_text(words));
});

qdev::TextRoutine filler("is-filler", "WORD   whether a word is a filler", [](const qdev::Args& a) {
  // Both answers exit with 0, so a script has to read the printed word.
  return a.empty() ? bad_usage("is-filler WORD") : print(t::is_filler_word(a[0]) ? "true" : "false");
});

qdev::TextRoutine cjk_gaps("cjk-gaps", "TEXT   single spaces between ideographs removed", [](const qdev::Args& a) {
  return a.empty() ? bad_usage("cjk-gaps TEXT") : print(t::remove_spaces_between_cjk(a[0]));
});

qdev::TextRoutine alnum("alnum-spacing", "TEXT   spaces between ASCII words and CJK", [](const qdev::Args& a) {
  return a.empty() ? bad_usage("alnum-spacing TEXT") : print(t::space_alnum_and_cjk(a[0]));
});

qdev::TextRoutine number_words("number-words", "LANG TEXT   number and percent words as digits", [](const qdev::Args& a) {
  if (a.size() < 2) return bad_usage("number-words LANG TEXT");
  // The routine works on lists, so TEXT travels as a one-segment list and is read back from
  // element 0, which relies on at least one segment coming back. LANG is first on the command line
  // but second in the call.
  return print(t::transform_nums_for_language({Segment{std::nullopt, 0, 0, a[1], std::nullopt}}, a[0])[0].text);
});

qdev::TextRoutine srt_parse("srt-parse", "[LANG] < SRT   the SRT as manuscript text", [](const qdev::Args& a) {
  auto r = t::parse_srt(qdev::read_stdin(), a.empty() ? std::nullopt : std::optional<std::string>(a[0]));
  if (!r) {
    std::printf("error: %s\n", r.error().c_str());
    return 1;
  }
  return print(*r);
});

qdev::TextRoutine srt_blocks("srt-blocks", "< SRT   a bilingual SRT as two SRT texts", [](const qdev::Args&) {
  auto r = t::parse_srt_blocks(qdev::read_stdin());
  // Input that does not yield two texts is a normal answer here: it prints "none" and exits with
  // 0.
  if (!r) return print("none");
  return print("--- upper\n" + r->first + "\n--- lower\n" + r->second);
});

qdev::TextRoutine srt_time("srt-time", "TIME   an SRT time in seconds", [](const qdev::Args& a) {
  if (a.empty()) return bad_usage("srt-time TIME");
  auto v = t::srt_time_to_seconds(a[0]);
  return v ? print(quorle::json::format_f64(*v)) : print("error");
});

qdev::TextRoutine manuscript("manuscript", "< TEXT   a manuscript as subtitle lines", [](const qdev::Args&) {
  for (const auto& line : t::forma_draft(qdev::read_stdin())) std::printf("%s\n", line.c_str());
  return 0;
});

qdev::TextRoutine han("han", "s2t|t2s TEXT   simplified/traditional conversion", [](const qdev::Args& a) {
  if (a.size() < 2) return bad_usage("han s2t|t2s TEXT");
  // The order is swapped: the direction is a[0] but goes second. It is not checked here; a failed
  // conversion arrives as the error of r.
  auto r = t::convert_han_text(a[1], a[0]);
  if (!r) {
    std::printf("error: %s\n", r.error().c_str());
    return 1;
  }
  return print(quorle::records::to_text(*r));
});

qdev::TextRoutine format("format", "LANG < SEGMENTS   the transcript formatting (settings from app.json)",
                         [](const qdev::Args& a) {
                           if (a.empty()) return bad_usage("format LANG < SEGMENTS");
                           return on_segments([&](Segments s) {
                             // The settings are read inside the lambda, so only after the segments
                             // have parsed.
                             return t::format_transcribe_result(std::move(s), a[0],
                                                                quorle::platform::read_transcript_format_options());
                           });
                         });

}  // namespace
