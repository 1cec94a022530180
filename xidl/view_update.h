// One change of one object seen through a view, as the view manager hands it out.
#pragma once

#include <cstdint>
#include <memory>

#include "enterprise/common/por/view.h"

namespace Dml::ViewManagement {

// A plain value; copies share the units. A default update (Type 3, no units) is none of the
// three kinds, and delivery skips it.
struct ViewUpdate {
  static constexpr uint32_t kCreated = 0;
  static constexpr uint32_t kUpdated = 1;
  static constexpr uint32_t kDeleted = 2;
  static constexpr uint32_t kNone = 3;

  // kCreated, kUpdated or kDeleted.
  uint32_t Type = kNone;
  // The object's key; for a created object the whole new object.
  std::shared_ptr<const Por::View::Unit> Key;
  // The difference, used with kUpdated.
  std::shared_ptr<const Por::View::Unit> PackedUpdate;
};

}  // namespace Dml::ViewManagement
