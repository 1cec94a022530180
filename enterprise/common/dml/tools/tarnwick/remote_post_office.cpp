// The tool's road to a service.
#include "enterprise/common/dml/tools/tarnwick/remote_post_office.h"

#include <string>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/utf.h"
#include "enterprise/common/dml/client/remoting.h"
#include "enterprise/common/dml/tools/tarnwick/arguments.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"
#include "enterprise/common/dml/tools/tarnwick/service_id.h"
#include "enterprise/common/ipc/client/lib/client.h"
#include "platform/parvel/secure_string.h"

namespace Tarnwick {
namespace {

constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/main";
constexpr uint32_t kDmlService = 46;

bool Failed(const Common::Error& error) { return error.GetCode() != 0; }

// The catalogue's text, the selector appended where the text names one.
Common::Error ConnectionError(unsigned message, const std::string& service, uint32_t line) {
  std::u16string text = Common::LookupMessage(message);
  if (!service.empty()) text = Common::FormatOneArgument(text, Common::Utf8ToUtf16(service));
  return Common::Error(ERROR_CONNECTION, text,
                       Common::MakeLineTag(kSource, "CreateAccessPoint", line));
}

[[noreturn]] void RaiseConnection(unsigned message, const std::string& service, uint32_t line,
                                  const Common::Error& cause) {
  Common::Error error = ConnectionError(message, service, line);
  error.SetCause(cause);
  throw error;
}

// The connection record, whose password is overwritten before its memory is given back.
struct Credentials {
  explicit Credentials(const Arguments& arguments) {
    parameters.host = arguments.host;
    parameters.user = Common::Utf8ToUtf16(arguments.user);
    // Converted into room made beforehand (a UTF-16 text has at most as many units as its UTF-8
    // form has bytes), so that no growing copy of the password is left in freed memory.
    parameters.password.reserve(arguments.password.size());
    Common::Utf8ToUtf16(parameters.password, arguments.password.data(), arguments.password.size());
  }
  ~Credentials() { Parvel::WipeString(parameters.password); }
  Binding::ConnectionParameters parameters;
};

}  // namespace

std::unique_ptr<Binding::AccessPoint> CreateAccessPoint(const Arguments& arguments) {
  const uint32_t id = ServiceIdFromName(arguments.service);
  const uint8_t zeros[16] = {};
  Binding::AccessPoint* point = nullptr;
  if (id == kDmlService || arguments.host == "localhost") {
    const Common::Error error = Binding::ConnectLocal(id, 0, &point, zeros);
    std::unique_ptr<Binding::AccessPoint> owned(point);
    if (Failed(error)) {
      RaiseConnection(Common::Msg::TarnwickLocalConnectionFailed, arguments.service, 212, error);
    }
    return owned;
  }

  const Credentials credentials(arguments);
  const std::unique_ptr<Binding::Binder> binder = Binding::CreateBinder();
  if (!binder) {
    // The library gave no binder: as failed a bind as any, though without a cause of its own.
    throw ConnectionError(Common::Msg::TarnwickBindFailed, {}, 222);
  }
  Binding::ServiceBrowser* browser = nullptr;
  const Common::Error bound = binder->Bind(credentials.parameters, &browser);
  const std::unique_ptr<Binding::ServiceBrowser> ownedBrowser(browser);
  if (Failed(bound)) RaiseConnection(Common::Msg::TarnwickBindFailed, {}, 222, bound);
  if (!ownedBrowser) {
    throw ConnectionError(Common::Msg::TarnwickBindFailed, {}, 222);
  }
  const Common::Error connected = ownedBrowser->Connect(id, 0, &point, zeros);
  std::unique_ptr<Binding::AccessPoint> owned(point);
  if (Failed(connected)) {
    RaiseConnection(Common::Msg::TarnwickConnectFailed, arguments.service, 226, connected);
  }
  return owned;
}

std::unique_ptr<Dml::PostOffice> CreateRemotePostOffice(const Arguments& arguments) {
  const std::shared_ptr<Binding::AccessPoint> point = CreateAccessPoint(arguments);
  std::unique_ptr<Dml::PostOffice> office = Dml::Client::CreateRemoteViewProvider(point);
  if (!office) {
    throw Common::Error(ERROR_REMOTE_POST_OFFICE,
                        Common::LookupMessage(Common::Msg::TarnwickNoRemotePostOffice),
                        Common::MakeLineTag(kSource, "CreateRemotePostOffice", 238));
  }
  return office;
}

}  // namespace Tarnwick
