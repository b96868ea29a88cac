#include "testing/malformed_sweep.h"

#include <fcntl.h>
#include <gguf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <filesystem>
#include <thread>

#include "engine/core/sonus_session.h"
#include "engine/sonus.h"

namespace quorle::testing {
namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& bytes, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(n));
}

// Where the tensor data starts and each tensor's data ends, from the intact file.
void layout_of(const std::string& model, size_t& data_offset, std::set<size_t>& tensor_ends) {
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(model.c_str(), ip);
  if (g == nullptr) return;
  data_offset = gguf_get_data_offset(g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i)
    tensor_ends.insert(data_offset + gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i));
  gguf_free(g);
}

// One damaged file: the first `size` bytes, with bit `bit` of byte `at` flipped when at >= 0.
struct Damage {
  size_t size;
  long at;
  int bit;
  std::string name() const {
    return at < 0 ? "cut at " + std::to_string(size)
                  : "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
  }
};

// A worker's share (every n-th damage from `first`), in a child process so that the
// workers run side by side and a crash is caught. Standard error of each attempt goes to
// `log`; faults are written one per line to `faults`, and the opened count last.
[[noreturn]] void worker(const std::string& bytes, const std::vector<Damage>& damages, size_t first, size_t n,
                         const std::string& scratch, const SweepAttempt& attempt) {
  const std::string log = scratch + ".stderr", faults = scratch + ".faults";
  std::ofstream out(faults, std::ios::trunc);
  size_t opened = 0;
  std::string damaged;
  for (size_t i = first; i < damages.size(); i += n) {
    const Damage& d = damages[i];
    damaged.assign(bytes, 0, d.size);
    if (d.at >= 0) damaged[static_cast<size_t>(d.at)] = static_cast<char>(damaged[static_cast<size_t>(d.at)] ^ (1 << d.bit));
    write_all(scratch, damaged, damaged.size());
    // the name first, so a crash inside the attempt can be told apart
    { std::ofstream(scratch + ".current", std::ios::trunc) << d.name(); }
    std::fflush(stderr);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    const bool ok = attempt(scratch);
    std::fflush(stderr);
    if (ok) {
      ++opened;
    } else if (read_all(log).empty()) {
      out << d.name() << ": refused without a line\n";
    }
  }
  out << opened << "\n";
  out.close();
  _exit(0);
}

}  // namespace

SweepReport malformed_sweep(const std::string& model, const std::string& scratch, const SweepAttempt& attempt,
                            size_t data_stride) {
  SweepReport report;
  const std::string bytes = read_all(model);
  size_t data_offset = bytes.size();
  std::set<size_t> ends;
  layout_of(model, data_offset, ends);
  const size_t head = std::min(data_offset, bytes.size());

  std::set<size_t> cuts;
  for (size_t n = 0; n < head; ++n) cuts.insert(n);
  for (size_t n = head; n < bytes.size(); n += std::max<size_t>(1, data_stride)) cuts.insert(n);
  for (size_t end : ends)
    if (end > 0 && end - 1 < bytes.size()) cuts.insert(end - 1);
  std::vector<Damage> damages;
  for (size_t n : cuts) damages.push_back({n, -1, 0});
  for (size_t i = 0; i < head; ++i) damages.push_back({bytes.size(), static_cast<long>(i), static_cast<int>(i % 8)});
  report.cuts = cuts.size();
  report.flips = head;

  const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<pid_t> pids;
  std::fflush(stdout);
  std::fflush(stderr);
  for (size_t w = 0; w < n; ++w) {
    const pid_t pid = fork();
    if (pid == 0) worker(bytes, damages, w, n, scratch + "." + std::to_string(w), attempt);
    pids.push_back(pid);
  }
  for (size_t w = 0; w < n; ++w) {
    const std::string mine = scratch + "." + std::to_string(w);
    int status = 0;
    if (pids[w] < 0 || waitpid(pids[w], &status, 0) != pids[w] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      report.faults.push_back(read_all(mine + ".current") + ": the program stopped\n" + read_all(mine + ".stderr"));
    } else {
      std::ifstream in(mine + ".faults");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (!lines.empty()) {
        report.opened += std::stoul(lines.back());
        report.faults.insert(report.faults.end(), lines.begin(), lines.end() - 1);
      }
    }
    for (const char* ext : {"", ".stderr", ".faults", ".current"}) std::remove((mine + ext).c_str());
  }
  return report;
}

SweepReport session_sweep(const GgufModel& model, const char* backend, const std::vector<float>& samples) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quorle-sweep-" + std::string(backend) + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "model.gguf";
  SweepReport report;
  if (!write_gguf(path.string(), model)) {
    report.faults.push_back("cannot write the model");
    return report;
  }
  report = malformed_sweep(path.string(), (dir / "damaged.gguf").string(), [&](const std::string& damaged) {
    sonus_session* s = sonus_session_open(damaged.c_str(), backend, 1);
    if (s == nullptr) return false;
    s->max_new_tokens = 4;
    sonus_result_free(sonus_session_transcribe(s, samples.data(), static_cast<int>(samples.size())));
    sonus_session_close(s);
    return true;
  });
  fs::remove_all(dir);
  return report;
}

}  // namespace quorle::testing
