// viewhost: serves a store to the tool as the view manager, on local sockets and over TLS.
//
//   viewhost --store tasks.db --service 46 --listen 127.0.0.1:27100
//            --cert server.pem --key server.key --users users
//
// Prints the TCP port it listens on (0 without TCP) and then "ready" on standard output, and
// serves until SIGTERM or SIGINT. Passwords never pass through here: the users file holds salted
// hashes that the transport checks.
#include <string>
#include <vector>

#include "platform/viewhost/service_program.h"

int main(int argc, char** argv) {
  return Viewhost::RunProgram(std::vector<std::string>(argv + 1, argv + argc), nullptr);
}
