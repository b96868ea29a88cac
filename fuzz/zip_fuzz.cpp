// Zip extraction from any archive into a fresh folder, with a small size cap.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "models/zip_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto zip = quorle::fuzz::input_file(data, size, "model.zip");
  const auto target = quorle::fuzz::scratch() / "out";
  (void)quorle::models::extract_coreml_zip_archive(zip, target, 1u << 20);
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  return 0;
}
