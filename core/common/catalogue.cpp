// The current catalogue image, its loading from the resource library, and placeholder filling.
#include "core/common/catalogue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/module_path.h"
#include "platform/glossar/resource_api.h"

namespace Common {
namespace Detail {
extern const uint8_t kBuiltinCatalogue[];
// The low 15 bits of an entry are a slot index and the top bit marks an 8-bit text: 0x829D means
// slot 669, narrow.
extern const uint16_t kNamedSlots[];
extern const uint32_t kNamedSlotCount;
}  // namespace Detail

namespace {

// Size word, stamp and one 4-byte word per slot: 8 + 4 * 689 = 2764 bytes, the lowest offset at
// which a text may start.
constexpr uint32_t kHeaderSize = 8 + 4 * CatalogueSlotCount;
constexpr size_t kPlaceholderDigits = 63;

// The image that lookups read: replaced whole when a catalogue loads, never freed.
std::atomic<const uint8_t*> gCurrent{Detail::kBuiltinCatalogue};
// The program's resource module, opened on first need; the first one published wins.
std::atomic<ResourceApi::ModuleHandle*> gModule{nullptr};
// The language subscription has delivered its first catalogue.
std::atomic<bool> gSubscribed{false};
std::once_flag gSubscribeOnce;

// Copying the bytes allows a word at any alignment; it is read in the machine's own byte order.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t ImageSize(const uint8_t* image) { return ReadU32(image); }

// A slot holds the distance from the slot itself, not from the start of the image: slot 0 sits at
// 8, so a value of 2756 leads to byte 2764. The index is not checked here.
const uint8_t* SlotText(const uint8_t* image, unsigned index) {
  const uint8_t* slot = image + 8 + 4 * index;
  return slot + ReadU32(slot);
}

// Loaded images are never freed: texts handed out earlier (and stored in error records by
// address) must stay valid while errors may still be rendered, even during exit.
void KeepForever(const uint8_t* image) {
  // The vector is itself never deleted, so no static destructor takes the list away during exit.
  static auto* loaded = new std::vector<const uint8_t*>;
  loaded->push_back(image);
}

void UnsubscribeAtExit() { ResourceApi::UnsubscribeLanguageEvents(OnLanguageChanged); }

void CloseModuleAtExit() {
  // The exchange hands the module to one caller only, so it is closed at most once.
  if (auto module = gModule.exchange(nullptr)) ResourceApi::CloseModule(module);
}

void Subscribe() {
  ResourceApi::SubscribeLanguageEvents(OnLanguageChanged);
  std::atexit(UnsubscribeAtExit);
}

}  // namespace

bool IsAcceptableCatalogue(const uint8_t* image, uint32_t size) {
  if (!image || size < kHeaderSize || ImageSize(image) != size ||
      ReadU32(image + 4) != CatalogueStamp) {
    return false;
  }
  for (uint32_t i = 0; i < Detail::kNamedSlotCount; ++i) {
    const unsigned index = Detail::kNamedSlots[i] & 0x7FFF;
    const bool narrow = Detail::kNamedSlots[i] & 0x8000;
    // The sum is made in 64 bits so that a huge distance cannot wrap: 0xFFFFFFFF in slot 0 gives
    // 4294967303, which fails the range check, not 7.
    const uint64_t at = 8 + 4 * index + uint64_t{ReadU32(image + 8 + 4 * index)};
    if (at < kHeaderSize || at >= size) return false;
    if (narrow) {
      if (!std::memchr(image + at, 0, size - at)) return false;
      continue;
    }
    // Wide texts are read as char16_t, so they must start at an even offset.
    if (at % 2 != 0) return false;
    uint64_t end = at;
    while (end + 1 < size && (image[end] | image[end + 1]) != 0) end += 2;
    // The scan ran out of whole units before it met a zero one, so the text has no terminator
    // inside the image.
    if (end + 1 >= size) return false;
  }
  return true;
}

bool IsInCurrentCatalogue(const void* address) {
  const uint8_t* image = gCurrent.load(std::memory_order_acquire);
  const auto p = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(image);
  // The first test keeps the unsigned subtraction from wrapping for addresses below the image.
  return p >= start && p - start < ImageSize(image);
}

// The first lookup subscribes to language changes. The flag is set by OnLanguageChanged, not here,
// so until that has run each lookup passes through call_once. Code that Subscribe runs must not
// look up a message on the same thread, since re-entering an active call_once can deadlock. The
// index must be below CatalogueSlotCount.
const char16_t* LookupMessage(unsigned index) {
  if (!gSubscribed.load(std::memory_order_acquire)) {
    const int saved = errno;
    std::call_once(gSubscribeOnce, Subscribe);
    errno = saved;
  }
  return reinterpret_cast<const char16_t*>(
      SlotText(gCurrent.load(std::memory_order_acquire), index));
}

const char* LookupNarrowMessage(unsigned index) {
  return reinterpret_cast<const char*>(LookupMessage(index));
}

void ReloadMessageCatalogue() {
  uint32_t size = 0;
  uint8_t* buffer = LoadResourceFile("tarnwick.msg", size);
  if (buffer && IsAcceptableCatalogue(buffer, size)) {
    // From here the image belongs to the list. It is recorded before it is published, and the
    // release store pairs with the acquire loads of the readers.
    KeepForever(buffer);
    gCurrent.store(buffer, std::memory_order_release);
    return;
  }
  delete[] buffer;
  gCurrent.store(Detail::kBuiltinCatalogue, std::memory_order_release);
}

void OnLanguageChanged() {
  ReloadMessageCatalogue();
  // Set after the reload, so a thread that sees true also sees the catalogue chosen by it.
  gSubscribed.store(true, std::memory_order_release);
}

ResourceApi::ModuleHandle* GetResourceModule() {
  if (auto module = gModule.load()) return module;
  ResourceApi::OpenModule(nullptr);
  if (auto module = gModule.load()) return module;
  ResourceApi::ModuleHandle* opened = ResourceApi::OpenModule(GetModulePathU16().c_str());
  if (!opened) return nullptr;
  ResourceApi::ModuleHandle* expected = nullptr;
  // Threads may race to open the module. The loser closes its own handle and returns the winner's,
  // which the failed exchange has put into expected.
  if (!gModule.compare_exchange_strong(expected, opened)) {
    ResourceApi::CloseModule(opened);
    return expected;
  }
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(CloseModuleAtExit); });
  return opened;
}

