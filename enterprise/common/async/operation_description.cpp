// The safe wrapper of operation descriptions.
#include "enterprise/common/async/operation_description.h"

namespace Async {
namespace {

// Fallback for the two describers that have no Common::Error of their own to hand back.
Common::Error OutOfMemory() { return Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord()); }

}  // namespace

// When describing throws, the caller gets its own error back undescribed, so the original failure
// still reaches it.
Common::Error SafeOperationDescription::DescribeException(const Common::Error& error) {
  try {
    return wrapped_->DescribeException(error);
  } catch (const Common::Error&) {
    return error;
  }
}

// On the fallback path the text of `exception` is dropped.
Common::Error SafeOperationDescription::DescribeStdException(const std::exception& exception) {
  try {
    return wrapped_->DescribeStdException(exception);
  } catch (const Common::Error&) {
    return OutOfMemory();
  }
}

Common::Error SafeOperationDescription::DescribeUnknownException() {
  try {
    return wrapped_->DescribeUnknownException();
  } catch (const Common::Error&) {
    return OutOfMemory();
  }
}

}  // namespace Async
