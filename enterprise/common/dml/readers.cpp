// The default reference-taking operations of the readers.
#include "enterprise/common/dml/readers.h"

#include "core/common/line_tag.h"
#include "enterprise/common/dml/check_not_null.h"
#include "enterprise/common/por/const_unit.h"

namespace Dml {
namespace {

constexpr char kSource[] = "enterprise/common/dml/readers";

// The unit a reference leads to, kept alive by the returned pointer. A path that leads nowhere
// raises the unit library's own error; a reference without a root must not reach the reader as a
// missing unit.
std::shared_ptr<const Por::View::Unit> Resolve(const Por::UnitRef& reference, const char* function,
                                               uint32_t line) {
  std::shared_ptr<const Por::View::Unit> unit = reference.GetUnitPtr();
  if (!unit) {
    reference.Resolve();
    throw MakeMissingArgumentError(u"Unit", Common::MakeLineTag(kSource, function, line));
  }
  return unit;
}

}  // namespace

void ReportReader::OnObjectReference(const Por::UnitRef& object) {
  const auto unit = Resolve(object, "OnObjectReference", __LINE__);
  OnObject(*unit);
}

void SubscriptionReader::OnCreatedReference(const Por::UnitRef& object) {
  const auto unit = Resolve(object, "OnCreatedReference", __LINE__);
  OnCreated(*unit);
}

void SubscriptionReader::OnUpdatedReference(const Por::UnitRef& key, const Por::UnitRef& diff) {
  const auto diffUnit = Resolve(diff, "OnUpdatedReference", __LINE__);
  const auto keyUnit = Resolve(key, "OnUpdatedReference", __LINE__);
  OnUpdated(*keyUnit, *diffUnit);
}

void SubscriptionReader::OnDeletedReference(const Por::UnitRef& key) {
  const auto unit = Resolve(key, "OnDeletedReference", __LINE__);
  OnDeleted(*unit);
}

}  // namespace Dml
