#pragma once
// Pieces of the JSON a family's describe operation writes: strings, integer lists, the
// tensors a load looked up (bound with type and shape, or missing), the backends, and the
// malloc'd copy handed to the caller.

#include <ggml.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime.h"

void core_json_string(std::string& out, const std::string& s);
// ,"key":[1,2,3]
void core_json_int_list(std::string& out, const char* key, const std::vector<int32_t>& v);
// {"type":"f32","shape":[a,b,c,d]} of a tensor, or null
void core_json_tensor(std::string& out, const ggml_tensor* t);
// "bound":[{"name":...,"type":...,"shape":[...]}...],"missing":[...] over (name, required)
// pairs: a present name is bound, an absent required one missing, an absent optional one left out.
void core_describe_tensors(std::string& out, const std::map<std::string, ggml_tensor*>& tensors,
                           const std::vector<std::pair<std::string, bool>>& names);
// The same over (name, what its lookup found) pairs, for a family that drops its name map
// after binding; an absent name counts as missing unless it is `optional`.
void core_describe_found(std::string& out, const std::vector<std::pair<std::string, ggml_tensor*>>& lookups,
                         const char* optional = nullptr);
// "backends":{"main":...,"cpu":...,"shared":...,"threads":N}
void core_describe_backends(std::string& out, const core_runtime& rt);
// A malloc'd copy of `json` (null when memory runs out).
char* core_describe_copy(const std::string& json);
// The common close of a loader's description: its tensors, its backends, then the copy.
char* core_describe_finish(std::string& out, const core_runtime& rt,
                           const std::vector<std::pair<std::string, bool>>& names);
