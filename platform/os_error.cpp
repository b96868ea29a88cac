#include "platform/os_error.h"

#include <cstring>

namespace quorle::platform {

std::string os_error_text(int code) {
  // The English text whatever the locale: GTK switches to the user's.
  const char* text = strerrordesc_np(code);
  return std::string(text ? text : "Unknown error") + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorle::platform
