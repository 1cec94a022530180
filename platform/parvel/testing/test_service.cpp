// A service process for the transport's tests: serves the test handler on a local socket in the
// given directory until it is killed, and ends by itself after a minute so that nothing outlives
// a broken test. Prints "ready" once it listens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/parvel/server/service_server.h"
#include "platform/parvel/testing/transport_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket directory>\n", argv[0]);
    return 2;
  }
  ParvelTesting::TestHandler handler;
  Parvel::Server::ServerOptions options;
  options.socketDirectory = argv[1];
  options.localServices = {ParvelTesting::kService};
  std::unique_ptr<Parvel::Server::ServiceServer> server;
  if (Parvel::Server::ServiceServer::Start(options, handler, server).GetCode() != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
