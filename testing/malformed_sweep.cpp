/*
 * Damages a model file in many small ways and records how opening it ends. The intact file is read
 * once, a list of cuts and bit flips is made from its layout, and forked workers share the list by
 * index, each on a scratch file of its own. Workers report back through files named after their
 * scratch file, which the parent reads once it has waited for the worker. The session sweeps
 * supply an attempt that opens the damaged file through the engine, while open_and_close_each does
 * without workers and tries whole models in the calling process.
 */
#include "testing/malformed_sweep.h"

#include <fcntl.h>
#include <gguf.h>
#include <sys/stat.h>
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

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the tensor data starts and each tensor's data ends, from the intact file.
void layout_of(const std::string& model, size_t& data_offset, std::set<size_t>& tensor_ends) {
  // The first field is no_alloc and there is no ggml context to fill, so the tensor table is read
  // without loading the data.
  gguf_init_params ip{true, nullptr};
  gguf_context* g = gguf_init_from_file(model.c_str(), ip);
  // The outputs keep the caller's values here; malformed_sweep presets the offset to the file
  // size, so the whole file then counts as header.
  if (g == nullptr) return;
  data_offset = gguf_get_data_offset(g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i)
    tensor_ends.insert(data_offset + gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i));
  gguf_free(g);
}

// One damaged file: the first `size` bytes, with bit `bit` of byte `at` flipped when at >= 0.
struct Damage {
  size_t size;
  // Negative for a cut, in which case the bit is not used; for a flip the size is the full file
  // size.
  long at;
  int bit;
  std::string name() const {
    return at < 0 ? "cut at " + std::to_string(size)
                  : "bit " + std::to_string(bit) + " of byte " + std::to_string(at) + " flipped";
  }
};

// Replaces the contents of the file behind `fd` with `text`.
void rewrite(int fd, const std::string& text) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    std::perror("malformed_sweep: rewrite");
}

