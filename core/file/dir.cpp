// The out-of-line defaults of the directory interface.
#include "core/include/file/dir.h"

namespace {

constexpr char kSource[] = "core/file/dir";

}  // namespace

void i_dir::GetDriveSize(uint64_t*, uint64_t*, uint64_t*) {
  SetLastError(FileNotSupported(Common::MakeLineTag(kSource, "GetDriveSize", __LINE__)));
}

void i_dir::GetVolumeLabel(char16_t*, uint32_t) {
  SetLastError(FileNotSupported(Common::MakeLineTag(kSource, "GetVolumeLabel", __LINE__)));
}

// Opens "." and pairs it with a copy of `id`; no link is followed here. A failed open or a null
// `id` leaves the second pointer null beside whatever OpenDir returned.
std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(file_identifier* id) {
  i_dir* dir = OpenDir(u".");
  if (Failed() || !id) return {dir, nullptr};
  file_identifier* entry = id->Clone();
  if (!entry) {
    // The caller gets a null pair on this path and could not free the directory itself.
    delete dir;
    SetLastError(FileError(kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory,
                           Common::MakeLineTag(kSource, "ResolveSymLinks", __LINE__)));
    return {nullptr, nullptr};
  }
  return {dir, entry};
}
