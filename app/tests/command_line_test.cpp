// quorle's command line: what the parser accepts, and what it rejects (a
// rejected command line opens the window instead of a run).

#include "app/command_line.h"

#include <gtest/gtest.h>

using quorle::app::parse_command_line;
using quorle::app::quorle_cli_definition;

// The expected names are the long ones even where the arguments use short flags. The table covers
// the value forms: separate, after an equals sign (only the first one splits, so --path=x=y gives
// x=y) and attached as in -px. A value may itself start with a dash, as in -s -5.
TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string subcommand;
    std::map<std::string, std::string> given;
  } cases[] = {
      {{}, "", {}},
      {{"installed-models"}, "installed-models", {}},
      {{"format-draft", "--path", "a b.txt"}, "format-draft", {{"path", "a b.txt"}}},
      {{"format-draft", "-p", "x"}, "format-draft", {{"path", "x"}}},
      {{"format-draft", "--path=x=y"}, "format-draft", {{"path", "x=y"}}},
      {{"format-draft", "-px"}, "format-draft", {{"path", "x"}}},
      {{"timeline-transcribe", "-n", "A", "-f", "x.wav", "-s", "-5", "--from", "pr"},
       "timeline-transcribe",
       {{"timeline-name", "A"}, {"audio-file-path", "x.wav"}, {"max-subtitle-length", "-5"}, {"from", "pr"}}},
      {{"manuscript-matching", "-t", "r.json", "-p", "m.txt", "-f", "yes"},
       "manuscript-matching",
       {{"path", "m.txt"}, {"transcribe-result-path", "r.json"}, {"enable-splite-follows-script", "yes"}}},
      {{"timeline-transcribe", "--model", ""}, "timeline-transcribe", {{"model", ""}}},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(quorle_cli_definition(), c.args);
    ASSERT_TRUE(r.ok()) << (c.args.empty() ? "" : c.args[0]) << ": " << r.error();
    EXPECT_EQ(r->subcommand, c.subcommand);
    EXPECT_FALSE(r->help);
    // An option may be listed without having been given, but then it must hold no value. That
    // differs from --model "", which holds an empty string.
    for (const auto& [name, value] : r->options) {
      auto it = c.given.find(name);
      if (it == c.given.end())
        EXPECT_FALSE(value) << name;
      else
        EXPECT_EQ(value, it->second) << name;
    }
    // The loop above sees only what the parser returned, so a given option missing from that map
    // would otherwise pass unnoticed.
    for (const auto& [name, value] : c.given) EXPECT_TRUE(r->options.count(name)) << name;
  }
}

TEST(CommandLine, Rejected) {
  // Where the fault is a repeated or unknown option, the required --path is supplied as well, so
  // its absence can't be the cause of the rejection.
  std::vector<std::vector<std::string>> cases = {
      {"transcribe"},                              // not one of quorle's subcommands
      {"--path", "x", "format-draft"},             // options belong after the subcommand
      {"format-draft"},                            // --path is required
      {"manuscript-matching", "-t", "r.json"},     // --path is required
      {"format-draft", "-p"},                      // value missing
      {"format-draft", "-p", "a", "-p", "b"},      // given twice
      {"format-draft", "-p", "a", "--verbose"},    // unknown option
      {"installed-models", "extra"},               // stray argument
      {"timeline-transcribe", "--timeline-name"},  // value missing at the end
  };
  // Printing args[0] requires every case to have at least one argument.
  for (const auto& args : cases) EXPECT_FALSE(parse_command_line(quorle_cli_definition(), args).ok()) << args[0];
}

TEST(CommandLine, HelpAndVersionAreText) {
  // Spelling out the type of the first element lets the others be plain braces, from which no
  // element type could be deduced.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-V"}, {"timeline-transcribe", "-h"}}) {
    auto r = parse_command_line(quorle_cli_definition(), args);
    ASSERT_TRUE(r.ok());
    // Version text arrives in the same help field as help text. The assertion stops the test
    // before an empty optional is dereferenced.
    ASSERT_TRUE(r->help) << args[0];
    EXPECT_FALSE(r->help->empty());
  }
}
