// Project files: the page's whole-file read and the core's read-modify-write of project.json.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "projects/project_file.h"
#include "projects/project_io.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz::scratch() / "project";
  // Opening an output file does not create its parent folders, so this must come first.
  std::filesystem::create_directories(folder);
  // Rewritten on each run, so the previous run's update does not leak in. Loading precedes
  // updating and thus sees the raw input.
  const auto file = fuzz::input_file(data, size, "project/project.json");
  (void)projects::load_project(file.string());
  (void)projects::update_project_json(folder, [](projects::Json& doc) { doc["fuzz"] = 1; return quorle::Result<void>{}; });
  return 0;
}
