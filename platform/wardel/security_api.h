// libwardel.so: the security library's entry points. It prepares the TLS context with which the
// IPC client library verifies the services it connects to.
//
//   if (Security_Initialize(tag, 0, 0) != 0) {
//     uint8_t* block = nullptr;
//     uint32_t size = 0;
//     Security_GetLastError(&block, &size);  // an error blob; delete[] block
//   }
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace Wardel {

// The file of trusted CA certificates (PEM); unset or empty: the system's store.
inline constexpr char kCaFileVariable[] = "TARNWICK_TLS_CA_FILE";

// The CA file cannot be read or holds no certificate.
inline constexpr uint32_t kErrorCaFile = 0x2740001;
// OpenSSL could not make the TLS context.
inline constexpr uint32_t kErrorTlsContext = 0x2740002;
// 0x2740003 is the test build's (platform/wardel/testing/forced_failure.h).

}  // namespace Wardel

extern "C" {

// Prepares the client's TLS context (TLS 1.2 or later, peer verification against the CA setting).
// `callerTag` is the caller's line tag, kept in the failure's record; the two reserved words are
// 0. Returns 0 on success; otherwise Security_GetLastError tells why. Main thread, before
// connections are made; a second call replaces the context for later connections.
int Security_Initialize(uint64_t callerTag, uint64_t reserved1, uint64_t reserved2);

// Hands out the last failure of Security_Initialize as an error blob in a new array (the caller
// frees it with delete[]); `*block` stays null when there is none. Any thread.
void Security_GetLastError(uint8_t** block, uint32_t* size);

// The prepared client context with a reference for the caller (SSL_CTX_free), or null before a
// successful Security_Initialize. Any thread.
SSL_CTX* Security_GetClientTlsContext();

}  // extern "C"
