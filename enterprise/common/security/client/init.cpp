// The security library in the system's conventions.
#include "enterprise/common/security/client/init.h"

#include <memory>

#include "core/common/catalogue.h"
#include "platform/wardel/security_api.h"

namespace Security {
namespace {

constexpr char kSource[] = "enterprise/common/security/client/init";

}  // namespace

Common::Error Initialize(Common::LineTag caller) {
  if (Security_Initialize(caller.tag, 0, 0) == 0) return Common::Error();
  return MakeLastError(Common::MakeLineTag(kSource, "Initialize", 34));
}

Common::Error MakeLastError(Common::LineTag tag) {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  Security_GetLastError(&block, &size);
  std::unique_ptr<uint8_t[]> owned(block);
  Common::Error error;
  if (owned) error = Common::Error::FromBlob(owned.get(), size);
  // A failure must never read back as success, whatever the block holds.
  if (error.GetCode() == 0) {
    return Common::Error(kErrorInvalidResult,
                         Common::LookupMessage(Common::Msg::SecurityInvalidResult), tag);
  }
  return error;
}

}  // namespace Security
