// The tarnwick tool: serves one command from its command line to its exit status.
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
#include "enterprise/common/dml/tools/tarnwick/usage.h"
#include "enterprise/common/ipc/client/lib/client.h"

int main(int argc, char** argv) {
  Tarnwick::Arguments arguments(static_cast<uint32_t>(argc), argv);
  if (!arguments.Parse()) {
    Tarnwick::PrintUsage();
    // A malformed command line is a failure, so it must not end with status 0.
    return static_cast<int>(arguments.failure.GetCode());
  }

  // Deinitializes the library on every way out, a failed initialization included.
  Binding::ScopedIPCClient ipcClient;
  const Common::Error initError = Binding::InitIPCClient();
  if (initError.GetCode() != Common::NoError.GetCode()) {
    std::cout << Tarnwick::ErrorToText(initError) << std::endl;
    return Tarnwick::ExitStatus(initError);
  }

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
    std::cout << Tarnwick::ErrorToText(error) << std::endl;
    Common::Trace(Common::TraceErrorLevel, error);
    return Tarnwick::ExitStatus(error);
  }
}
