// Building and raising the type-mismatch errors.
#include "enterprise/common/por/types_mismatch.h"

#include <new>
#include <string>

#include "core/common/assert.h"
#include "core/common/catalogue.h"
#include "core/common/trace.h"
#include "core/common/utf.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/value_type.h"

namespace Por::Util::Detail {
namespace {

// The file part of each line tag below. The function names and numbers passed with it are literals
// that the tests compare, so they do not follow when code moves.
constexpr char kSource[] = "enterprise/common/por/types_mismatch";

// Adopts a null record instead of building one, since it is used where an allocation has just
// failed.
Common::Error OutOfMemory() { return Common::Error::Adopt(nullptr); }

}  // namespace

void TraceCallStack(const char* function) noexcept {
  // Only bad_alloc is absorbed; any other exception leaving this noexcept function would end the
  // program through std::terminate.
  try {
    const std::u16string text =
        Common::FormatMessage(u"Stack logging from '{0}'", {Common::Utf8ToUtf16(function)});
    Common::TraceText(Common::TraceInformation, 0, 0, text.c_str());
    // Runs after the heading is traced, so the frame lines follow it. The context is null because
    // the callback does not use one.
    Common::FormatBacktrace(Common::BacktraceRequest{32, TraceStackFrame, nullptr});
  } catch (const std::bad_alloc&) {
    // The trace is a diagnostic aid; the error it accompanies is still built.
  }
}

bool TraceStackFrame(uint32_t frame, const char* text, void*) {
  // Caught here and not left to TraceCallStack, so that one lost line does not end the walk: the
  // callback still returns true and the next frame gets its turn.
  try {
    // A frame without text still gets its line, with nothing between the quotes: frame 3 gives
    // "Stack frame 3: ''".
    const std::u16string line = Common::FormatMessage(
        u"Stack frame {0}: '{1}'",
        {Common::Utf8ToUtf16(std::to_string(frame)), Common::Utf8ToUtf16(text ? text : "")});
    Common::TraceText(Common::TraceInformation, 0, 0, line.c_str());
  } catch (const std::bad_alloc&) {
    // As above: losing one frame line must not stop the error.
  }
  return true;
}

Common::Error MakeTypeMismatchError() noexcept {
  TraceCallStack("Por::Util::Detail::MakeTypeMismatchError");
  // No argument strings are built for this message, so it needs no handler like those in the
  // functions below.
  return Por::Detail::MakeModuleError(ErrorCodes::TypeMismatch, Common::Msg::PorStructureMismatch,
                                      Common::MakeLineTag(kSource, "MakeTypeMismatchError", 50));
}

Common::Error MakeTypeMismatchError(uint32_t expected, uint32_t actual) noexcept {
  TraceCallStack("Por::Util::Detail::MakeTypeMismatchError");
  // The kind names are strings built while the call's arguments are evaluated, so they must be
  // inside the try. For 6 and 17 they are "dword" and "17".
  try {
    return Por::Detail::MakeModuleError(ErrorCodes::TypeMismatch, Common::Msg::PorTypeMismatch,
                                        Common::MakeLineTag(kSource, "MakeTypeMismatchError", 62),
                                        {ValueTypeName(expected), ValueTypeName(actual)});
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

Common::Error MakePropertyTypeMismatchError(const NameKey& name, uint32_t expected,
                                            uint32_t actual) noexcept {
  TraceCallStack("Por::Util::Detail::MakePropertyTypeMismatchError");
  try {
    // The arguments fill the message by position: property name, expected kind, actual kind.
    return Por::Detail::MakeModuleError(
        ErrorCodes::TypeMismatch, Common::Msg::PorPropertyTypeMismatch,
        Common::MakeLineTag(kSource, "MakePropertyTypeMismatchError", 69),
        {Common::Utf8ToUtf16(name.Text()), ValueTypeName(expected), ValueTypeName(actual)});
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

void ThrowStructureMismatch() { throw ModuleError(MakeTypeMismatchError()); }

void ThrowTypeMismatch(uint32_t expected, uint32_t actual) {
  // Wraps the same error that Util::TypeMismatchThrowingVisitor throws as a plain Common::Error; a
  // handler for ModuleError alone catches only this form.
  throw ModuleError(MakeTypeMismatchError(expected, actual));
}

}  // namespace Por::Util::Detail
