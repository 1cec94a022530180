// Test support: the test build of the service program (viewhost_test_service: viewhost with a
// control socket and calls that fail or wait on request) as a child process over a store made by
// the store command, with test certificates, a user file, a private socket directory and a
// control socket. Used by every test that talks to the service.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/testing/scratch_dir.h"
#include "platform/parvel/ipc_client_api.h"
#include "platform/parvel/testing/transport_test_support.h"

namespace ViewhostTesting {

inline constexpr uint32_t kService = 46;
inline constexpr char kUser[] = "reader";
inline constexpr char kPassword[] = "s3cret-Pa55";

// The test build of the service program as a child; killed and reaped when the object goes,
// however the test ends (and ended by the kernel when the test process goes). Construction waits
// (at most 10 s) for the program's port line and "ready".
class ServiceProcess {
 public:
  explicit ServiceProcess(std::vector<std::string> arguments);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  // The exit status of a service that ended by itself (bounded: 10 s); -1 otherwise.
  int ExitStatus();
  // Asks the service to stop as a user would (SIGTERM); then ExitStatus tells how it ended.
  void Terminate();
  void Kill();
  // Stops the service where it stands (SIGSTOP) and returns once it has stopped: its connections
  // stay open and nothing on them is answered until Resume (SIGCONT). Kill and the destructor end
  // a paused service too.
  void Pause();
  void Resume();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  int port_ = -1;
};

// One line to the control socket at `path`, its answer back (empty when it cannot be reached).
std::string Control(const std::string& path, const std::string& line);

// What the kernel tells of a running process; -1 where it cannot be read.
struct ProcessFigures {
  long residentKb = -1;  // VmRSS
  long peakKb = -1;      // VmHWM: the most resident memory so far
  long descriptors = -1;
  long threads = -1;
};
ProcessFigures Figures(pid_t pid);

// What every service test needs once per suite: a scratch folder with test certificates, a user
// file for kUser/kPassword and a store of the demo objects.
class ServiceWorld {
 public:
  // `name` names the scratch folder. Made() tells whether the certificates could be made.
  explicit ServiceWorld(const std::string& name);

  bool Made() const { return made_; }
  const std::string& Store() const { return store_; }
  size_t Tasks() const { return tasks_; }
  const ParvelTesting::TestCertificates& Certificates() const { return certificates_; }
  const std::string& Users() const { return users_; }
  Testing::ScratchDir& Scratch() { return scratch_; }

  // The arguments that serve `store` (the demo store when empty) as kService on `sockets`, on a
  // loopback TLS port of the kernel's choice, with the control socket `control` (none when
  // empty: then they suit the program that ships as well), a long poll of 2 s, and `extra`.
  std::vector<std::string> Arguments(const std::string& sockets, const std::string& control,
                                     const std::vector<std::string>& extra = {},
                                     const std::string& store = {}) const;

  // A TLS access point to the service on `port` as kUser with `password`, verified against the
  // test CA (the CA setting is left set; tests unset it in their tear-down).
  Common::Error ConnectTls(int port, const std::string& password,
                           std::unique_ptr<Binding::AccessPoint>& point,
                           const std::string& host = "127.0.0.1") const;

 private:
  Testing::ScratchDir scratch_;
  ParvelTesting::TestCertificates certificates_;
  bool made_ = false;
  std::string users_;
  std::string store_;
  size_t tasks_ = 0;
};

}  // namespace ViewhostTesting
