#pragma once
// The FireRedVAD model record: hyper-parameters and CPU float weights by tensor name. The
// voice-activity code loads and runs it; the session interface releases it.

#include <map>
#include <string>
#include <vector>

#include "engine/sonus.h"

struct sonus_firered_vad {
  int R = 8, H = 256, P = 128, N1 = 20, N2 = 20, S1 = 1, S2 = 1, idim = 80, odim = 1;
  std::map<std::string, std::vector<float>> weights;
};
