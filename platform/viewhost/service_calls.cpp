// What every method of the view manager's service shares.
#include "platform/viewhost/service_calls.h"

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "platform/parvel/errors.h"

namespace Viewhost {
namespace {

constexpr char kSource[] = "platform/viewhost/service_calls";

// Indexed by method number, with slot 0 for numbers that are no method. A new method needs its
// name at its own number and a larger kMethods; a name too many does not compile.
constexpr const char* kMethodNames[kMethods + 1] = {
    "?",         "OpenDynamicView", "OpenStaticView",   "AcquireUpdates", "CloseView",
    "Subscribe", "AddInterest",     "ReadSubscription", "RemoveInterest", "Unsubscribe"};

}  // namespace

const char* MethodName(uint32_t method) {
  return method >= 1 && method <= kMethods ? kMethodNames[method] : kMethodNames[0];
}

// For method 2 the name ends in "OpenStaticView"; a number outside the table ends in "?" and still
// gives a name.
std::string ElementName(const char* kind, uint32_t method) {
  return std::string(kind) + Binding::kNameSeparator + "ViewManager" + Binding::kNameSeparator +
         MethodName(method);
}

Parvel::Server::CallResult CallFailure(unsigned code, unsigned message,
                                       const Common::LineTag& where,
                                       std::initializer_list<std::string> arguments) {
  // The packet stays empty, so the error is all the caller gets.
  return {Parvel::MakeError(code, message, where, arguments), {}};
}

std::string Seconds(std::chrono::milliseconds time) {
  // Adding 999 before the division rounds up: 1500 ms gives 2499 / 1000 = 2, 1000 ms gives 1, and
  // 0 stays 0.
  return std::to_string((time.count() + 999) / 1000);
}

// The line tag names ReadRequest because that template calls this when reading throws. The cause's
// own text becomes the second argument, as UTF-8.
Common::Error BadRequest(uint32_t method, const Common::Error& error) {
  return Parvel::MakeError(kErrorBadRequest, Common::Msg::ViewhostBadRequest,
                           Common::MakeLineTag(kSource, "ReadRequest", __LINE__),
                           {MethodName(method), Common::Utf16ToUtf8(Common::GetErrorText(error))});
}

}  // namespace Viewhost
