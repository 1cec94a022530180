// The unit model's exception type, its error codes and the way its error records are built.
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/message_ids.h"

namespace Por {

// A Common::Error raised by the unit model's own checks; every handler of Common::Error catches
// it. Adds no state.
class ModuleError : public Common::Error {
 public:
  explicit ModuleError(const Common::Error& error) noexcept : Common::Error(error) {}
};

// The codes of the unit model (family 0xfa00xx).
namespace ErrorCodes {
inline constexpr unsigned GeneralFailure = 0xfa0001;
inline constexpr unsigned TypeMismatch = 0xfa000a;
inline constexpr unsigned NullUnit = 0xfa000b;
inline constexpr unsigned PropertyMissing = 0xfa000d;
inline constexpr unsigned PatternNotApplicable = 0xfa000e;
inline constexpr unsigned OutOfRange = 0xfa000f;
inline constexpr unsigned AssignPropertiesDiffer = 0xfa0010;
inline constexpr unsigned AssignKindsDiffer = 0xfa0011;
inline constexpr unsigned AssignTraitsDiffer = 0xfa0012;
inline constexpr unsigned ArrayElementMissing = 0xfa0016;
inline constexpr unsigned BranchMissing = 0xfa001b;
inline constexpr unsigned TraitNotUnique = 0xfa001c;
inline constexpr unsigned TraitMissing = 0xfa001d;
inline constexpr unsigned ElementMissing = 0xfa0020;
inline constexpr unsigned EncodingCorrupt = 0xfa0021;
}  // namespace ErrorCodes

namespace Detail {

// The trace level that the unit model's records carry.
inline constexpr uint64_t kModuleTraceLevel = 1;

// One record of the trace-level kind (level 1) with catalogue message `message` (a
// Common::Msg id) looked up now and its placeholders filled with `args`. Never throws: without
// memory it is the shared out-of-memory error. Any thread.
Common::Error MakeModuleError(unsigned code, unsigned message, Common::LineTag tag,
                              const std::vector<std::u16string>& args = {}) noexcept;

// Throws ModuleError holding MakeModuleError(code, message, tag).
[[noreturn]] void RaiseModuleError(unsigned code, unsigned message, Common::LineTag tag);

}  // namespace Detail
}  // namespace Por
