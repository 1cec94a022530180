// Turning whatever an entry point or a program's main catches into one Common::Error, so that no
// exception leaves a C entry point and no failure ends in std::terminate without a word.
#pragma once

#include "core/common/error.h"
#include "core/common/line_tag.h"

namespace Storrow {

// The exception being handled, as an error: a Common::Error unchanged, std::bad_alloc as the
// shared out-of-memory error, any other standard exception as ERROR_UNEXPECTED with its text, and
// anything else as ERROR_UNEXPECTED of an unknown kind (each with `tag`). Call only inside a catch
// block. Never throws. Any thread.
Common::Error CurrentFailure(Common::LineTag tag) noexcept;

// Runs `action` and returns success, or CurrentFailure of what it threw. Any thread.
template <class F>
Common::Error CatchAll(Common::LineTag tag, F&& action) noexcept {
  try {
    action();
  } catch (...) {
    return CurrentFailure(tag);
  }
  return Common::NoError;
}

}  // namespace Storrow
