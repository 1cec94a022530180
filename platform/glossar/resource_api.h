// The resource library: opens a program's resource archive, hands out its files for the current
// language and reports changes of language.
#pragma once

#include <cstdint>

namespace ResourceApi {

struct ModuleHandle;

// Opens the resources of the module at `path` (UTF-16; bytes that are no text as U+F880..U+F8FF).
// Null opens nothing and only prepares the library. Returns null when the module has none.
ModuleHandle* OpenModule(const char16_t* path);
void CloseModule(ModuleHandle* module);

// The file `name` for `language` (null: the current language) as a new[] buffer the caller frees
// with delete[]; its length goes into `size`. Null when there is no such file.
uint8_t* LoadFile(ModuleHandle* module, const char* name, const char* language, uint32_t* size);

using LanguageCallback = void (*)();
// Calls `callback` once the language is known and again after every change of language.
void SubscribeLanguageEvents(LanguageCallback callback);
void UnsubscribeLanguageEvents(LanguageCallback callback);

}  // namespace ResourceApi
