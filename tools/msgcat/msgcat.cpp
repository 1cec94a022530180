// Build-time generator of the message catalogues: reads the readable message tables and writes the
// built-in English image (C++ source), the message index header and the resource archive.
//
// Table format (UTF-8), one block per message:
//   @<index> <Name> [8bit]
//   en: <English text>
//   de: <German text>
//   ...one line for every language of the archive (kLanguages)
// Lines starting with '#' and blank lines are ignored; "\n", "\t" and "\\" are escapes in texts.
// A table is refused when a message lacks a language of the archive, or when a translation's
// placeholders ({0}, {1}, ... counted per number) differ from the English text's: an image with a
// text missing or a placeholder lost would show users English or an unfilled text.
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSlotCount = 689;
constexpr uint32_t kStamp = 694;
constexpr uint32_t kHeaderSize = 8 + 4 * kSlotCount;
// The languages of the archive, each with a directory of its own; English is the built-in image.
const char* const kLanguages[] = {"bg", "bn", "cs", "da", "de", "es", "fi", "fr",   "hi", "hu",
                                  "id", "it", "ja", "ko", "ms", "nb", "nl", "pl",   "pt", "pt_BR",
                                  "ru", "sr", "sv", "th", "tr", "vi", "zh", "zh_TW"};
const char* const kLocales =
    "en,bn,bg,cs,da,de,es,fr,ko,id,it,hi,hu,ms,nl,ja,nb,pl,pt,pt_BR,ru,fi,sr,sv,th,tr,vi,zh,zh_TW";

struct Text {
  std::string text;  // UTF-8, escapes resolved
  std::string where;
};

struct Message {
  uint32_t index = 0;
  std::string name;
  bool narrow = false;
  std::map<std::string, Text> texts;  // by language
  std::string where;
};

bool IsTableLanguage(const std::string& lang) {
  return lang == "en" ||
         std::find(std::begin(kLanguages), std::end(kLanguages), lang) != std::end(kLanguages);
}

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "msgcat: " << what << "\n";
  std::exit(1);
}

std::string Unescape(const std::string& text, const std::string& where) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) Fail(where + ": backslash at the end of a text");
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        Fail(where + ": unknown escape \\" + text[i]);
    }
  }
  return out;
}

void ReadTable(const std::string& path, std::map<uint32_t, Message>& messages,
               std::set<std::string>& names) {
  std::ifstream in(path);
  if (!in) Fail("cannot open " + path);
  std::string line;
  Message* current = nullptr;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string where = path + ":" + std::to_string(number);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      std::istringstream header(line.substr(1));
      Message m;
      std::string flag;
      if (!(header >> m.index >> m.name)) Fail(where + ": expected '@<index> <Name>'");
      if (header >> flag) {
        if (flag != "8bit") Fail(where + ": unknown flag " + flag);
        m.narrow = true;
      }
      if (m.index >= kSlotCount) Fail(where + ": index out of range");
      if (messages.count(m.index)) {
        Fail(where + ": index " + std::to_string(m.index) + " already defined at " +
             messages[m.index].where);
      }
      if (!names.insert(m.name).second) Fail(where + ": name " + m.name + " used twice");
      m.where = where;
      current = &(messages[m.index] = m);
      continue;
    }
    const size_t colon = line.find(": ");
    if (!current || colon == std::string::npos) Fail(where + ": expected '<lang>: <text>'");
    const std::string lang = line.substr(0, colon);
    if (!IsTableLanguage(lang)) Fail(where + ": " + lang + " is no language of the archive");
    if (!current->texts.emplace(lang, Text{Unescape(line.substr(colon + 2), where), where})
             .second) {
      Fail(where + ": second text for " + lang);
    }
  }
}

// The placeholders of a text as the filling finds them ("{" digits "}"), counted per number.
std::map<std::string, int> Placeholders(const std::string& text) {
  std::map<std::string, int> found;
  for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    size_t end = open + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == open + 1 || end == text.size() || text[end] != '}') continue;
    std::string number = text.substr(open + 1, end - open - 1);
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    ++found[number];
    open = end;
  }
  return found;
}

std::string PlaceholderList(const std::map<std::string, int>& placeholders) {
  std::string out;
  for (const auto& [number, count] : placeholders) {
    for (int k = 0; k < count; ++k) out += (out.empty() ? "{" : " {") + number + "}";
  }
  return out.empty() ? "none" : out;
}

// Every problem of every message, so that one build names them all.
std::vector<std::string> Problems(const std::map<uint32_t, Message>& messages) {
  std::vector<std::string> problems;
  for (const auto& [index, m] : messages) {
    const std::string what = "message " + m.name + " (@" + std::to_string(index) + ")";
    const auto english = m.texts.find("en");
    if (english == m.texts.end()) {
      problems.push_back(m.where + ": " + what + " has no en text");
      continue;
    }
    std::string missing;
    for (const char* lang : kLanguages) {
      if (!m.texts.count(lang)) missing += (missing.empty() ? "" : ", ") + std::string(lang);
    }
    if (!missing.empty()) problems.push_back(m.where + ": " + what + " has no text in " + missing);
    const std::map<std::string, int> wanted = Placeholders(english->second.text);
    for (const auto& [lang, text] : m.texts) {
      if (text.text.empty() && !english->second.text.empty()) {
        problems.push_back(text.where + ": the " + lang + " text of " + what + " is empty");
      }
      if (m.narrow) {
        for (const char c : text.text) {
          if (c < 0x20 || c > 0x7E) {
            problems.push_back(text.where + ": the " + lang + " text of " + what +
                               " is an 8-bit text and must be printable ASCII");
            break;
          }
        }
      }
      const std::map<std::string, int> got = Placeholders(text.text);
      if (got != wanted) {
        problems.push_back(text.where + ": the " + lang + " text of " + what +
                           " has the placeholders " + PlaceholderList(got) + ", the en text " +
                           PlaceholderList(wanted));
      }
    }
  }
  return problems;
}

