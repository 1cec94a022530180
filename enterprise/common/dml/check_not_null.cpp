// The check that an object the DML client needs is present.
#include "enterprise/common/dml/check_not_null.h"

#include "core/common/catalogue.h"
#include "enterprise/common/dml/dml_errors.h"

namespace Dml {

Common::Error MakeMissingArgumentError(const std::u16string& name, const Common::LineTag& where) {
  return Common::Error(
      ERROR_MISSING_ARGUMENT,
      Common::FormatOneArgument(Common::LookupMessage(Common::Msg::DmlMissingArgument), name),
      where);
}

PostOffice* CheckNotNull(PostOffice* const& postOffice, const Common::LineTag& where) {
  if (postOffice == nullptr) throw MakeMissingArgumentError(u"PostOffice", where);
  return postOffice;
}

}  // namespace Dml
