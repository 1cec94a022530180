// Error order: codes level by level down the cause chains, then the records' parameters from the
// deepest level that was reached back up to the first records.
#include "enterprise/common/por/compare_errors.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Por::Util {
namespace {

using Common::ErrorRecord;

int32_t Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

int32_t CompareBytes(std::string_view a, std::string_view b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  const int c = common ? std::memcmp(a.data(), b.data(), common) : 0;
  if (c != 0) return Sign(c);
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

size_t UnitsWithTerminator(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n + 1;
}

// Equal-length UTF-16 texts compared as their stored bytes, each unit low byte first.
int32_t CompareStoredUnits(const char16_t* a, const char16_t* b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    const unsigned char la = a[i] & 0xff, lb = b[i] & 0xff;
    if (la != lb) return la < lb ? -1 : 1;
    const unsigned char ha = a[i] >> 8, hb = b[i] >> 8;
    if (ha != hb) return ha < hb ? -1 : 1;
  }
  return 0;
}

// The parameter `name` of both records, in the first tier that one of them has.
int32_t CompareParameter(const ErrorRecord* a, const ErrorRecord* b, const char* name) {
  const char16_t* wa = a->kind->GetWideParam(a, name);
  const char16_t* wb = b->kind->GetWideParam(b, name);
  if (wa || wb) {
    if (!wb) return 1;
    if (!wa) return -1;
    const size_t la = UnitsWithTerminator(wa), lb = UnitsWithTerminator(wb);
    if (la != lb) return la < lb ? -1 : 1;
    return CompareStoredUnits(wa, wb, la);
  }
  const char* sa = a->kind->GetStringParam(a, name);
  const char* sb = b->kind->GetStringParam(b, name);
  if (sa || sb) {
    if (!sb) return 1;
    if (!sa) return -1;
    return Sign(std::strcmp(sa, sb));
  }
  const uint64_t difference = b->kind->GetNumberParam(b, name) - a->kind->GetNumberParam(a, name);
  const auto d = static_cast<int64_t>(difference);
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// The parameter lists walked in step; the name after the last comma is never compared.
int32_t CompareParameters(const ErrorRecord* a, const ErrorRecord* b) {
  const char* na = a->kind->GetParamNames(a);
  const char* nb = b->kind->GetParamNames(b);
  if (!na && !nb) return 0;
  if (!na) return -1;
  if (!nb) return 1;
  std::string name;
  for (;;) {
    const char* ca = std::strchr(na, ',');
    const char* cb = std::strchr(nb, ',');
    if (!ca && !cb) return 0;
    if (!cb) return 1;
    if (!ca) return -1;
    const std::string_view nameA(na, ca - na), nameB(nb, cb - nb);
    if (int32_t c = CompareBytes(nameA, nameB)) return c;
    name.assign(nameA);
    if (int32_t c = CompareParameter(a, b, name.c_str())) return c;
    na = ca + 1;
    nb = cb + 1;
  }
}

}  // namespace

int32_t CompareErrors(const Common::Error& a, const Common::Error& b) {
  // Levels whose codes are equal and not 0, from the first records down.
  std::vector<std::pair<const ErrorRecord*, const ErrorRecord*>> levels;
  const ErrorRecord* ra = a.GetRecord();
  const ErrorRecord* rb = b.GetRecord();
  for (;;) {
    const uint32_t ca = ra ? ra->code : 0;
    const uint32_t cb = rb ? rb->code : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) break;
    levels.emplace_back(ra, rb);
    ra = ra->cause;
    rb = rb->cause;
  }
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (int32_t c = CompareParameters(level->first, level->second)) return c;
  }
  return 0;
}

}  // namespace Por::Util
