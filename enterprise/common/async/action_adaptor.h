// Actions made from bound calls: the adaptor that owns its bound call and the one that borrows it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "enterprise/common/async/action.h"

namespace Async {

// The empty data argument of the adaptors.
struct EmptyData {};

namespace Detail {

// Holds a bound call by value: a function or a member function with its object, its arguments
// bound by value (or by reference through std::ref), and one placeholder that stands for the
// handler (e.g. std::bind(&F, a, std::ref(b), std::placeholders::_1), or a lambda taking the
// handler). The call returns the job of the work it starts.
template <typename Bound, typename Data = EmptyData>
class BaseActionAdaptor : public Action {
 public:
  explicit BaseActionAdaptor(Bound bound, Data data = Data())
      : bound_(std::move(bound)), data_(std::move(data)) {}

 protected:
  Bound bound_;
  Data data_;
};

// Executes by making the bound call with the handler in the placeholder's place.
template <typename Bound, typename Data = EmptyData>
class ActionAdaptor : public BaseActionAdaptor<Bound, Data> {
 public:
  using BaseActionAdaptor<Bound, Data>::BaseActionAdaptor;

  std::shared_ptr<Job> Execute(ActionHandler& handler) override {
    return std::invoke(this->bound_, handler);
  }
};

template <typename Bound>
ActionAdaptor(Bound) -> ActionAdaptor<Bound>;

}  // namespace Detail

// Executes a bound call that it only borrows: the caller owns the call and keeps it alive until
// Execute has returned.
template <typename Bound>
class ActionRefAdaptor : public Action {
 public:
  explicit ActionRefAdaptor(Bound& bound) : bound_(&bound) {}

  std::shared_ptr<Job> Execute(ActionHandler& handler) override {
    return std::invoke(*bound_, handler);
  }

 private:
  Bound* bound_;
};

}  // namespace Async
