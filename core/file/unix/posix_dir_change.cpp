// The changing operations of the POSIX directory: remove, rename, create directories, links and
// device nodes, owner and permissions.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/common/assert.h"
#include "core/file/unix/file_name.h"
#include "core/file/unix/posix_dir.h"
#include "core/include/file/file_error.h"

namespace {

// Changes directory entries by turning each UTF-16 name into a path and handing it to a system
// call. Control passes through PathOrFail first, so no call is made without a path, then through
// the call itself, whose failure is wrapped with the path or paths it concerned. Each operation
// stores a fresh last error, so an earlier failure neither blocks it nor outlives it. The methods
// share no other state; SetAccessRights works through SetUnixPermissions and takes on its rules.
constexpr char kSource[] = "core/file/unix/posix_dir_change";

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

Common::Error Failure(uint32_t code, unsigned message, const std::string& path,
                      const char* function, uint32_t line) {
  return MakeFileError(code, Common::LookupMessage(message), path.c_str(), nullptr,
                       Tag(function, line));
}

Common::Error Failure(uint32_t code, unsigned message, const std::string& path1,
                      const std::string& path2, const char* function, uint32_t line) {
  return MakeFileError(code, Common::LookupMessage(message), path1.c_str(), path2.c_str(),
                       Tag(function, line));
}

}  // namespace

// Each operation builds its path(s); a name that yields none fails with the operation's code and
// no path. A failed system call becomes MakeFileError right after it; success stores success.
bool posix_dir::PathOrFail(const char16_t* name, std::string& path, uint32_t code, unsigned message,
                           const char* function, uint32_t line) {
  if (PathOf(name, path)) return true;
  // The error carries the caller's function and line, so a caller that gets false has only to
  // return.
  SetLastError(FileError(code, message, Tag(function, line)));
  return false;
}

