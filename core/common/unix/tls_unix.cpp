// Thread-local slots over POSIX thread-local keys.
#include <pthread.h>

#include "core/common/assert.h"
#include "core/common/tls.h"

namespace Common {
namespace {

constexpr char kSource[] = "core/common/unix/tls_unix";

void CheckKey(uint32_t key, int line) {
  if (key == Tls::OUT_OF_INDEXES) {
    AssertionFailed("key != Common::Tls::OUT_OF_INDEXES", kSource, line);
  }
}

}  // namespace

uint32_t Tls::Alloc(void (*destructor)(void*)) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return OUT_OF_INDEXES;
  return static_cast<uint32_t>(key);
}

// A bad key is reported and then handed to the thread library all the same, which refuses it.
bool Tls::Free(uint32_t key) {
  CheckKey(key, __LINE__);
  return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

bool Tls::Set(uint32_t key, void* value) {
  CheckKey(key, __LINE__);
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

void* Tls::Get(uint32_t key) {
  CheckKey(key, __LINE__);
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

}  // namespace Common
