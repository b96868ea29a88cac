/*
 * Builds a model description as JSON text by appending fragments to a string the caller owns. The
 * fragments bring no enclosing object of their own, so the caller opens the brace and places the
 * separators between them. Both the route from a runtime's weight map and the one from plain
 * lookup pairs end in core_describe_tensors, and core_describe_finish closes the object and hands
 * out a malloc'd copy.
 */
#include "engine/core/family_describe.h"

#include <ggml-backend.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/sonus_log.h"

void core_json_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", ch);
      out += esc;
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
}

// The leading comma means a member must already stand before this one. The key is written as it
// is, without escaping; an empty list gives [].
void core_json_int_list(std::string& out, const char* key, const std::vector<int32_t>& v) {
  out += sonus_format_string(",\"%s\":[", key);
  for (size_t i = 0; i < v.size(); ++i) out += sonus_format_string("%s%d", i ? "," : "", v[i]);
  out += "]";
}

namespace {

std::string tensor_fields(const ggml_tensor* t) {
  return sonus_format_string("\"type\":\"%s\",\"shape\":[%lld,%lld,%lld,%lld]", ggml_type_name(t->type),
                             static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                             static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
}

}  // namespace

void core_json_tensor(std::string& out, const ggml_tensor* t) {
  if (t == nullptr) {
    out += "null";
    return;
  }
  out += '{';
  out += tensor_fields(t);
  out += '}';
}

void core_describe_tensors(std::string& out, const std::map<std::string, ggml_tensor*>& tensors,
                           const std::vector<std::pair<std::string, bool>>& names) {
  std::string bound, missing;
  for (const auto& [name, required] : names) {
    auto it = tensors.find(name);
    if (it != tensors.end()) {
      bound += bound.empty() ? "{\"name\":" : ",{\"name\":";
      core_json_string(bound, name);
      bound += ',';
      bound += tensor_fields(it->second);
      bound += '}';
    } else if (required) {
      if (!missing.empty()) missing += ',';
      core_json_string(missing, name);
    }
  }
  out += "\"bound\":[";
  out += bound;
  out += "],\"missing\":[";
  out += missing;
  out += ']';
}

void core_describe_found(std::string& out, const std::vector<std::pair<std::string, ggml_tensor*>>& lookups,
                         const char* optional) {
  std::map<std::string, ggml_tensor*> found;
  std::vector<std::pair<std::string, bool>> names;
  for (const auto& [name, t] : lookups) {
    // Failed lookups stay out of the map but keep their place in names, which is how
    // core_describe_tensors comes to list them as missing.
    if (t) found[name] = t;
    names.push_back({name, optional == nullptr || name != optional});
  }
  core_describe_tensors(out, found, names);
}

void core_describe_backends(std::string& out, const core_runtime& rt) {
  out += sonus_format_string("\"backends\":{\"main\":\"%s\",\"cpu\":\"%s\",\"shared\":%s,\"threads\":%d}",
                             rt.main ? ggml_backend_name(rt.main) : "", rt.cpu ? ggml_backend_name(rt.cpu) : "",
                             rt.main == rt.cpu ? "true" : "false", rt.n_threads);
}

char* core_describe_copy(const std::string& json) {
  char* out = static_cast<char*>(std::malloc(json.size() + 1));
  if (out) std::memcpy(out, json.c_str(), json.size() + 1);
  return out;
}

// Expects out to hold an opened object in which a member may follow directly, since no comma is
// written before the tensors.
char* core_describe_finish(std::string& out, const core_runtime& rt,
                           const std::vector<std::pair<std::string, bool>>& names) {
  core_describe_tensors(out, rt.weights.tensors, names);
  out += ",";
  core_describe_backends(out, rt);
  out += "}";
  return core_describe_copy(out);
}
