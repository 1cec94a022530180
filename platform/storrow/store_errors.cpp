// Makers of the store's errors.
#include "platform/storrow/store_errors.h"

#include <sqlite3.h>

#include "core/common/catalogue.h"
#include "core/common/utf.h"

namespace Storrow {

Common::Error MakeStoreError(unsigned code, unsigned message,
                             const std::vector<std::u16string>& args, Common::LineTag tag) {
  return Common::Error(code, Common::FormatMessage(Common::LookupMessage(message), args), tag);
}

Common::Error MakeSqliteError(sqlite3* db, int result, Common::LineTag tag) {
  // sqlite3_errmsg describes the last call on the connection; without one only the code speaks.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
  return MakeStoreError(ERROR_SQLITE, Common::Msg::StorrowSqliteError,
                        {Common::Utf8ToUtf16(text != nullptr ? text : ""),
                         DecimalText(static_cast<uint32_t>(result))},
                        tag);
}

std::u16string DecimalText(uint64_t value) { return Common::Utf8ToUtf16(std::to_string(value)); }

}  // namespace Storrow
