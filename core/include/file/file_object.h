// The common virtual base of every file, directory and directory iterator: the last error.
#pragma once

#include <utility>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/noncopyable.h"
#include "core/include/file/file_error.h"

// Holds the outcome of the last failed operation; file objects never throw. Operations that fail
// store their error here and return a neutral result. Not safe for concurrent use: one thread at a
// time, like the object that derives from it.
class file_object : private Common::NonCopyable {
 public:
  file_object() = default;
  virtual ~file_object() = default;

  // A device-style control request; `request` (borrowed) starts with a u64 four-character code.
  // This default refuses every code unless a failure is already stored, which it keeps.
  virtual void IOCTL(void* request);

  // Moves the held error out and leaves success in its place.
  Common::Error TakeLastError() noexcept { return std::exchange(last_error_, Common::Error()); }
  // The held error, borrowed until the next operation.
  const Common::Error& GetLastError() const noexcept { return last_error_; }
  // True when the held error is a failure (a non-zero code).
  bool Failed() const noexcept { return last_error_.GetCode() != 0; }
  // Replaces the held error; the old chain is released.
  void SetLastError(const Common::Error& error) noexcept { last_error_ = error; }
  void SetLastError(Common::Error&& error) noexcept { last_error_ = std::move(error); }

 private:
  Common::Error last_error_;
};

namespace file_object_detail {
inline constexpr char kSource[] = "core/common/file_object";
}  // namespace file_object_detail

inline void file_object::IOCTL(void*) {
  if (Failed()) return;
  SetLastError(
      FileNotSupported(Common::MakeLineTag(file_object_detail::kSource, "IOCTL", __LINE__)));
}
