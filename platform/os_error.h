#pragma once
// The operating system's text for an error code, in the form users and peers
// see everywhere: "MESSAGE (os error N)".

#include <string>

namespace quorle::platform {

std::string os_error_text(int code);

}  // namespace quorle::platform
