#pragma once
// Commands on files and folders the page names, and the system opener.

#include "app/commands.h"

namespace quorle::app {

Result<Answer> get_app_data_dir(Call& call);
Result<Answer> get_app_data_directory(Call& call);
Result<Answer> get_download_dir(Call& call);
Result<Answer> delete_file(Call& call);
Result<Answer> create_dir_all(Call& call);
Result<Answer> file_exists(Call& call);
Result<Answer> open_file(Call& call);
Result<Answer> show_in_folder(Call& call);
Result<Answer> create_project_folder(Call& call);
Result<Answer> delete_project_folder(Call& call);
Result<Answer> remove_project_store(Call& call);

}  // namespace quorle::app
