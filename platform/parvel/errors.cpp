// The makers of the IPC library's errors.
#include "platform/parvel/errors.h"

#include <vector>

#include "core/common/catalogue.h"
#include "core/common/utf.h"

namespace Parvel {

// Looks up the catalogue text and pairs it with the code and tag. Without arguments the text is
// used as it stands; otherwise each argument is widened to UTF-16, in order, and formatted in.
Common::Error MakeError(unsigned code, unsigned message, Common::LineTag tag,
                        std::initializer_list<std::string> arguments) {
  const char16_t* text = Common::LookupMessage(message);
  if (arguments.size() == 0) return Common::Error(code, text, tag);
  std::vector<std::u16string> wide;
  for (const std::string& argument : arguments) {
    wide.push_back(Common::Utf8ToUtf16(std::string_view(argument)));
  }
  return Common::Error(code, Common::FormatMessage(text, wide), tag);
}

}  // namespace Parvel
