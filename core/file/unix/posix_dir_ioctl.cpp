// The control requests of the POSIX directory: entry times, file-system name, device, backup and
// restore.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "core/file/unix/posix_backup.h"
#include "core/file/unix/posix_dir.h"
#include "core/file/unix/posix_file.h"
#include "core/include/file/file_error.h"
#include "core/include/file/ioctl.h"

namespace {

// Answers control requests that arrive as a pointer to a block, whose leading 64-bit code picks
// the branch; answers are written back into the same block. The time request acts on a named
// entry, while the file-system and device requests look at the directory itself. Backup and
// restore pass the block to helpers and store the error these return, and an unknown code goes to
// the base class. Results in the block count only when the last error shows success.
constexpr char kSource[] = "core/file/unix/posix_dir_ioctl";

Common::LineTag Tag(uint32_t line) { return Common::MakeLineTag(kSource, "IOCTL", line); }

struct FileSystemName {
  uint32_t magic;
  const char* name;
};

// statfs's f_type values (the Linux magic numbers).
constexpr FileSystemName kFileSystems[] = {
    {0xADF5, "adfs"},         {0xADFF, "affs"},          {0x42465331, "befs"},
    {0x1BADFACE, "bfs"},      {0x9123683E, "btrfs"},     {0xFF534D42, "cifs"},
    {0x73757245, "coda"},     {0x012FF7B7, "coh"},       {0x28CD3D45, "cramfs"},
    {0x1373, "devfs"},        {0x00414A53, "efs"},       {0xEF53, "ext2"},
    {0xEF51, "ext2"},         {0x137D, "ext2"},          {0x4244, "hfs"},
    {0xF995E849, "hpfs"},     {0x958458F6, "hugetlbfs"}, {0x9660, "isofs"},
    {0x72B6, "jffs2"},        {0x3153464A, "jfs"},       {0x137F, "minix"},
    {0x138F, "minix"},        {0x2468, "minix"},         {0x2478, "minix"},
    {0x564C, "ncpfs"},        {0x6969, "nfs"},           {0x5346544E, "ntfs"},
    {0x9FA1, "openprom"},     {0x9FA0, "procfs"},        {0x002F, "qnx4fs"},
    {0x52654973, "reiserfs"}, {0x7275, "romfs"},         {0x517B, "smbfs"},
    {0x012FF7B5, "sysvfs"},   {0x012FF7B6, "sysvfs"},    {0x01021994, "tmpfs"},
    {0x15013346, "udf"},      {0x00011954, "ufs"},       {0x9FA2, "usbfs"},
    {0x4D44, "vfat"},         {0xA501FCF5, "vxfs"},      {0x012FF7B4, "xenix"},
    {0x58465342, "xfs"},      {0x012FD16D, "xiafs"},
};

// An unlisted number gives an empty text, not null, so the result can be copied without a test.
// 0xEF53 is also the number of ext3 and ext4, which therefore come out as "ext2".
const char* FileSystemNameOf(uint32_t magic) {
  for (const FileSystemName& entry : kFileSystems) {
    if (entry.magic == magic) return entry.name;
  }
  return "";
}

}  // namespace

void posix_dir::IOCTL(void* request) {
  // The code is read before the block's type is known, so it has to be the first field of every
  // request block.
  const uint64_t code = *static_cast<const uint64_t*>(request);
  if (code == kIoctlSetEntryTimes) {
    auto block = static_cast<IoctlEntryTimesRequest*>(request);
    std::string path;
    if (!PathOrFail(block->name, path, kFileErrorOpen, Common::Msg::FileOpenError, "IOCTL",
                    __LINE__)) {
      return;
    }
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      SetLastError(MakeFileError(kFileErrorRead, Common::LookupMessage(Common::Msg::FileReadError),
                                 path.c_str(), nullptr, Tag(__LINE__)));
      return;
    }
    // utimes would change the link's target instead.
    if (S_ISLNK(status.st_mode)) {
      SetLastError(FileNotSupported(Tag(__LINE__)));
      return;
    }
    // The fields hold the two's complement of a time before 1970.
    const struct timeval times[2] = {
        MillisecondsToTimeval(static_cast<int64_t>(block->accessTime)),
        MillisecondsToTimeval(static_cast<int64_t>(block->modificationTime))};
    // utimes expects the access time first and the modification time second, so the order of the
    // array is fixed.
    if (utimes(path.c_str(), times) != 0) {
      SetLastError(MakeFileError(kFileErrorWrite,
                                 Common::LookupMessage(Common::Msg::FileWriteError), path.c_str(),
                                 nullptr, Tag(__LINE__)));
      return;
    }
    SetLastError(Common::Error());
  } else if (code == kIoctlGetFileSystem) {
    auto block = static_cast<IoctlFileSystemRequest*>(request);
    const std::string path = WithTrailingSlash(path_);
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0) {
      SetLastError(MakeFileError(kFileErrorNotSupported,
                                 Common::LookupMessage(Common::Msg::FileNotSupported), path.c_str(),
                                 nullptr, Tag(__LINE__)));
      return;
    }
    // The cast lets a negative f_type match table numbers with the top bit set, such as
    // 0xFF534D42.
    const char* name = FileSystemNameOf(static_cast<uint32_t>(info.f_type));
    size_t i = 0;
    // Stopping one short of the array's end leaves room for the closing zero, and a longer name is
    // cut. "ext2" is written as "EXT2"; an unlisted file system gives an empty name and still
    // succeeds.
    for (; name[i] && i + 1 < sizeof block->name / sizeof block->name[0]; ++i) {
      const char c = name[i];
      block->name[i] = static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    block->name[i] = 0;
    SetLastError(Common::Error());
  } else if (code == kIoctlGetDevice) {
    auto block = static_cast<IoctlDeviceRequest*>(request);
    std::string path = WithTrailingSlash(path_);
    struct stat status;
    // A directory that does not exist yet lives on the device of its nearest existing parent.
    while (stat(path.c_str(), &status) != 0) {
      // Only a missing part of the path is a reason to go up; other failures, such as denied
      // access, end the search. The length test ends it at "/", which has no parent.
      if ((errno != ENOENT && errno != ENOTDIR) || path.size() < 3) {
        Common::Error error = FileNotSupported(Tag(__LINE__));
        Common::AddPosixError(error, errno);
        SetLastError(std::move(error));
        return;
      }
      // Takes off the closing slash, then the last name: "/a/b/" becomes "/a/b", then "/a/". In a
      // relative path with no slash left, rfind gives npos, npos + 1 wraps to 0 and the path
      // becomes empty, which ends the search.
      path.pop_back();
      path.erase(path.rfind('/') + 1);
    }
    block->major = major(status.st_dev);
    block->minor = minor(status.st_dev);
    // This is the directory's own path even when a parent supplied the device. The text is
    // borrowed from this object.
    block->path = GetDirPath();
    SetLastError(Common::Error());
  } else if (code == kIoctlBackup) {
    auto block = static_cast<BackupRequest*>(request);
    SetLastError(PosixBackupFile(*this, block->name, *block));
  } else if (code == kIoctlRestore) {
    auto block = static_cast<BackupRequest*>(request);
    SetLastError(PosixRestoreFile(*this, GetDirPath(), block->name, *block));
  } else {
    rio_dir::IOCTL(request);
  }
}
