// How the tool shows an error and ends with it.
#include "enterprise/common/dml/tools/tarnwick/error_to_text.h"

#include <exception>
#include <new>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"

namespace Tarnwick {
namespace {

// Turns a Common::Error into what the process leaves behind: a UTF-8 text on a stream and an exit
// status. RunGuarded passes a command's return value through untouched; when an exception leaves
// the command instead, the matching handler hands Print an error, and Print writes the text and
// returns the status.
constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/error_to_text";

int Print(std::ostream& out, const Common::Error& error) {
  out << ErrorToText(error) << std::endl;
  return ExitStatus(error);
}

}  // namespace

std::string ErrorToText(const Common::Error& error) {
  return Common::Utf16ToUtf8(Common::GetErrorText(error));
}

int ExitStatus(const Common::Error& error) {
  const int status = static_cast<int>(error.GetCode() & 0xFF);
  return status != 0 ? status : 1;
}

int RunGuarded(const std::function<int()>& command, std::ostream& out) {
  try {
    return command();
  } catch (const Common::Error& error) {
    return Print(out, error);
  } catch (const std::bad_alloc&) {
    const Common::Error error = Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
    // Print builds strings and may run out of memory again. The handlers beside this one do not
    // cover a throw from inside it, so a nested try keeps the status.
    try {
      return Print(out, error);
    } catch (const std::bad_alloc&) {
      return ExitStatus(error);  // not even the text fits in memory
    }
  } catch (const std::exception& exception) {
    return Print(out,
                 Common::Error(ERROR_UNEXPECTED,
                               Common::FormatOneArgument(
                                   Common::LookupMessage(Common::Msg::TarnwickUnexpectedFailure),
                                   Common::Utf8ToUtf16(exception.what())),
                               Common::MakeLineTag(kSource, "RunGuarded", __LINE__)));
  }
}

}  // namespace Tarnwick
