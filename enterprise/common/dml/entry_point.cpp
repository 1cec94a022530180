// The origin of a DML call.
#include "enterprise/common/dml/entry_point.h"

namespace Core {

EntryPoint::EntryPoint(const Common::LineTag& tag)
    : ID(tag.tag), File(tag.file ? tag.file : ""), Line(tag.line) {}

}  // namespace Core
