#include "alignment/ctc_segment.h"
#include "app/startup.h"

int main(int argc, char** argv) {
  quorle::alignment::install_ctc_aligner();
  return quorle::app::app_main(argc, argv);
}
