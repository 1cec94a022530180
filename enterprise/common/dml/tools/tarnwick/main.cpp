// The tarnwick tool: serves one command from its command line to its exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/dml/tools/tarnwick/dml.h"
#include "enterprise/common/dml/tools/tarnwick/error_to_text.h"
#include "enterprise/common/dml/tools/tarnwick/query.h"
#include "enterprise/common/dml/tools/tarnwick/remote_post_office.h"
#include "enterprise/common/dml/tools/tarnwick/standard_output.h"
#include "enterprise/common/dml/tools/tarnwick/usage.h"
#include "enterprise/common/ipc/client/lib/client.h"
#include "enterprise/common/security/client/init.h"

namespace {

// A standard descriptor that was closed would be taken by the next file or socket opened: the
// listing would land in it, or the wait for a character would read the service's replies. It is
// pointed at /dev/null instead (`flags` O_RDONLY or O_WRONLY). True when it was closed.
bool PlugIfClosed(int fd, int flags) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int null = ::open("/dev/null", flags);
  if (null >= 0 && null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
  return true;
}

int PrintError(std::ostream& out, const Common::Error& error) {
  out << Tarnwick::ErrorToText(error) << std::endl;
  return Tarnwick::ExitStatus(error);
}

// The password word is blanked once it has been copied, so that the process list shows it no
// longer.
void HidePassword(int argc, char** argv) {
  if (argc > 3 && argv[3] != nullptr) std::memset(argv[3], 'x', std::strlen(argv[3]));
}

int RunCommand(int argc, char** argv) {
  Tarnwick::Arguments arguments(static_cast<uint32_t>(argc), argv);
  const bool parsed = arguments.Parse();
  HidePassword(argc, argv);
  if (!parsed) {
    Tarnwick::PrintUsage();
    // A malformed command line is a failure, so it must not end with status 0.
    return static_cast<int>(arguments.failure.GetCode());
  }

  // Deinitializes the library on every way out, a failed initialization included.
  Binding::ScopedIPCClient ipcClient;
  const Common::Error initError = Binding::InitIPCClient();
  if (initError.GetCode() != Common::NoError.GetCode()) return PrintError(std::cout, initError);

  try {
    const Dml::ViewSpec query = Tarnwick::BuildQueryUnit(arguments);
    if (arguments.service == "DB") {
      // The host word is the database's connection string; a database is always reported once.
      const std::unique_ptr<Dml::PostOffice> postOffice =
          Dml::CreateScopedPostOffice(Tarnwick::StoreConnectionString(arguments.host));
      Tarnwick::Report(*postOffice, query);
      return 0;
    }
    const Common::Error security = Security::Initialize(
        Common::MakeLineTag("enterprise/common/dml/tools/tarnwick/main", "main", 272));
    if (security.GetCode() != 0) throw security;
    const std::unique_ptr<Dml::PostOffice> postOffice = Tarnwick::CreateRemotePostOffice(arguments);
    // The login has sent the password; nothing needs it any more.
    arguments.password.Wipe();
    if (arguments.report.empty()) {
      Tarnwick::Listen(*postOffice, query, std::cin);
    } else {
      Tarnwick::Report(*postOffice, query);
    }
    return 0;
  } catch (const Common::Error& error) {
    const int status = PrintError(std::cout, error);
    Common::Trace(Common::TraceErrorLevel, error);
    return status;
  }
}

// Runs the command with standard output buffered; a listing that could not be written is an
// error on standard error, whatever the command's own outcome.
int RunWithOutput(int argc, char** argv, bool outputClosed) {
  Tarnwick::StandardOutput output(STDOUT_FILENO, Tarnwick::StandardOutput::ModeOf(STDOUT_FILENO),
                                  outputClosed);
  int status;
  {
    const Tarnwick::ScopedStreamBuffer installed(std::cout, output);
    status = RunCommand(argc, argv);
  }
  const Common::Error failure = output.Finish();
  if (failure.GetCode() != 0) return PrintError(std::cerr, failure);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Input first: being the lowest, it is what the next open would take.
  PlugIfClosed(STDIN_FILENO, O_RDONLY);
  const bool outputClosed = PlugIfClosed(STDOUT_FILENO, O_WRONLY);
  PlugIfClosed(STDERR_FILENO, O_WRONLY);
  return Tarnwick::RunGuarded([&] { return RunWithOutput(argc, argv, outputClosed); }, std::cout);
}
