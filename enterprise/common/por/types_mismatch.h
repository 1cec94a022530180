// The type-mismatch errors of the unit model: building them (with a trace of the call stack) and
// raising them.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "enterprise/common/por/module_error.h"
#include "enterprise/common/por/name_key.h"

namespace Por::Util::Detail {

// Code 0xfa000a, "POR: Object internal structure mismatch.". Never throws.
Common::Error MakeTypeMismatchError() noexcept;
// Code 0xfa000a naming the expected and actual kinds. Never throws.
Common::Error MakeTypeMismatchError(uint32_t expected, uint32_t actual) noexcept;
// Code 0xfa000a naming the property and the expected and actual kinds. Never throws.
Common::Error MakePropertyTypeMismatchError(const NameKey& name, uint32_t expected,
                                            uint32_t actual) noexcept;

// Throw Por::ModuleError holding MakeTypeMismatchError() or MakeTypeMismatchError(e, a).
[[noreturn]] void ThrowStructureMismatch();
[[noreturn]] void ThrowTypeMismatch(uint32_t expected, uint32_t actual);

// Traces "Stack logging from '<function>'" and then one text per frame of the calling thread's
// stack (at most 32) at the information level. Never throws.
void TraceCallStack(const char* function) noexcept;
// The per-frame callback of TraceCallStack; always goes on.
bool TraceStackFrame(uint32_t frame, const char* text, void* context);

}  // namespace Por::Util::Detail
