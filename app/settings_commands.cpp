/*
 * Passes the settings document between the page and the settings store, turning a store error into
 * the command's failure text.
 */
#include "app/commands.h"
#include "platform/settings_store.h"

namespace quorle::app {

Result<Answer> get_app_json_data(Call&) {
  auto doc = platform::read_app_json();
  if (!doc) return fail(doc.error());
  return Answer::value(*doc);
}

Result<Answer> set_app_json_data(Call& call) {
  if (auto r = platform::set_app_json_data(call.arg<Json>("data")); !r) return fail(r.error());
  return Answer::null();
}

}  // namespace quorle::app
