// The Linux file extensions: plain descriptors and open-file-description record locks.
#include "platform/fennix/fennix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

int LinuxExOpen(const char* path, int flags, int mode) {
  return open(path, flags, static_cast<mode_t>(mode));
}

int LinuxExClose(int descriptor) { return close(descriptor); }

int LinuxExRangeLock(int descriptor, int command, struct flock* lock) {
  int ofdCommand;
  switch (command) {
    case F_SETLK:
      ofdCommand = F_OFD_SETLK;
      break;
    case F_SETLKW:
      ofdCommand = F_OFD_SETLKW;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // Process-owned locks would not see a second open of the same file in this process.
  return fcntl(descriptor, ofdCommand, lock) == -1 ? -1 : 0;
}

}  // extern "C"
