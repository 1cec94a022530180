// File-name conversion over one ICU converter for the default character set, opened on first need
// and kept for the life of the process.
#include "core/file/unix/file_name.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/common/mutex.h"

namespace {

constexpr char16_t kPrivateFirst = 0xF880;
constexpr char16_t kPrivateLast = 0xF8FF;
constexpr char16_t kPrivateBase = 0xF800;

bool IsPrivate(char16_t c) { return c >= kPrivateFirst && c <= kPrivateLast; }

// Guards the converter; recursive like every Common::Mutex.
Common::Mutex& ConverterMutex() {
  static Common::Mutex mutex;
  return mutex;
}

// Read without the mutex only to decide whether the ASCII shortcut may be taken.
std::atomic<UConverter*> gConverter{nullptr};

// Undecodable bytes become U+F800 + byte (or the byte itself below 0x80).
void ToUnicodeCallback(const void*, UConverterToUnicodeArgs* args, const char* codeUnits,
                       int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  for (int32_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(codeUnits[i]);
    const UChar unit = byte < 0x80 ? byte : static_cast<UChar>(kPrivateBase + byte);
    ucnv_cbToUWriteUChars(args, &unit, 1, 0, error);
  }
}

// U+F880..U+F8FF that the character set lacks go back to their bytes.
void FromUnicodeCallback(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t,
                         UChar32 codePoint, UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED || codePoint < kPrivateFirst || codePoint > kPrivateLast) return;
  *error = U_ZERO_ERROR;
  const char byte = static_cast<char>(codePoint - kPrivateBase);
  ucnv_cbFromUWriteBytes(args, &byte, 1, 0, error);
}

// The converter, opened on first need.
UConverter* Converter() REQUIRES(ConverterMutex()) {
  UConverter* converter = gConverter.load(std::memory_order_acquire);
  if (converter) return converter;
  UErrorCode status = U_ZERO_ERROR;
  converter = ucnv_open(nullptr, &status);
  if (U_SUCCESS(status)) {
    ucnv_setToUCallBack(converter, ToUnicodeCallback, nullptr, nullptr, nullptr, &status);
  }
  if (U_SUCCESS(status)) {
    ucnv_setFromUCallBack(converter, FromUnicodeCallback, nullptr, nullptr, nullptr, &status);
  }
  // Without a converter no name can be trusted.
  if (U_FAILURE(status)) abort();
  gConverter.store(converter, std::memory_order_release);
  return converter;
}

// Appends the bytes of `length` units that hold no private-use character; false on failure.
bool AppendRun(UConverter* converter, const char16_t* run, int32_t length, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = ucnv_fromUChars(converter, nullptr, 0, run, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING &&
      U_FAILURE(status)) {
    return false;
  }
  if (needed < 0) return false;
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_fromUChars(converter, buffer.data(), needed + 1, run, length, &status);
  if (U_FAILURE(status)) return false;
  out.append(buffer.data(), static_cast<size_t>(written));
  return true;
}

}  // namespace

std::string ToFileName(const char16_t* text) {
  std::string out;
  if (!text || !*text) return out;

  if (!gConverter.load(std::memory_order_acquire)) {
    // Plain names need no converter.
    bool plain = true;
    for (const char16_t* p = text; *p && plain; ++p) plain = *p < 0x80 || IsPrivate(*p);
    if (plain) {
      for (const char16_t* p = text; *p; ++p) {
        out += static_cast<char>(*p < 0x80 ? *p : *p - kPrivateBase);
      }
      return out;
    }
  }

  Common::MutexLock lock(ConverterMutex());
  UConverter* converter = Converter();
  const char16_t* p = text;
  while (*p) {
    if (IsPrivate(*p)) {
      out += static_cast<char>(*p - kPrivateBase);
      ++p;
      continue;
    }
    const char16_t* start = p;
    while (*p && !IsPrivate(*p)) ++p;
    if (p - start > INT32_MAX ||
        !AppendRun(converter, start, static_cast<int32_t>(p - start), out)) {
      return {};
    }
  }
  return out;
}

std::u16string FromFileName(const char* bytes) {
  if (!bytes || !*bytes) return {};
  Common::MutexLock lock(ConverterMutex());
  UConverter* converter = Converter();
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = ucnv_toUChars(converter, nullptr, 0, bytes, -1, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  if (needed <= 0) return {};
  std::u16string out(static_cast<size_t>(needed) + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t written = ucnv_toUChars(converter, out.data(), needed + 1, bytes, -1, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}
