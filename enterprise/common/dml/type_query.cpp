// The query for every object of one type.
#include "enterprise/common/dml/type_query.h"

#include "enterprise/common/por/utils.h"

namespace Dml {

std::unique_ptr<Por::Construction::Unit> MakeTypePattern(
    const std::u16string& type, const Por::Construction::UnitFactory& factory) {
  std::unique_ptr<Por::Construction::Unit> pattern = factory.CreateComposite();
  Por::Util::AddTrait(*pattern, "Is", factory.CreateString(type), factory);
  return pattern;
}

ViewSpec MakeTypeQuery(const std::u16string& type, const Por::Construction::UnitFactory& factory) {
  ViewSpec query;
  query.Pattern = MakeTypePattern(type, factory);
  return query;
}

}  // namespace Dml
