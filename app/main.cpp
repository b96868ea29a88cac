#include <cstdio>

#include "quorle_version.h"

int main() {
  std::printf("quorle %s\n", QUORLE_VERSION);
  return 0;
}
