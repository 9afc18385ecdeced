// brisel-production-service --ca-out <file>
// Serves the stand-in on https://127.0.0.1:<port> with a certificate authority made for this
// run (written to <file> as PEM), prints "READY <port>" and runs until standard input closes.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "service.hpp"
#include "tls.hpp"

// Makes a throwaway certificate authority, writes it where the caller can read it, then registers
// the route groups on one shared service and serves them on loopback. Standard input works as the
// lifetime handle: a watcher thread blocks on it and stops the server when it closes. Exit code 2
// means bad usage and 1 a failed setup.
int main(int argc, char** argv) {
  std::string ca_out;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--ca-out") == 0) ca_out = argv[i + 1];
  if (ca_out.empty()) {
    std::fprintf(stderr, "usage: brisel-production-service --ca-out <file>\n");
    return 2;
  }
  brisel::fakes::TestPki pki;
  if (!brisel::fakes::make_test_pki(pki)) {
    std::fprintf(stderr, "brisel-production-service: could not make the test certificates\n");
    return 1;
  }
  {
    // The inner scope closes the stream before READY is printed, so a parent waiting for that line
    // can open the whole file.
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << brisel::fakes::ca_pem(pki);
    if (!out) return 1;
  }
  brisel::fakes::Service service(pki.server_cert, pki.server_key);
  brisel::fakes::register_auth_routes(service);
  brisel::fakes::register_account_routes(service);
  brisel::fakes::register_people_routes(service);
  brisel::fakes::register_capability_routes(service);
  service.state.data_dir = std::filesystem::path(ca_out).parent_path().string();
  brisel::fakes::register_transfer_routes(service);
  brisel::fakes::register_p2p_routes(service);
  brisel::fakes::register_update_routes(service);
  brisel::fakes::register_render_routes(service);
  brisel::fakes::register_render_output_routes(service);
  brisel::fakes::register_handoff_routes(service);
  service.finish_routes();

  int port = service.server().bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  service.set_port(port);
  std::thread watcher([&service] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    service.server().stop();
  });
  // The port is already bound here. The flush matters because a piped stdout is block buffered.
  std::printf("READY %d\n", port);
  std::fflush(stdout);
  service.server().listen_after_bind();
  // The watcher may still be blocked in fread, so joining could hang, and destroying a joinable
  // thread would terminate the process.
  watcher.detach();
  return 0;
}
