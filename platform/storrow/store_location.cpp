// Reading a store location the way SQLite reads file names and "file:" URIs.
#include "platform/storrow/store_location.h"

namespace Storrow {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes become their byte; a broken escape stays as written (SQLite refuses it later).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// SQLite's reading of a boolean parameter: yes, true, on (any case) or a non-zero number.
bool IsTrue(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  bool digits = !value.empty();
  bool nonZero = false;
  for (char c : value) {
    digits = digits && c >= '0' && c <= '9';
    nonZero = nonZero || (c >= '1' && c <= '9');
  }
  return digits && nonZero;
}

}  // namespace

StoreLocation ParseStoreLocation(const std::string& location) {
  StoreLocation parsed;
  constexpr char kScheme[] = "file:";
  if (location.rfind(kScheme, 0) != 0) {
    parsed.file = location;
    parsed.inMemory = location.empty() || location == ":memory:";
    return parsed;
  }
  parsed.uri = true;
  std::string rest = location.substr(sizeof(kScheme) - 1);
  size_t end = rest.find_first_of("?#");
  std::string path = rest.substr(0, end);
  std::string query = end == std::string::npos || rest[end] == '#' ? "" : rest.substr(end + 1);
  query = query.substr(0, query.find('#'));
  if (path.rfind("//", 0) == 0) {
    // The authority (empty or "localhost") ends at the path's first slash.
    size_t slash = path.find('/', 2);
    path = slash == std::string::npos ? "" : path.substr(slash);
  }
  parsed.file = Unescape(path);
  parsed.inMemory = parsed.file.empty() || parsed.file == ":memory:";
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
    size_t equals = pair.find('=');
    std::string key = Unescape(pair.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : Unescape(pair.substr(equals + 1));
    if (key == "mode" && value == "memory") parsed.inMemory = true;
    if (key == "mode" && value == "ro") parsed.immutable = true;
    if (key == "immutable" && IsTrue(value)) parsed.immutable = true;
    if (key == "vfs" && value.rfind("unix", 0) != 0) parsed.foreignVfs = true;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return parsed;
}

}  // namespace Storrow
