// libfennix.so: the Linux file extensions behind the file-system layer (open, close, record locks).
#pragma once

#include <fcntl.h>

extern "C" {

// Opens `path` as open(2) does with `flags` and `mode`. Returns the descriptor, or -1 with errno
// set. The caller owns the descriptor and gives it back with LinuxExClose. Any thread.
int LinuxExOpen(const char* path, int flags, int mode);

// Closes a descriptor that LinuxExOpen returned. Returns close(2)'s result. Any thread.
int LinuxExClose(int descriptor);

// Sets or clears a record lock as fcntl(2) does for `command` F_SETLK (fail at once on a conflict)
// or F_SETLKW (wait). The lock belongs to the open file description, so two opens of one file
// conflict even within one process. `lock` is borrowed; its l_pid must be 0. Returns 0 on success,
// otherwise -1 with errno set (EINVAL for any other command). Any thread.
int LinuxExRangeLock(int descriptor, int command, struct flock* lock);

}  // extern "C"
