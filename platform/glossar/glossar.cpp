// The resource library: finds the ".zip" section of a program file, reads the archive in it and
// hands out files for the language that the environment names.
#include <elf.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/plain_mutex.h"
#include "platform/glossar/resource_api.h"

namespace ResourceApi {

struct ModuleHandle {
  std::string bytes;        // the archive; libzip reads it in place
  Common::PlainMutex lock;  // guards the archive: libzip is not thread-safe per archive
  zip_t* archive GUARDED_BY(lock) = nullptr;
  ~ModuleHandle() {
    if (archive) zip_discard(archive);
  }
};

namespace {

// Bytes of the path: U+F880..U+F8FF stand for the bytes 0x80..0xFF.
std::string PathBytes(const char16_t* path) {
  std::string out;
  for (; *path; ++path) {
    const char16_t u = *path;
    if (u >= 0xF880 && u <= 0xF8FF) {
      out += static_cast<char>(u - 0xF800);
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else {
      return {};  // such a path was never produced by the system
    }
  }
  return out;
}

// Reads `size` bytes at `offset`; false when the file is shorter.
bool ReadAt(std::ifstream& in, uint64_t offset, uint64_t size, std::string& out) {
  if (size > (uint64_t{1} << 31)) return false;
  out.assign(size, '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return in.read(out.data(), static_cast<std::streamsize>(size)).good() || size == 0;
}

// The contents of the ELF section named ".zip", or empty. Only the headers and that section are
// read, not the whole program file.
std::string ZipSection(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  if (!in || !ReadAt(in, 0, sizeof(Elf64_Ehdr), bytes) || bytes.compare(0, 4, ELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    return {};
  }
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  std::string table;
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum ||
      !ReadAt(in, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), table)) {
    return {};
  }
  auto section = [&](unsigned i) {
    Elf64_Shdr s;
    std::memcpy(&s, table.data() + i * sizeof(Elf64_Shdr), sizeof s);
    return s;
  };
  std::string names;
  const Elf64_Shdr namesHeader = section(header.e_shstrndx);
  if (!ReadAt(in, namesHeader.sh_offset, namesHeader.sh_size, names)) return {};
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = section(i);
    if (s.sh_name >= names.size() || s.sh_type == SHT_NOBITS) continue;
    if (std::strcmp(names.c_str() + s.sh_name, ".zip") == 0) {
      return ReadAt(in, s.sh_offset, s.sh_size, bytes) ? bytes : std::string();
    }
  }
  return {};
}

bool ReadEntry(ModuleHandle* module, const std::string& name, std::string& out)
    EXCLUDES(module->lock) {
  Common::PlainLock guard(module->lock);
  zip_stat_t stat;
  if (zip_stat(module->archive, name.c_str(), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    return false;
  }
  // Closed however this ends: the buffer below may fail to be made.
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
      zip_fopen(module->archive, name.c_str(), 0), &zip_fclose);
  if (!file) return false;
  out.assign(stat.size, '\0');
  const zip_int64_t n = out.empty() ? 0 : zip_fread(file.get(), out.data(), out.size());
  return n == static_cast<zip_int64_t>(out.size());
}

// The language the environment asks for, as "xx_YY" and "xx" candidates, first choice first.
std::vector<std::string> WantedLanguages() {
  std::vector<std::string> wanted;
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::istringstream list(value);
    for (std::string entry; std::getline(list, entry, ':');) {
      entry = entry.substr(0, entry.find_first_of(".@"));
      if (entry.empty() || entry == "C" || entry == "POSIX") continue;
      wanted.push_back(entry);
      const size_t underscore = entry.find('_');
      if (underscore != std::string::npos) wanted.push_back(entry.substr(0, underscore));
    }
    break;
  }
  return wanted;
}

// The first wanted language that the archive's "locales" lists; empty for none (English).
std::string ChooseLanguage(ModuleHandle* module) EXCLUDES(module->lock) {
  std::string locales;
  if (!ReadEntry(module, "locales", locales)) return {};
  std::vector<std::string> offered;
  std::istringstream list(locales);
  for (std::string entry; std::getline(list, entry, ',');) offered.push_back(entry);
  for (const std::string& wanted : WantedLanguages()) {
    for (const std::string& language : offered) {
      if (language == wanted) return language;
    }
  }
  return {};
}

// Never destroyed: subscribers may unsubscribe from exit handlers that run after this library's
// static objects would have been destroyed.
struct Subscribers {
  Common::PlainMutex lock;
  std::vector<LanguageCallback> callbacks GUARDED_BY(lock);
};
Subscribers& GetSubscribers() {
  static auto* subscribers = new Subscribers;
  return *subscribers;
}

// The module at `path` with its archive open, or null when it has none.
ModuleHandle* OpenArchive(const char16_t* path) {
  auto module = std::make_unique<ModuleHandle>();
  module->bytes = ZipSection(PathBytes(path));
  if (module->bytes.empty()) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_create(module->bytes.data(), module->bytes.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) zip_source_free(source);
  }
  zip_error_fini(&error);
  if (!archive) return nullptr;
  Common::PlainLock guard(module->lock);  // nobody else has the module yet: never waits
  module->archive = archive;
  return module.release();
}

}  // namespace

ModuleHandle* OpenModule(const char16_t* path) {
  if (!path) return nullptr;
  // Nothing may unwind into the caller: out of memory opens nothing, as a module without
  // resources does.
  try {
    return OpenArchive(path);
  } catch (...) {
    return nullptr;
  }
}

void CloseModule(ModuleHandle* module) { delete module; }

uint8_t* LoadFile(ModuleHandle* module, const char* name, const char* language, uint32_t* size) {
  if (size) *size = 0;
  if (!module || !name) return nullptr;
  // Out of memory finds no file, so the caller keeps what it has.
  try {
    const std::string chosen = language ? language : ChooseLanguage(module);
    std::string content;
    const bool found = (!chosen.empty() && ReadEntry(module, chosen + "/" + name, content)) ||
                       ReadEntry(module, name, content);
    if (!found || content.size() > UINT32_MAX) return nullptr;
    auto buffer = new uint8_t[content.size() + 1];
    std::memcpy(buffer, content.data(), content.size());
    if (size) *size = static_cast<uint32_t>(content.size());
    return buffer;
  } catch (...) {
    return nullptr;
  }
}

void SubscribeLanguageEvents(LanguageCallback callback) {
  // Out of memory leaves the callback unlisted; as the language never changes, the one call
  // below is all it would have had.
  try {
    Subscribers& subscribers = GetSubscribers();
    Common::PlainLock guard(subscribers.lock);
    subscribers.callbacks.push_back(callback);
  } catch (...) {
  }
  // The language comes from the environment and is known at once; it never changes later.
  callback();
}

void UnsubscribeLanguageEvents(LanguageCallback callback) {
  // The list may not exist yet when the subscribe ran out of memory; then nothing is listed.
  try {
    Subscribers& subscribers = GetSubscribers();
    Common::PlainLock guard(subscribers.lock);
    std::erase(subscribers.callbacks, callback);
  } catch (...) {
  }
}

}  // namespace ResourceApi
