#include <cstdio>

#include "alignment/ctc_segment.h"
#include "quorle_version.h"

int main() {
  quorle::alignment::install_ctc_aligner();
  std::printf("quorle-cli %s\n", QUORLE_VERSION);
  return 0;
}
