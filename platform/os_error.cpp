#include "platform/os_error.h"

#include <system_error>

namespace quorle::platform {

std::string os_error_text(int code) {
  std::string s = std::system_category().message(code);
  s.append(" (os error ").append(std::to_string(code)).push_back(')');
  return s;
}

}  // namespace quorle::platform
