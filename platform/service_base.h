#pragma once
// The base address of the maker's online service. Callers join it with their
// fixed path ("/api/task/end") by plain concatenation.

#include <string>

namespace quorle::platform {

// The address compiled in (build setting QUORLE_API_BASE_URL): HTTPS, no path,
// no trailing slash.
std::string builtin_api_base_url();

// API_URL when it is set, valid UTF-8 and not blank (taken as it is, spaces
// and slashes included), else the built-in address. Read on every call, and
// each use of the override is logged.
std::string api_base_url();

// The default endpoint of the user's own chat-completion settings. It always
// stays on the built-in address; API_URL does not move it.
std::string default_llm_endpoint();

}  // namespace quorle::platform
