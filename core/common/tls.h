// Thread-local slots.
#pragma once

#include <cstdint>

namespace Common {

class Tls {
 public:
  static constexpr uint32_t OUT_OF_INDEXES = ~0u;
  // A new key; `destructor` (may be null) runs for a thread's non-null value when it ends.
  static uint32_t Alloc(void (*destructor)(void*) = nullptr);
  static bool Free(uint32_t key);
  static bool Set(uint32_t key, void* value);
  // The calling thread's value; null when never set.
  static void* Get(uint32_t key);
};

}  // namespace Common
