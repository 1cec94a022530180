// How the tool shows an error and ends with it.
#include "enterprise/common/dml/tools/tarnwick/error_to_text.h"

#include "core/common/error_text.h"
#include "core/common/utf.h"

namespace Tarnwick {

std::string ErrorToText(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

int ExitStatus(const Common::Error& error) {
  const int status = static_cast<int>(error.GetCode() & 0xFF);
  return status != 0 ? status : 1;
}

}  // namespace Tarnwick
