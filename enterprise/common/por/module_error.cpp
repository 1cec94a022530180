// Building and raising the unit model's error records.
#include "enterprise/common/por/module_error.h"

#include <new>

#include "core/common/catalogue.h"

namespace Por::Detail {

// Builds one error record from a catalogue message, formatting the text only when arguments are
// given, and throws it as a ModuleError on request.
Common::Error MakeModuleError(unsigned code, unsigned message, Common::LineTag tag,
                              const std::vector<std::u16string>& args) noexcept {
  const char16_t* text = Common::LookupMessage(message);
  if (args.empty()) return Common::MakeTraceLevelError(code, text, tag, kModuleTraceLevel);
  // The function is noexcept, so a bad_alloc that escaped from formatting would end the program.
  try {
    return Common::MakeTraceLevelError(code, Common::FormatMessage(text, args), tag,
                                       kModuleTraceLevel);
  } catch (const std::bad_alloc&) {
    return Common::Error::Adopt(nullptr);  // the shared out-of-memory record
  }
}

void RaiseModuleError(unsigned code, unsigned message, Common::LineTag tag) {
  throw ModuleError(MakeModuleError(code, message, tag));
}

}  // namespace Por::Detail
