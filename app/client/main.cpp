// brisel-client-runtime: the client. Everything from the run mode to the event loop is in
// `brisel::lib::run`; this entry hands it the process arguments and the builder of the
// client's application context.

#include <string>
#include <vector>

#include "client_context.hpp"
#include "client_shell/lib.hpp"
#include "core/start_trace.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  brisel::start_trace::mark("main");
  // The library's reply at many thousands of projects is made of megabytes of short-lived
  // buffers; mapped apart, they leave no heap behind them in the idle client.
  brisel::platform::map_large_buffers_apart();
  brisel::lib::ClientEntry entry;
  entry.args.assign(argv, argv + argc);
  entry.create_context = [] { return brisel::client::create_client_context(); };
  return brisel::lib::run(entry);
}