// A worker's share (every n-th damage from `first`), in a child process so that the
// workers run side by side and a crash is caught. Standard error of each attempt goes to
// `log`; faults are written one per line to `faults`, and the opened count last. The
// scratch file holds the intact model between attempts: a damage changes a byte or cuts
// the tail and is undone afterwards, so no attempt pays for writing the whole file.
[[noreturn]] void worker(const std::string& bytes, const std::vector<Damage>& damages, size_t first, size_t n,
                         const std::string& scratch, const SweepAttempt& attempt) {
  const std::string log = scratch + ".stderr", faults = scratch + ".faults";
  std::ofstream out(faults, std::ios::trunc);
  const int model_fd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const int current_fd = open((scratch + ".current").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (model_fd < 0 || current_fd < 0 || log_fd < 0) _exit(2);
  rewrite(model_fd, bytes);
  // Text still buffered belongs to the old standard error, so it is flushed before descriptor 2 is
  // pointed at the log.
  std::fflush(stderr);
  dup2(log_fd, 2);
  size_t opened = 0;
  // Stepping by the worker count splits the list without overlap: with 8 workers, worker 3 takes
  // damages 3, 11, 19 and so on.
  for (size_t i = first; i < damages.size(); i += n) {
    const Damage& d = damages[i];
    const size_t at = d.at >= 0 ? static_cast<size_t>(d.at) : 0;
    // Flipping bit 2 is an exclusive or with 4. For a cut this value is computed from byte 0 but
    // not written.
    const char flipped = static_cast<char>(bytes[at] ^ (1 << d.bit));
    bool applied = d.at >= 0 ? pwrite(model_fd, &flipped, 1, static_cast<off_t>(at)) == 1
                             : ftruncate(model_fd, static_cast<off_t>(d.size)) == 0;
    // the name first, so a crash inside the attempt can be told apart
    rewrite(current_fd, d.name());
    // the log starts empty; standard error shares its offset, which goes back to the start
    applied = applied && ftruncate(log_fd, 0) == 0 && lseek(2, 0, SEEK_SET) == 0;
    // A nonzero exit makes the parent report this worker as stopped, along with the damage named
    // in its .current file.
    if (!applied) _exit(2);
    const bool ok = attempt(scratch);
    std::fflush(stderr);
    struct stat st {};
    if (ok) {
      ++opened;
    } else if (fstat(log_fd, &st) == 0 && st.st_size == 0) {
      out << d.name() << ": refused without a line\n";
    }
    // A flip is undone by writing the one byte back. A cut at 40 of a 100 byte file is undone by
    // writing bytes 40 to 99 at offset 40, which also restores the length.
    const bool undone = d.at >= 0 ? pwrite(model_fd, &bytes[at], 1, static_cast<off_t>(at)) == 1
                                  : pwrite(model_fd, bytes.data() + d.size, bytes.size() - d.size,
                                           static_cast<off_t>(d.size)) == static_cast<ssize_t>(bytes.size() - d.size);
    if (!undone) _exit(2);
  }
  out << opened << "\n";
  // _exit runs no destructors and flushes no streams, so the faults file must be closed by hand
  // first. Leaving this way also keeps the child from running the parent's exit handlers.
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

  // A set, so a length reached both by the stride and by a tensor's end is tried once.
  std::set<size_t> cuts;
  for (size_t n = 0; n < head; ++n) cuts.insert(n);
  // A stride of 0 is raised to 1, since the loop would otherwise not advance.
  for (size_t n = head; n < bytes.size(); n += std::max<size_t>(1, data_stride)) cuts.insert(n);
  // The cut leaves out the last byte of a tensor: data ending at 1064 gives a cut at 1063.
  for (size_t end : ends)
    if (end > 0 && end - 1 < bytes.size()) cuts.insert(end - 1);
  std::vector<Damage> damages;
  for (size_t n : cuts) damages.push_back({n, -1, 0});
  // The bit moves with the byte index, so byte 10 has bit 2 flipped and eight neighbouring bytes
  // cover the eight bit positions.
  for (size_t i = 0; i < head; ++i) damages.push_back({bytes.size(), static_cast<long>(i), static_cast<int>(i % 8)});
  report.cuts = cuts.size();
  report.flips = head;

  // hardware_concurrency may return 0 when it cannot tell; the clamp then gives one worker.
  const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<pid_t> pids;
  // A child inherits unflushed buffers and could print the same text again, so both are emptied
  // before the forks.
  std::fflush(stdout);
  std::fflush(stderr);
  for (size_t w = 0; w < n; ++w) {
    const pid_t pid = fork();
    if (pid == 0) worker(bytes, damages, w, n, scratch + "." + std::to_string(w), attempt);
    // A failed fork is stored as -1 and becomes a fault in the loop below, so its share does not
    // go missing unnoticed.
    pids.push_back(pid);
  }
  for (size_t w = 0; w < n; ++w) {
    const std::string mine = scratch + "." + std::to_string(w);
    int status = 0;
    // A signal, a nonzero exit or a failed fork all land here. The .current file names the damage
    // being tried and the .stderr file holds what was printed for it.
    if (pids[w] < 0 || waitpid(pids[w], &status, 0) != pids[w] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      report.faults.push_back(read_all(mine + ".current") + ": the program stopped\n" + read_all(mine + ".stderr"));
    } else {
      std::ifstream in(mine + ".faults");
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (!lines.empty()) {
        report.opened += std::stoul(lines.back());
        // The last line is the count of opens, so the faults are the lines before it.
        report.faults.insert(report.faults.end(), lines.begin(), lines.end() - 1);
      }
    }
    for (const char* ext : {"", ".stderr", ".faults", ".current"}) std::remove((mine + ext).c_str());
  }
  return report;
}

namespace {

SweepReport sweep_through_sessions(const GgufModel& model, const char* backend, const std::vector<float>* samples) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("quorle-sweep-" + std::string(backend) + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "model.gguf";
  SweepReport report;
  if (!write_gguf(path.string(), model)) {
    report.faults.push_back("cannot write the model");
    return report;
  }
  // The attempt runs in the forked workers, which have their own copies of the captured samples
  // and backend pointers.
  report = malformed_sweep(path.string(), (dir / "damaged.gguf").string(), [&](const std::string& damaged) {
    sonus_session* s = sonus_session_open(damaged.c_str(), backend, 1);
    if (s == nullptr) return false;
    if (samples) {
      s->max_new_tokens = 4;
      sonus_result_free(sonus_session_transcribe(s, samples->data(), static_cast<int>(samples->size())));
    }
    sonus_session_close(s);
    return true;
  });
  fs::remove_all(dir);
  return report;
}

}  // namespace

SweepReport session_sweep(const GgufModel& model, const char* backend, const std::vector<float>& samples) {
  return sweep_through_sessions(model, backend, &samples);
}

SweepReport load_sweep(const GgufModel& model, const char* backend) {
  return sweep_through_sessions(model, backend, nullptr);
}

NamedModels without_each_tensor(const GgufModel& model) {
  NamedModels out;
  for (size_t i = 0; i < model.tensors.size(); ++i) {
    // A full copy per tensor, so the models are independent and a model with n tensors gives n
    // variants.
    GgufModel m = model;
    m.tensors.erase(m.tensors.begin() + static_cast<std::ptrdiff_t>(i));
    out.emplace_back("without " + model.tensors[i].name, std::move(m));
  }
  return out;
}

// The model is taken by value, so the caller's stays as it was. An existing key keeps its place in
// the list, and its value may change type.
GgufModel with_key(GgufModel model, const std::string& key, const GgufValue& value) {
  for (GgufKey& k : model.keys)
    if (k.name == key) {
      k.value = value;
      return model;
    }
  model.keys.push_back({key, value});
  return model;
}

std::vector<std::string> open_and_close_each(const NamedModels& models, const char* backend, size_t* opened) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("quorle-open-" + std::string(backend) + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "model.gguf").string();
  std::vector<std::string> faults;
  if (opened) *opened = 0;
  for (const auto& [name, model] : models) {
    if (!write_gguf(path, model)) {
      faults.push_back(name + ": cannot write the model");
      continue;
    }
    // the lines go to a file, so the caller's standard error stays readable
    std::fflush(stderr);
    // The duplicate keeps the caller's standard error reachable while descriptor 2 points at the
    // log.
    const int saved = dup(2);
    const std::string log = (dir / "stderr.txt").string();
    // Truncating on open clears the previous model's lines, so the check for an empty log concerns
    // this model alone.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    ::close(fd);
    sonus_session* s = sonus_session_open(path.c_str(), backend, 1);
    if (s) sonus_session_close(s);
    // Lines still in the buffer must reach the log before descriptor 2 is switched back, or a
    // refusal that did print would look silent.
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    if (s) {
      if (opened) ++*opened;
    } else if (read_all(log).empty()) {
      faults.push_back(name + ": refused without a line");
    }
  }
  fs::remove_all(dir);
  return faults;
}

}  // namespace quorle::testing