uint8_t* LoadResourceFile(const char* name, uint32_t& size) {
  size = 0;
  return ResourceApi::LoadFile(GetResourceModule(), name, nullptr, &size);
}

std::u16string FormatMessage(std::u16string_view tmpl, const std::vector<std::u16string>& args) {
  std::u16string result(tmpl);
  auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  size_t pos = 0;
  while ((pos = result.find(u'{', pos)) != std::u16string::npos) {
    size_t end = pos + 1;
    while (end < result.size() && isDigit(result[end])) ++end;
    if (end == pos + 1) {
      pos += 1;
      continue;
    }
    if (end == result.size() || result[end] != u'}') {
      // Resumes at the unit that ended the digits, because it may open a placeholder itself: in
      // "{0{1}" the second brace is still found and filled.
      pos = end;
      continue;
    }
    // Only the first 63 digits count. A number too large for an index is out of range, never
    // wrapped to a small one.
    uint64_t n = 0;
    bool tooLarge = false;
    for (size_t i = pos + 1; i < std::min(end, pos + 1 + kPlaceholderDigits); ++i) {
      const uint64_t digit = result[i] - u'0';
      // Tests before multiplying, so n never overflows. For 18446744073709551616 the last digit
      // meets n = 1844674407370955161, one above the limit of 1844674407370955160.
      if (n > (UINT64_MAX - digit) / 10) {
        tooLarge = true;
        break;
      }
      n = n * 10 + digit;
    }
    if (tooLarge || n >= args.size()) break;
    result.replace(pos, end + 1 - pos, args[n]);
    // Continues behind the inserted text: for "{0}{0}" with "xy", pos becomes 2, where the second
    // placeholder now starts.
    pos += args[n].size();
  }
  return result;
}

std::u16string FormatOneArgument(std::u16string_view tmpl, const std::u16string& arg) {
  return FormatMessage(tmpl, {arg});
}

std::u16string FormatTwoArguments(std::u16string_view tmpl, const std::u16string& arg0,
                                  const std::u16string& arg1) {
  return FormatMessage(tmpl, {arg0, arg1});
}

}  // namespace Common
