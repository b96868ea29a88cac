#pragma once
// The malformed-file sweep every model family runs on a small model of its own: the file
// cut short at every byte of its header, keys and tensor table (and at a stride through
// the tensor data), then one bit flipped in every byte of the keys and tensor table. Each
// damaged file goes to the family's attempt, which opens it (and when that works, uses
// it); a failed open must have written a line on standard error. Run it in a program
// built with AddressSanitizer so that a read out of bounds fails the run.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "testing/gguf_writer.h"

namespace quorle::testing {

// Opens the model at `path`; true when it opened (and was then used), false when refused.
using SweepAttempt = std::function<bool(const std::string& path)>;

struct SweepReport {
  size_t cuts = 0, flips = 0, opened = 0;
  std::vector<std::string> faults;  // "cut at N: refused without a line" ...
};

// data_stride: cuts inside the tensor data every that many bytes (the cut at each
// tensor's end is always tried). `scratch` names the files the sweep may overwrite. The
// attempts run in worker processes side by side; one that stops the program is a fault.
SweepReport malformed_sweep(const std::string& model, const std::string& scratch, const SweepAttempt& attempt,
                            size_t data_stride = 4096);

// The sweep of a recogniser's model through the engine's session interface: the model is
// written to a folder of its own, and each damaged copy is opened with `backend` and, when it
// opens, transcribes `samples` with at most 4 new tokens (damaged texts may hide the end
// token).
SweepReport session_sweep(const GgufModel& model, const char* backend, const std::vector<float>& samples);

// Named models for open_and_close_each.
using NamedModels = std::vector<std::pair<std::string, GgufModel>>;

// The model once without each of its tensors, named after the one left out.
NamedModels without_each_tensor(const GgufModel& model);

// The model with `key` set to `value` (added when it has no such key), for the failing
// variants of a family's keys.
GgufModel with_key(GgufModel model, const std::string& key, const GgufValue& value);

// Writes each model, opens it with `backend` through the session interface and closes it.
// Faults: a model that cannot be written, or an open refused without a line. `opened`
// counts the opens that worked.
std::vector<std::string> open_and_close_each(const NamedModels& models, const char* backend, size_t* opened);

// The sweep of a family that only loads: each damaged copy is opened with `backend` through
// the session interface and closed again.
SweepReport load_sweep(const GgufModel& model, const char* backend);

}  // namespace quorle::testing
