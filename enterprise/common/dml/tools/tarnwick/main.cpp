// The tarnwick tool: serves one command from its command line to its exit status.
#include <iostream>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/dml/tools/tarnwick/usage.h"

int main(int argc, char** argv) {
  Tarnwick::Arguments arguments(static_cast<uint32_t>(argc), argv);
  if (!arguments.Parse()) {
    Tarnwick::PrintUsage();
    // A malformed command line is a failure, so it must not end with status 0.
    return static_cast<int>(arguments.failure.GetCode());
  }

  // Connecting to a service or a database comes later; until then say so instead of pretending.
  std::cout << Common::Utf16ToUtf8(Common::LookupMessage(Common::Msg::TarnwickCommandNotAvailable))
            << std::endl;
  return 1;
}
