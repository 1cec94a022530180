// Every kind of exception made into a Common::Error.
#include "platform/storrow/failure_guard.h"

#include <exception>
#include <new>

#include "core/common/catalogue.h"
#include "core/common/utf.h"
#include "platform/storrow/store_errors.h"

namespace Storrow {
namespace {

Common::Error OutOfMemory() noexcept {
  return Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord());
}

}  // namespace

Common::Error CurrentFailure(Common::LineTag tag) noexcept {
  try {
    try {
      throw;
    } catch (const Common::Error& error) {
      return error;
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    } catch (const std::exception& exception) {
      return MakeStoreError(ERROR_UNEXPECTED, Common::Msg::StorrowUnexpectedFailure,
                            {Common::Utf8ToUtf16(exception.what())}, tag);
    } catch (...) {
      return MakeStoreError(ERROR_UNEXPECTED, Common::Msg::StorrowUnknownFailure, {}, tag);
    }
  } catch (...) {
    // Making the error failed, which only a lack of memory does.
    return OutOfMemory();
  }
}

}  // namespace Storrow
