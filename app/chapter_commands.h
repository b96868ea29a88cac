#pragma once
// The page's chapter generation command.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> generate_chapters(Call& call);

}  // namespace quorle::app
