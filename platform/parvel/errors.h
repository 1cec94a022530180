// The makers of the IPC library's errors, with their catalogue texts.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/common/line_tag.h"

namespace Parvel {

// An error of `code` whose message is catalogue text `message` with its placeholders filled from
// `arguments` (UTF-8), raised at `tag`.
Common::Error MakeError(unsigned code, unsigned message, Common::LineTag tag,
                        std::initializer_list<std::string> arguments = {});

}  // namespace Parvel
