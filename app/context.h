#pragma once
// The build's own data for start-up: product data, the window "main" with its
// built-in page, and the command-line definition.

#include "app/application.h"

namespace quorle::app {

GeneratedContext generate_app_context();

}  // namespace quorle::app
