// The query of a report or subscription: a pattern unit and an options unit.
#pragma once

#include <memory>

#include "enterprise/common/por/view.h"

namespace Dml {

// Objects must match Pattern; Options (null when none were given) tune the view. Copies share
// the units, which are never changed once the query is made. Any thread may read a query.
struct ViewSpec {
  std::shared_ptr<const Por::View::Unit> Pattern;
  std::shared_ptr<const Por::View::Unit> Options;
};

}  // namespace Dml
