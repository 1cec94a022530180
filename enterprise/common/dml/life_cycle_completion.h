// A shared-pointer deleter that ties the life of a companion object to a shared object.
#pragma once

#include <memory>
#include <utility>

namespace Async::Detail {

// Holds the real owner of a T and a companion X. Applied when the last holder of the shared
// pointer it deletes for lets go (or when that pointer's bookkeeping cannot be allocated), it
// drops the companion first and then the owner; the owner's release destroys the object.
template <class T, class X>
class LifeCycleCompletion {
 public:
  LifeCycleCompletion(std::shared_ptr<T> owner, std::shared_ptr<X> companion)
      : owner_(std::move(owner)), companion_(std::move(companion)) {}

  void operator()(T*) noexcept {
    companion_.reset();
    owner_.reset();
  }

 private:
  std::shared_ptr<T> owner_;
  std::shared_ptr<X> companion_;
};

}  // namespace Async::Detail
