// The usage text of the tool.
#include "enterprise/common/dml/tools/tarnwick/usage.h"

#include <iostream>

#include "core/common/catalogue.h"
#include "core/common/utf.h"

namespace Tarnwick {

void PrintUsage() {
  std::cout << Common::Utf16ToUtf8(Common::LookupMessage(Common::Msg::TarnwickUsage)) << std::endl;
}

}  // namespace Tarnwick
