// quorle_file_host DIR TOKEN: serves the files of DIR as the ranged file host
// of testing/file_host.h, prints its base URL on one line, and stops when its
// standard input closes (so a test that dies takes the host with it).

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/file_io.h"
#include "testing/file_host.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorle_file_host DIR TOKEN\n");
    return 2;
  }
  quorle::testing::FileHost host(argv[2]);
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    auto bytes = quorle::platform::read_whole_file(e.path());
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().c_str());
      return 1;
    }
    host.add_file(e.path().filename().string(), std::move(*bytes));
  }
  host.start();
  std::printf("%s\n", host.url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
