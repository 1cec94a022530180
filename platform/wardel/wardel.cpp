// The security library: the client's TLS context and the last initialization failure.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error.h"
#include "core/common/line_tag.h"
#include "core/common/plain_mutex.h"
#include "core/common/utf.h"
#include "platform/wardel/security_api.h"

#ifdef WARDEL_FORCED_FAILURES
#include "platform/wardel/testing/forced_failure.h"
#endif

namespace {

constexpr char kSource[] = "platform/wardel/wardel";

Common::PlainMutex stateMutex;
SSL_CTX* clientContext GUARDED_BY(stateMutex) = nullptr;
// The last failure's blob; empty: none.
std::vector<uint8_t> lastError GUARDED_BY(stateMutex);

Common::Error Make(unsigned code, unsigned message, const std::string& argument, uint64_t tag,
                   uint32_t line) {
  const std::u16string text = Common::FormatOneArgument(
      Common::LookupMessage(message), Common::Utf8ToUtf16(std::string_view(argument)));
  Common::LineTag where = Common::MakeLineTag(kSource, "Security_Initialize", line);
  // The caller's tag travels in the record, so the failure says who initialized.
  if (tag != 0) where.tag = tag;
  return Common::Error(code, text, where);
}

std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "-";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int Fail(const Common::Error& error) {
  uint32_t size = 0;
  std::unique_ptr<uint8_t[]> blob(Common::Error::ToBlob(error, size));
  Common::PlainLock lock(stateMutex);
  lastError.assign(blob.get(), blob.get() + size);
  return 1;
}

// Prepares the client's TLS context; the body of Security_Initialize.
int Initialize(uint64_t callerTag);

}  // namespace

extern "C" {

int Security_Initialize(uint64_t callerTag, uint64_t, uint64_t) {
  // Nothing may unwind out of the library: a failure to even record the failure leaves no error
  // block, which the caller reports as a failed initialization of its own.
  try {
    return Initialize(callerTag);
  } catch (...) {
    try {
      return Fail(Common::Error::Adopt(Common::Error::GetOutOfMemoryRecord()));
    } catch (...) {
      Common::PlainLock lock(stateMutex);
      lastError.clear();
      return 1;
    }
  }
}

void Security_GetLastError(uint8_t** block, uint32_t* size) {
  if (!block || !size) return;
  Common::PlainLock lock(stateMutex);
  if (lastError.empty()) return;
  uint8_t* copy = new (std::nothrow) uint8_t[lastError.size()];
  if (!copy) return;  // no block: the caller reports the failure without one
  std::memcpy(copy, lastError.data(), lastError.size());
  *block = copy;
  *size = static_cast<uint32_t>(lastError.size());
}

SSL_CTX* Security_GetClientTlsContext() {
  Common::PlainLock lock(stateMutex);
  if (clientContext) SSL_CTX_up_ref(clientContext);
  return clientContext;
}

}  // extern "C"

namespace {

int Initialize(uint64_t callerTag) {
#ifdef WARDEL_FORCED_FAILURES
  // The test build only.
  if (const char* forced = std::getenv(Wardel::kForceFailureVariable); forced && *forced) {
    if (std::strcmp(forced, "noblock") == 0 || std::strcmp(forced, "badblock") == 0) {
      Common::PlainLock lock(stateMutex);
      lastError.clear();
      if (std::strcmp(forced, "badblock") == 0) lastError = {0x02, 0x00, 0x00};
      return 1;
    }
    return Fail(Make(Wardel::kErrorForced, Common::Msg::WardelForcedFailure,
                     Wardel::kForceFailureVariable, callerTag, __LINE__));
  }
#endif
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    return Fail(Make(Wardel::kErrorTlsContext, Common::Msg::WardelTlsContext, OpenSslReason(),
                     callerTag, __LINE__));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  const char* caFile = std::getenv(Wardel::kCaFileVariable);
  if (caFile && *caFile) {
    if (SSL_CTX_load_verify_locations(context, caFile, nullptr) != 1) {
      ERR_clear_error();
      SSL_CTX_free(context);
      return Fail(
          Make(Wardel::kErrorCaFile, Common::Msg::WardelCaFile, caFile, callerTag, __LINE__));
    }
  } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
    SSL_CTX_free(context);
    return Fail(Make(Wardel::kErrorTlsContext, Common::Msg::WardelTlsContext, OpenSslReason(),
                     callerTag, __LINE__));
  }
  Common::PlainLock lock(stateMutex);
  SSL_CTX_free(clientContext);
  clientContext = context;
  lastError.clear();
  return 0;
}

}  // namespace
