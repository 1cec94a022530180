// Name keys: construction from UTF-16 text, copies that keep their text their own, and the hash.
#include "enterprise/common/por/name_key.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/common/utf.h"

namespace Por {

uint64_t ByteStringHash(const void* data, int32_t length) noexcept {
  uint64_t h = 0;
  auto bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < length; ++i) {
    h ^= (h << 6) + (h >> 2) + 0x9e3779b9u + bytes[i];
  }
  return h;
}

NameKey::NameKey(const char16_t* text) : text_(small_) {
  if (!text) return;
  // Names are nearly always ASCII, which is its own UTF-8.
  size_t ascii = 0;
  while (text[ascii] != 0 && text[ascii] < 0x80) ++ascii;
  if (text[ascii] != 0) {
    std::string utf8;
    Common::Utf16ToUtf8(utf8, text);
    Own(utf8.data(), utf8.size());
    return;
  }
  char* out = small_;
  if (ascii >= kSmall) out = heap_ = new char[ascii + 1];
  for (size_t i = 0; i < ascii; ++i) out[i] = static_cast<char>(text[i]);
  out[ascii] = '\0';
  text_ = out;
}

void NameKey::Own(const char* utf8, size_t length) {
  char* out = small_;
  if (length >= kSmall) out = new char[length + 1];
  delete[] heap_;
  heap_ = out == small_ ? nullptr : out;
  std::memcpy(out, utf8, length);
  out[length] = '\0';
  text_ = out;
}

void NameKey::TakeTextOf(const NameKey& other) {
  if (other.text_ == other.small_) {
    delete[] heap_;
    heap_ = nullptr;
    std::memcpy(small_, other.small_, kSmall);
    text_ = small_;
  } else if (other.text_ == other.heap_) {
    Own(other.heap_, std::strlen(other.heap_));
  } else {
    delete[] heap_;
    heap_ = nullptr;
    text_ = other.text_;
  }
  hash_ = other.hash_;
}

// Text inside the key moves by copying, so the pointer is always re-aimed at this key's own
// buffer.
void NameKey::StealTextOf(NameKey& other) noexcept {
  const bool owned = other.OwnsText();
  delete[] heap_;
  heap_ = nullptr;
  if (other.text_ == other.small_) {
    std::memcpy(small_, other.small_, kSmall);
    text_ = small_;
  } else if (other.text_ == other.heap_) {
    heap_ = other.heap_;
    text_ = heap_;
    other.heap_ = nullptr;
  } else {
    text_ = other.text_;
  }
  if (owned) {
    other.small_[0] = '\0';
    other.text_ = other.small_;
  }
  hash_ = other.hash_;
}

NameKey& NameKey::operator=(const NameKey& other) {
  if (this != &other) TakeTextOf(other);
  return *this;
}

}  // namespace Por
