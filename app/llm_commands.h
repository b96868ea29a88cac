#pragma once
// Bodies of the language-model and service-accounting commands: one chat
// completion, task start and end, run logs, the model price list, the model
// of a task type and the service's remote correction.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> run_llm(Call& call);
Result<Answer> get_model_name(Call& call);
Result<Answer> start_task(Call& call);
Result<Answer> end_task_success(Call& call);
Result<Answer> end_task_failed(Call& call);
Result<Answer> run_log(Call& call);
Result<Answer> get_llm_models(Call& call);
Result<Answer> run_correction_api(Call& call);

}  // namespace quorle::app
