// Handlers that pass a completion on to another handler after transforming its result.
#pragma once

#include <functional>
#include <utility>

#include "core/common/error.h"
#include "enterprise/common/async/action.h"
#include "enterprise/common/async/error.h"

namespace Async {

// Forwards each completion to the target (borrowed; it must outlive the forwarded completion),
// with the result that TransformResult makes of it. Called on the completing thread.
class DelegatingActionHandler : public ActionHandler {
 public:
  explicit DelegatingActionHandler(ActionHandler* target) : target_(target) {}

  // A transform that throws a Common::Error forwards that error, with the incoming result as
  // its cause. A null target is an assertion failure and nothing is forwarded.
  void Completed(const Common::Error& result) override;
  // By default the result itself.
  virtual Common::Error TransformResult(const Common::Error& result) { return result; }

 private:
  ActionHandler* target_;
};

namespace Detail {

// Makes the bound clean-up call (no argument) when the result is a failure; the result goes on
// unchanged.
template <typename Bound>
class CustomActionFailureHandler : public DelegatingActionHandler {
 public:
  CustomActionFailureHandler(ActionHandler* target, Bound bound)
      : DelegatingActionHandler(target), bound_(std::move(bound)) {}

  Common::Error TransformResult(const Common::Error& result) override {
    if (!IsSuccess(result)) std::invoke(bound_);
    return result;
  }

 private:
  Bound bound_;
};

}  // namespace Detail

}  // namespace Async
