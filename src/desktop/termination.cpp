#include "desktop/termination.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <memory>
#include <utility>

namespace brisel::desktop {

void on_termination_signals(std::function<void()> handler) {
  // Lives as long as the process: the sources are never removed.
  auto* shared = new std::function<void()>(std::move(handler));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        shared);
  }
}

}  // namespace brisel::desktop
