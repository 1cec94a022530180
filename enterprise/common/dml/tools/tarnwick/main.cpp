// The tarnwick tool: serves one command from its command line to its exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/scoped_post_office.h"
#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/dml/tools/tarnwick/dml.h"
#include "enterprise/common/dml/tools/tarnwick/error_to_text.h"
#include "enterprise/common/dml/tools/tarnwick/query.h"
#include "enterprise/common/dml/tools/tarnwick/standard_output.h"
#include "enterprise/common/dml/tools/tarnwick/usage.h"
#include "enterprise/common/ipc/client/lib/client.h"

namespace {

// A standard descriptor that was closed would be taken by the next file opened, and the listing
// would land in it: it is pointed at /dev/null instead. True when it was closed.
bool PlugIfClosed(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
  const int null = ::open("/dev/null", O_WRONLY);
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

int RunCommand(int argc, char** argv) {
  Tarnwick::Arguments arguments(static_cast<uint32_t>(argc), argv);
  if (!arguments.Parse()) {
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
    // Connecting to a service comes later; until then say so instead of pretending.
    std::cout << Common::Utf16ToUtf8(
                     Common::LookupMessage(Common::Msg::TarnwickCommandNotAvailable))
              << std::endl;
    return 1;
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
  const bool outputClosed = PlugIfClosed(STDOUT_FILENO);
  PlugIfClosed(STDERR_FILENO);
  return Tarnwick::RunGuarded([&] { return RunWithOutput(argc, argv, outputClosed); }, std::cout);
}
