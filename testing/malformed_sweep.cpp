#include "testing/malformed_sweep.h"

#include <fcntl.h>
#include <gguf.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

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

// Standard error of one attempt, gathered in a file so the sweep can see whether a line
// was written.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    return read_all(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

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

}  // namespace

SweepReport malformed_sweep(const std::string& model, const std::string& scratch, const SweepAttempt& attempt,
                            size_t data_stride) {
  SweepReport report;
  const std::string bytes = read_all(model);
  size_t data_offset = bytes.size();
  std::set<size_t> ends;
  layout_of(model, data_offset, ends);
  const std::string log = scratch + ".stderr";

  auto run = [&](const std::string& what) {
    StderrToFile capture(log);
    const bool opened = attempt(scratch);
    const std::string lines = capture.finish();
    if (opened) {
      ++report.opened;
    } else if (lines.empty()) {
      report.faults.push_back(what + ": refused without a line");
    }
  };

  std::set<size_t> cuts;
  for (size_t n = 0; n < std::min(data_offset, bytes.size()); ++n) cuts.insert(n);
  for (size_t n = data_offset; n < bytes.size(); n += std::max<size_t>(1, data_stride)) cuts.insert(n);
  for (size_t end : ends)
    if (end > 0 && end - 1 < bytes.size()) cuts.insert(end - 1);
  for (size_t n : cuts) {
    write_all(scratch, bytes, n);
    run("cut at " + std::to_string(n));
    ++report.cuts;
  }
  std::string flipped = bytes;
  for (size_t i = 0; i < std::min(data_offset, bytes.size()); ++i) {
    flipped[i] = static_cast<char>(bytes[i] ^ (1 << (i % 8)));
    write_all(scratch, flipped, flipped.size());
    run("bit " + std::to_string(i % 8) + " of byte " + std::to_string(i) + " flipped");
    flipped[i] = bytes[i];
    ++report.flips;
  }
  std::remove(scratch.c_str());
  std::remove(log.c_str());
  return report;
}

}  // namespace quorle::testing
