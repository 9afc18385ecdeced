// The update task.

#include "desktop/application.hpp"
#include "launcher/launcher.hpp"

namespace brisel::launcher {

void spawn_update_task(desktop::App& app) {
  auto state = app.state<LauncherState>();
  set_launcher_status(app, failure_status("The update check failed: this build has no update check"));
  if (state) state->update_in_progress().store(false);
}

}  // namespace brisel::launcher
