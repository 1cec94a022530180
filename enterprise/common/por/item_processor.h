// The per-item callback of every enumeration over elements, properties and traits, and the
// property iterator of composites.
#pragma once

#include <memory>

#include "core/common/noncopyable.h"

namespace Por {

// Receives one item of an enumeration. The reference is borrowed and valid only during the call;
// returning true stops the enumeration. Called on the enumerating thread.
template <class T>
class ItemProcessor : private Common::NonCopyable {
 public:
  virtual ~ItemProcessor() = default;
  virtual bool Process(T& item) = 0;
};

// A position in the properties of a composite, copied by value; all copies share one state.
// Loop: while (it.valid(it.state.get())) { use *it.current(it.state.get()); it.next(...); }
// `current` may only be called while `valid` answers true. The state reads the composite live
// and does not keep it alive.
template <class P>
struct PropertyIterator {
  std::shared_ptr<void> state;
  P* (*current)(void* state) = nullptr;
  void (*next)(void* state) = nullptr;
  bool (*valid)(void* state) = nullptr;
};

}  // namespace Por
