#pragma once
// Commands that tell the page about the machine and the program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.h"

namespace quorle::app {

Result<Answer> get_platform(Call& call);
Result<Answer> get_os_version(Call& call);
Result<Answer> get_app_version(Call& call);
Result<Answer> get_hostname(Call& call);
Result<Answer> get_system_fonts(Call& call);
Result<Answer> get_screen_size(Call& call);
Result<Answer> check_disk_space(Call& call);

// The folder part of a path (trailing slashes ignored); none for an empty path
// or a root. A bare name has the empty folder.
std::optional<std::string> path_parent(std::string_view path);

// The reply of check_disk_space: what is available and what is needed (the
// estimate plus 100 MiB, wrapping at 2^64), both also in whole MiB.
Json disk_space_check(uint64_t available, uint64_t estimated);

}  // namespace quorle::app
