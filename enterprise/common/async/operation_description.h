// Turning an exception raised by a named operation into an error, and the wrapper that never
// lets that step fail.
#pragma once

#include <exception>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

namespace Async {

// Describes the exceptions of one operation as errors. Any thread.
class OperationDescription : private Common::NonCopyable {
 public:
  virtual ~OperationDescription() = default;
  virtual Common::Error DescribeException(const Common::Error& error) = 0;
  virtual Common::Error DescribeStdException(const std::exception& exception) = 0;
  virtual Common::Error DescribeUnknownException() = 0;
};

// Calls a wrapped description (borrowed) and stands in when it throws a Common::Error: the
// described error itself for DescribeException, the shared out-of-memory error for the others.
class SafeOperationDescription : public OperationDescription {
 public:
  explicit SafeOperationDescription(OperationDescription& wrapped) : wrapped_(&wrapped) {}

  Common::Error DescribeException(const Common::Error& error) override;
  Common::Error DescribeStdException(const std::exception& exception) override;
  Common::Error DescribeUnknownException() override;

 private:
  OperationDescription* wrapped_;
};

}  // namespace Async
