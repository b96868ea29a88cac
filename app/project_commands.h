#pragma once
// Bodies of the project file commands.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> save_project(Call& call);
Result<Answer> load_project(Call& call);
Result<Answer> create_result_directory(Call& call);

}  // namespace quorle::app
