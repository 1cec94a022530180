// Kind recording and kind names.
#include "enterprise/common/por/value_type.h"

#include "core/common/utf.h"
#include "enterprise/common/por/unit_visitors.h"

namespace Por::Util {

// Finds a unit's kind by sending a recorder through the unit's Accept, and turns kind numbers into
// names.
ValueTypeIndex GetValueTypeIndex(const View::Unit& unit) {
  GetValueTypeIndexVisitor visitor;
  View::Detail::UnitVisitorAdaptor<GetValueTypeIndexVisitor> adaptor(visitor);
  unit.Accept(adaptor);
  return visitor.index;
}

std::u16string ValueTypeName(uint32_t kind) {
  // Indexed by kind, so the order must follow ValueKind.
  static constexpr char kNames[17][17] = {
      "nil",    "boolean", "byte", "sbyte", "word",   "sword", "dword", "sdword",   "qword",
      "sqword", "double",  "blob", "guid",  "string", "error", "array", "composite"};
  // Kind 17 is past the table and gives "17".
  if (kind < 17) return Common::Utf8ToUtf16(kNames[kind]);
  return Common::Utf8ToUtf16(std::to_string(kind));
}

}  // namespace Por::Util