// UTF-8 to UTF-16LE bytes with a terminating zero unit; the tables are ours, so bad input fails.
std::string EncodeUtf16(const std::string& s, const std::string& where) {
  std::string out;
  auto put = [&out](uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0 || i + extra >= s.size()) Fail(where + ": bad UTF-8");
    uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) Fail(where + ": bad UTF-8");
      cp = cp << 6 | (c & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      put(0xD800 | (cp - 0x10000) >> 10);
      put(0xDC00 | ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  put(0);
  return out;
}

void PutU32(std::string& image, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) image[at + k] = static_cast<char>(value >> (8 * k));
}

// Lays out one image: header, slots, UTF-16 texts, then the 8-bit texts at the end.
std::string BuildImage(const std::map<uint32_t, Message>& messages, const std::string& lang) {
  std::string image(kHeaderSize, '\0');
  image += std::string(2, '\0');  // the empty text of every slot that nothing names
  const uint32_t emptyText = kHeaderSize;
  std::vector<uint32_t> at(kSlotCount, emptyText);
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [index, m] : messages) {
      if (m.narrow != (pass == 1)) continue;
      auto text = m.texts.find(lang);
      if (text == m.texts.end()) Fail(m.where + ": no text for language " + lang);
      at[index] = static_cast<uint32_t>(image.size());
      image += m.narrow ? text->second.text + '\0' : EncodeUtf16(text->second.text, m.where);
    }
  }
  PutU32(image, 0, static_cast<uint32_t>(image.size()));
  PutU32(image, 4, kStamp);
  for (uint32_t i = 0; i < kSlotCount; ++i) PutU32(image, 8 + 4 * i, at[i] - (8 + 4 * i));
  return image;
}

// With keepUnchanged, an unchanged file is left alone so that its dependents are not rebuilt.
void WriteFile(const std::string& path, const std::string& content, bool keepUnchanged = false) {
  if (keepUnchanged) {
    std::ifstream old(path, std::ios::binary);
    if (old && std::string(std::istreambuf_iterator<char>(old), {}) == content) return;
  }
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) Fail("cannot write " + path);
}

// The English image, and the slots that the system reads (0x8000 marks an 8-bit text), against
// which loaded images are checked.
std::string BuiltinSource(const std::string& image, const std::map<uint32_t, Message>& messages) {
  std::ostringstream out;
  out << "// Generated from the message tables; do not edit.\n"
         "#include <cstdint>\n\nnamespace Common::Detail {\n"
         "alignas(8) extern const uint8_t kBuiltinCatalogue[] = {";
  for (size_t i = 0; i < image.size(); ++i) {
    if (i % 16 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(image[i])) << ',';
  }
  out << "\n};\nextern const uint16_t kNamedSlots[] = {";
  for (const auto& [index, m] : messages) out << (m.narrow ? index | 0x8000 : index) << ',';
  out << "};\nextern const uint32_t kNamedSlotCount = " << messages.size()
      << ";\n}  // namespace Common::Detail\n";
  return out.str();
}

std::string IdsHeader(const std::map<uint32_t, Message>& messages) {
  std::ostringstream out;
  out << "// Generated from the message tables; do not edit.\n"
         "// Indexes of the catalogue messages, for Common::LookupMessage.\n#pragma once\n\n"
         "namespace Common::Msg {\n";
  for (const auto& [index, m] : messages) {
    out << "inline constexpr unsigned " << m.name << " = " << index << ";";
    if (m.narrow) out << "  // 8-bit text";
    out << "\n";
  }
  out << "}  // namespace Common::Msg\n";
  return out.str();
}

void AddToZip(zip_t* archive, const std::string& name, const std::string& content) {
  // libzip reads the buffer when the archive is closed, so it gets its own copy.
  void* copy = std::malloc(content.size() + 1);
  std::copy(content.begin(), content.end(), static_cast<char*>(copy));
  zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
  if (!source) Fail("zip: " + std::string(zip_strerror(archive)));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    Fail("zip: " + std::string(zip_strerror(archive)));
  }
  zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 9);
  zip_file_set_mtime(archive, index, 315532800, 0);  // fixed, so that builds are repeatable
}

void WriteZip(const std::string& path, const std::map<uint32_t, Message>& messages) {
  std::remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) Fail("cannot create " + path);
  AddToZip(archive, "locales", kLocales);
  AddToZip(archive, "tarnwick.msg", "");
  for (const char* lang : kLanguages) {
    AddToZip(archive, std::string(lang) + "/tarnwick.msg", BuildImage(messages, lang));
  }
  if (zip_close(archive) != 0) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: msgcat <builtin.cpp> <message_ids.h> <catalogue.zip> <table>...\n";
    return 2;
  }
  std::map<uint32_t, Message> messages;
  std::set<std::string> names;
  for (int i = 4; i < argc; ++i) ReadTable(argv[i], messages, names);
  const std::vector<std::string> problems = Problems(messages);
  for (const std::string& problem : problems) std::cerr << "msgcat: " << problem << "\n";
  if (!problems.empty()) return 1;
  WriteFile(argv[1], BuiltinSource(BuildImage(messages, "en"), messages));
  WriteFile(argv[2], IdsHeader(messages), true);
  WriteZip(argv[3], messages);
  return 0;
}
