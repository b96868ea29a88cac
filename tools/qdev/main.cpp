/*
 * Start-up and dispatch for the qdev tool. Subcommand and TextRoutine objects with static lifetime
 * register themselves by name in two separate maps before main runs. main then looks up argv[1] in
 * the subcommand map and returns that handler's result as the exit status. Text routines are
 * reached through find_text_routine instead, and the stdin and audio readers are helpers for
 * handlers to share.
 */
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "engine/core/sonus_audio.h"
#include "platform/thread_waits.h"
#include "tools/qdev/qdev.h"

namespace qdev {
namespace {
struct Entry {
  std::string usage;
  Run run;
};
// A function-local static is built on first call, so registering constructors in other source
// files find a live map whatever order their statics are initialised in.
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
}  // namespace

Subcommand::Subcommand(const char* name, const char* usage, Run run) { table()[name] = {usage, run}; }

namespace {
std::map<std::string, Entry>& text_table() {
  static std::map<std::string, Entry> t;
  return t;
}
}  // namespace

TextRoutine::TextRoutine(const char* name, const char* usage, Run run) { text_table()[name] = {usage, run}; }

Run find_text_routine(const std::string& name) {
  auto it = text_table().find(name);
  return it == text_table().end() ? nullptr : it->second.run;
}

void print_text_routines() {
  for (const auto& [name, e] : text_table()) std::fprintf(stderr, "  %s %s\n", name.c_str(), e.usage.c_str());
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

bool load_audio(const std::string& path, std::vector<float>& pcm) {
  float* samples = nullptr;
  int32_t count = 0;
  if (sonus_audio_load(path.c_str(), &samples, &count, nullptr) != 0 || samples == nullptr) {
    std::fprintf(stderr, "error: cannot read audio from '%s'\n", path.c_str());
    return false;
  }
  // Copy before freeing: samples belongs to the sonus library, while pcm must outlive it.
  pcm.assign(samples, samples + count);
  sonus_audio_free(samples);
  return true;
}

}  // namespace qdev

int main(int argc, char** argv) {
  quorle::platform::settle_thread_waits(argv);
  auto& t = qdev::table();
  if (argc < 2 || !t.count(argv[1])) {
    std::fprintf(stderr, "usage: qdev SUBCOMMAND ...\n");
    for (const auto& [name, e] : t) std::fprintf(stderr, "  qdev %s %s\n", name.c_str(), e.usage.c_str());
    return 2;
  }
  qdev::Args args(argv + 2, argv + argc);
  return t[argv[1]].run(args);
}
