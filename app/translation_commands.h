#pragma once
// The page's subtitle translation commands.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> translate_subtitle(Call& call);
Result<Answer> translate_bilingual_subtitle(Call& call);

}  // namespace quorle::app
