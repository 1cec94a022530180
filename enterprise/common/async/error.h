// The async framework's error codes, its two shared errors and the error makers.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "enterprise/common/async/job.h"

namespace Async {

// Codes of the module family 0xf9xxxx.
inline constexpr unsigned ERROR_INVALID_RESULT = 0xf90001;
inline constexpr unsigned ERROR_CANCELED = 0xf90002;
inline constexpr unsigned ERROR_JOB_FAILED = 0xf90004;
inline constexpr unsigned ERROR_OPERATION_EXCEPTION = 0xf90006;
inline constexpr unsigned ERROR_OPERATION_STD_EXCEPTION = 0xf90007;
inline constexpr unsigned ERROR_OPERATION_UNKNOWN_EXCEPTION = 0xf90008;
inline constexpr unsigned ERROR_NULL_FINISH_HANDLER = 0xf90015;

// A code whose error exists once per process, made on first use and released at exit.
class ErrorDescriptor {
 public:
  static constexpr int kNoText = -1;
  // `message` (a catalogue index, or kNoText) is the text of the error Get makes. It is looked
  // up with the error: a lookup before main would subscribe the catalogue to language events
  // from inside a static initializer.
  constexpr ErrorDescriptor(uint32_t code, int message) : code_(code), message_(message) {}
  ~ErrorDescriptor();
  ErrorDescriptor(const ErrorDescriptor&) = delete;
  ErrorDescriptor& operator=(const ErrorDescriptor&) = delete;

  // The shared error; every caller on every thread gets the same one. Lock-free.
  const Common::Error& Get();

 private:
  uint32_t code_;
  int message_;
  std::atomic<Common::Error*> error_{nullptr};  // owned; installed once, never replaced
};

// The shared 0xf90001 "ASYNC: The operation result is invalid.". Any thread.
const Common::Error& GetInvalidResultError();
// The shared 0xf90002 "ASYNC: The operation has been canceled.". Any thread.
const Common::Error& GetCanceledError();

// A new 0xf90002 error with the canceled text and the caller's tag.
Common::Error MakeCanceledError(Common::LineTag tag);
// A new 0xf90004 error with the description's text and tag.
Common::Error MakeJobFailedError(const EntityDescription& description);

// True when some record of the result's cause chain is the canceled error.
inline bool IsCanceled(const Common::Error& result) {
  return Common::ChainHasCode(result, ERROR_CANCELED);
}
// True for a result that counts as success: the first code is that of the success value.
inline bool IsSuccess(const Common::Error& result) {
  return result.GetCode() == Common::NoError.GetCode();
}

}  // namespace Async