void posix_dir::Remove(const char16_t* name) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorDelete, Common::Msg::FileDeleteError, "Remove", __LINE__))
    return;
  // unlink removes a symbolic link itself, not its target. It refuses directories, which go
  // through RemoveDir.
  if (unlink(path.c_str()) != 0) {
    SetLastError(Failure(kFileErrorDelete, Common::Msg::FileDeleteError, path, "Remove", __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::RemoveDir(const char16_t* name) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorDelete, Common::Msg::FileDeleteError, "RemoveDir",
                  __LINE__))
    return;
  if (rmdir(path.c_str()) != 0) {
    SetLastError(
        Failure(kFileErrorDelete, Common::Msg::FileDeleteError, path, "RemoveDir", __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::Rename(const char16_t* from, const char16_t* to) {
  std::string fromPath;
  if (!PathOrFail(from, fromPath, kFileErrorRename, Common::Msg::FileRenameError, "Rename",
                  __LINE__))
    return;
  std::string toPath;
  // Both paths are built before the disk is touched, so a bad second name leaves the entry where
  // it was.
  if (!PathOrFail(to, toPath, kFileErrorRename, Common::Msg::FileRenameError, "Rename", __LINE__))
    return;
  // rename replaces an existing file at the new path in one step. It fails when the paths lie on
  // different file systems, since it copies no data.
  if (rename(fromPath.c_str(), toPath.c_str()) != 0) {
    SetLastError(Failure(kFileErrorRename, Common::Msg::FileRenameError, fromPath, toPath, "Rename",
                         __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::CreateDir(const char16_t* name, const uint32_t* access) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorCreate, Common::Msg::FileCreateError, "CreateDir",
                  __LINE__))
    return;
  // Element 1 of the rights array is the mode. The process's umask is then taken off: 0775 under
  // umask 022 gives 0755. The parent directory must exist already.
  if (mkdir(path.c_str(), access ? access[1] : 0755) != 0) {
    SetLastError(
        Failure(kFileErrorCreate, Common::Msg::FileCreateError, path, "CreateDir", __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::CreateHardLink(const char16_t* name, const char16_t* target) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorCreate, Common::Msg::FileCreateError, "CreateHardLink",
                  __LINE__))
    return;
  std::string targetPath;
  if (!PathOrFail(target, targetPath, kFileErrorCreate, Common::Msg::FileCreateError,
                  "CreateHardLink", __LINE__))
    return;
  // link takes the existing file first and the new name second, the reverse of this method's
  // parameters.
  if (link(targetPath.c_str(), path.c_str()) != 0) {
    // errno is looked at before any error is built, because those calls may change it.
    if (errno == EOPNOTSUPP) {
      SetLastError(Failure(kFileErrorNotSupported, Common::Msg::FileHardLinksNotSupported, path,
                           targetPath, "CreateHardLink", __LINE__));
    } else {
      SetLastError(Failure(kFileErrorCreate, Common::Msg::FileCreateError, path, targetPath,
                           "CreateHardLink", __LINE__));
    }
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::CreateSymLink(const char16_t* name, const char16_t* target) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorCreate, Common::Msg::FileCreateError, "CreateSymLink",
                  __LINE__))
    return;
  // The target is converted but not passed through PathOf, so "../lib" stays that text and is
  // resolved from the link's own directory when used. A null target counts as empty.
  const std::string targetText = target ? ToFileName(target) : std::string();
  if (targetText.empty()) {
    SetLastError(
        FileError(kFileErrorCreate, Common::Msg::FileCreateError, Tag("CreateSymLink", __LINE__)));
    return;
  }
  // The target is not looked up, so a link to something that does not exist is still a success.
  if (symlink(targetText.c_str(), path.c_str()) != 0) {
    if (errno == EOPNOTSUPP) {
      SetLastError(Failure(kFileErrorNotSupported, Common::Msg::FileSymLinksNotSupported, path,
                           "CreateSymLink", __LINE__));
    } else {
      SetLastError(
          Failure(kFileErrorCreate, Common::Msg::FileCreateError, path, "CreateSymLink", __LINE__));
    }
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::CreateDeviceNode(const char16_t* name, uint32_t kind, uint32_t permissions,
                                 uint32_t major, uint32_t minor) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorCreate, Common::Msg::FileCreateError, "CreateDeviceNode",
                  __LINE__))
    return;
  // The position is the meaning of `kind`: 0 regular file, 1 character device, 2 block device, 3
  // FIFO, 4 socket. Reordering changes what callers get.
  static constexpr mode_t kTypes[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
  if (kind >= sizeof kTypes / sizeof kTypes[0]) {
    SetLastError(FileError(kFileErrorCreate, Common::Msg::FileCreateError,
                           Tag("CreateDeviceNode", __LINE__)));
    return;
  }
  // Type bits in the permissions are dropped, or they would mix with the type chosen by `kind`.
  // Kind 1 with 0100644 gives 0644 | 0020000 = 0020644.
  const mode_t mode =
      (static_cast<mode_t>(permissions) & ~static_cast<mode_t>(S_IFMT)) | kTypes[kind];
  // The device number matters only for kinds 1 and 2; the umask trims the permissions here too.
  if (mknod(path.c_str(), mode, makedev(major, minor)) != 0) {
    SetLastError(Failure(kFileErrorCreate, Common::Msg::FileCreateError, path, "CreateDeviceNode",
                         __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::SetUnixOwner(const char16_t* name, uint32_t user, uint32_t group) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorOpen, Common::Msg::FileOpenError, "SetUnixOwner", __LINE__))
    return;
  // lchown changes the owner of a symbolic link itself, where chown would follow it. An id of
  // 0xFFFFFFFF is -1 to the call and leaves that owner or group as it was.
  if (lchown(path.c_str(), user, group) != 0) {
    SetLastError(Failure(kFileErrorAccessDenied, Common::Msg::FileAccessDenied, path,
                         "SetUnixOwner", __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::SetUnixPermissions(const char16_t* name, uint32_t mode) {
  std::string path;
  if (!PathOrFail(name, path, kFileErrorOpen, Common::Msg::FileOpenError, "SetUnixPermissions",
                  __LINE__))
    return;
  struct stat status;
  // stat would follow a link and report its target, so the test for links below needs lstat.
  if (lstat(path.c_str(), &status) != 0) {
    SetLastError(
        Failure(kFileErrorRead, Common::Msg::FileReadError, path, "SetUnixPermissions", __LINE__));
    return;
  }
  // chmod would change the link's target instead.
  if (S_ISLNK(status.st_mode)) {
    SetLastError(FileNotSupported(Tag("SetUnixPermissions", __LINE__)));
    return;
  }
  // Unlike the mode at creation, this one is not trimmed by the umask.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    SetLastError(Failure(kFileErrorAccessDenied, Common::Msg::FileAccessDenied, path,
                         "SetUnixPermissions", __LINE__));
    return;
  }
  SetLastError(Common::Error());
}

void posix_dir::SetAccessRights(const char16_t* name, const uint32_t* access) {
  if (!Common::Verify(access != nullptr, "Access", kSource, __LINE__)) {
    // Without rights there is nothing to set; say so rather than touch the entry.
    SetLastError(FileError(kFileErrorAccessDenied, Common::Msg::FileAccessDenied,
                           Tag("SetAccessRights", __LINE__)));
    return;
  }
  SetUnixPermissions(name, access[1]);
}
