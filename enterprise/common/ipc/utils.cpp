// The mode tests of the argument records.
#include "enterprise/common/ipc/utils.h"

#include "core/common/assert.h"

namespace Binding::Detail {

namespace {

constexpr char kSource[] = "enterprise/common/ipc/utils";
// No argument type of this system can be encrypted.
constexpr char kNotEncryptable[] = "!\"Value is not encryptable but encyption was requested\"";
constexpr uint32_t kEncrypted = 4;

}  // namespace

bool IsWritten(uint32_t mode) {
  if ((mode & ~kEncrypted) == 2) return false;  // a result only
  if (mode < 4) return true;
  if (mode < 8) Common::AssertionFailed(kNotEncryptable, kSource, 313);
  return false;
}

bool IsRead(uint32_t mode) {
  if ((mode & ~kEncrypted) == 1) return false;  // an input only
  if (mode < 4) return true;
  if (mode < 8) Common::AssertionFailed(kNotEncryptable, kSource, 395);
  return false;
}

}  // namespace Binding::Detail
