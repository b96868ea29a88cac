#include "app/host.h"

namespace quorle::app {

void handle_command(AppContext&, const std::string& command, Json, Reply reply) {
  reply(fail("Command " + command + " not found"));
}

}  // namespace quorle::app
