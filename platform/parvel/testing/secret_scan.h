// Test support: a program whose freed blocks are searched for a secret before they go back to
// the allocator. Replaces the program's global operator new and delete: include it in exactly one
// source file of a test program (the replacements are not inline). Header only.
//
//   ParvelTesting::SecretScan scan("s3cret-Pa55");
//   ... the code under test runs on this thread ...
//   EXPECT_EQ(scan.Found(), 0);  // no block freed here held the secret, in UTF-8 or UTF-16
#pragma once

#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>

namespace ParvelTesting {

// The secret's bytes in UTF-8 and in UTF-16 (ASCII secrets only), and what the scan found; one
// scan per thread, in fixed storage that no allocation touches.
struct SecretScanState {
  char utf8[256];
  size_t utf8Size = 0;
  char utf16[512];
  size_t utf16Size = 0;
  int found = 0;
  bool active = false;
};
inline thread_local SecretScanState tSecretScan;

// Searches the frees of the calling thread for `secret` (ASCII, at most 255 bytes) while it
// lives. Not nestable.
class SecretScan {
 public:
  explicit SecretScan(std::string_view secret) {
    SecretScanState& state = tSecretScan;
    state.utf8Size = secret.size() < sizeof state.utf8 ? secret.size() : sizeof state.utf8 - 1;
    state.utf16Size = 2 * state.utf8Size;
    for (size_t i = 0; i < state.utf8Size; ++i) {
      state.utf8[i] = secret[i];
      state.utf16[2 * i] = secret[i];
      state.utf16[2 * i + 1] = '\0';
    }
    state.found = 0;
    state.active = state.utf8Size != 0;
  }
  SecretScan(const SecretScan&) = delete;
  SecretScan& operator=(const SecretScan&) = delete;
  ~SecretScan() { tSecretScan.active = false; }

  // Blocks freed so far that held the secret.
  int Found() const { return tSecretScan.found; }
};

// Counts `block` when it holds the secret of the thread's scan.
inline void ScanFreed(void* block) {
  SecretScanState& state = tSecretScan;
  if (!state.active || !block) return;
  const size_t size = malloc_usable_size(block);
  if (memmem(block, size, state.utf8, state.utf8Size) ||
      memmem(block, size, state.utf16, state.utf16Size)) {
    ++state.found;
  }
}

}  // namespace ParvelTesting

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

// Out of line, so that the compiler never sees a new-expression's memory reach free().
[[gnu::noinline]] void operator delete(void* p) noexcept {
  ParvelTesting::ScanFreed(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  ParvelTesting::ScanFreed(p);
  std::free(p);
}
