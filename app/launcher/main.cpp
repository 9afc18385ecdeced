// Brisel Launcher: everything from the run mode to the event loop is in
// `brisel::launcher::run_launcher`; this entry hands it the process arguments and the builder
// of the launcher's application context.

#include <string>
#include <vector>

#include "launcher/launcher.hpp"
#include "launcher_context.hpp"

int main(int argc, char** argv) {
  brisel::launcher::LauncherEntry entry;
  entry.args.assign(argv, argv + argc);
  entry.create_context = [] { return brisel::launcher_app::create_launcher_context(); };
  return brisel::launcher::run_launcher(entry);
}
