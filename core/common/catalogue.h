// The message catalogue: localized texts by index, loaded from the program's resources, and the
// filling of their "{0}", "{1}" ... placeholders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/message_ids.h"

namespace ResourceApi {
struct ModuleHandle;
}

namespace Common {

inline constexpr uint32_t CatalogueStamp = 694;
inline constexpr uint32_t CatalogueSlotCount = 689;

// The UTF-16 text of message `index` in the current catalogue. The pointer stays valid for the
// life of the process. Any thread; never changes errno.
const char16_t* LookupMessage(unsigned index);
// The same for the eight slots that hold 8-bit texts (the catalogue's locale, e.g. slot 669).
const char* LookupNarrowMessage(unsigned index);

// The template with placeholder N replaced by argument N; filling stops, leaving the rest as it
// stands, at the first placeholder without an argument. Inserted text is never searched again.
std::u16string FormatMessage(std::u16string_view tmpl, const std::vector<std::u16string>& args);
std::u16string FormatOneArgument(std::u16string_view tmpl, const std::u16string& arg);
std::u16string FormatTwoArguments(std::u16string_view tmpl, const std::u16string& arg0,
                                  const std::u16string& arg1);

// Loads the image of the current language and makes it current, or makes the built-in one current.
void ReloadMessageCatalogue();
// The language callback handed to the resource library.
void OnLanguageChanged();
// The resource module of the running program, opened on first use; null when it has none.
ResourceApi::ModuleHandle* GetResourceModule();
// A resource file as a new[] buffer (the caller frees it), or null.
uint8_t* LoadResourceFile(const char* name, uint32_t& size);

// True when `address` lies inside the current catalogue image.
bool IsInCurrentCatalogue(const void* address);
// True when an image may become current: its size word, its stamp and every slot the system
// reads (pointing inside it, its text terminated inside it) are sound.
bool IsAcceptableCatalogue(const uint8_t* image, uint32_t size);

}  // namespace Common
