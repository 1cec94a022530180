// The canceled error as the service reports it (the async framework's code and text; the
// service links no system code but the core library).
#pragma once

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "enterprise/common/async/error.h"

namespace Kestrine {

inline Common::Error MakeCanceledError(Common::LineTag tag) {
  return Common::Error(Async::ERROR_CANCELED, Common::LookupMessage(Common::Msg::AsyncCanceled),
                       tag);
}

}  // namespace Kestrine
