// The platform-neutral reader of the backup stream: a processor that recreates one directory entry
// from its chunks and applies its attributes, times, owner and permissions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/include/file/backup.h"
#include "core/include/file/dir.h"

namespace RestoreHelpers {

// What a restore has made so far.
inline constexpr uint32_t kMadeNothing = 0xFFFFFFFF;

// The entry being made. `kind` moves only once, from kMadeNothing to the kind made.
struct RestoreTarget {
  uint32_t kind = kMadeNothing;
  ro_dir* directory = nullptr;          // borrowed
  const char16_t* name = nullptr;       // borrowed
  std::unique_ptr<ro_file> FileTarget;  // the regular file being written
  Common::Error error;                  // the first failure; later steps then do nothing
  bool made = false;                    // the entry is new (not a directory that existed)
};

// A header of a Windows backup stream inside chunk 2.
struct WinntStreamHeader {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t nameSize = 0;
};
inline constexpr uint64_t kWinntStreamHeaderSize = 20;

// The processor interface.
class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor() = default;
  // One chunk; `chunk` is owned by the holder, which may be emptied.
  virtual Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                                     const BackupRequest& request) = 0;
  // Reads every chunk of the request's source and finishes the entry.
  virtual Common::Error DoRestore(const BackupRequest& request) = 0;
  // Takes over one stream of a Windows backup stream; "The operation is not supported." selects
  // the default handling.
  virtual Common::Error ProcessWinntStream(i_file& chunk, const WinntStreamHeader& header,
                                           BackupCallback* callback) = 0;
};

// Restores the entry `name` of `directory` (both borrowed, for the processor's life) through the
// directory's write operations. A failed restore removes what it made. One processor serves one
// entry; one thread at a time.
class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(ro_dir* directory, const char16_t* name);
  // Closes the file; removes the entry when a failure is held and the entry was made here.
  ~CommonRestoreChunkProcessor() override;

  Common::Error ProcessChunk(uint8_t type, std::unique_ptr<i_file>& chunk,
                             const BackupRequest& request) override;
  // Success only when the entry is complete; a failure has removed what was made.
  Common::Error DoRestore(const BackupRequest& request) override;
  Common::Error ProcessWinntStream(i_file& chunk, const WinntStreamHeader& header,
                                   BackupCallback* callback) override;

  const RestoreTarget& Target() const { return target_; }

 protected:
  // The steps that touch the entry. These defaults use the directory's operations by name; a
  // platform may do them safer. Each returns its failure; the caller tolerates "The operation is
  // not supported." of the Apply steps.
  // Makes the directory or finds one already there; `made` tells which.
  virtual Common::Error MakeDirectory(bool& made);
  // Makes an empty regular file and opens it for writing.
  virtual Common::Error MakeFile(std::unique_ptr<ro_file>& file);
  virtual Common::Error MakeNode(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
  virtual Common::Error MakeSymLink(const std::u16string& target);
  virtual Common::Error ApplyAttributes(uint32_t attributes);
  virtual Common::Error ApplyOwner(uint32_t user, uint32_t group);
  // `mode` is the permission bits only (07777); UINT32_MAX asks for the default of the kind.
  virtual Common::Error ApplyPermissions(uint32_t mode);
  virtual Common::Error ApplyEntryTimes(uint64_t modified, uint64_t created, uint64_t accessed);
  // Removes the entry that this restore made; failures are not looked at.
  virtual void RemoveMade();
  // True when the process may make device nodes and keep set-user-id and set-group-id bits.
  virtual bool IsPrivileged() { return false; }
  // Which of the saved set-user-id and set-group-id bits (06000) may stay on the entry;
  // `ownerApplied` tells that the saved owner and group were both given and set. No bit may grant
  // anything the restoring process does not already have.
  virtual uint32_t KeptSetIdBits(bool ownerApplied);
  // Ends a restore whose every step succeeded: what must come after the owner and permissions,
  // and making the entry appear under its name. A failure removes what was made.
  virtual Common::Error Complete() { return Common::Error(); }

  // The saved Unix header: size 0 until chunk 6 was read.
  struct UnixHeader {
    uint32_t size = 0;
    uint32_t type = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    uint32_t mode = 0;
  };
  const UnixHeader& Unix() const { return unix_; }
  RestoreTarget& MutableTarget() { return target_; }
  // Closes the file and, when a failure is held, removes what this restore made. A derived
  // processor runs it in its own destructor, where its RemoveMade still applies.
  void Cleanup();

 private:
  // The creation rules; each fails when the target holds a failure, and gives "The file is
  // corrupted." when an entry of another kind was made.
  bool MayCreate(uint32_t kind);
  bool CreateDirectoryRule();
  bool CreateFileRule();
  bool CreateNodeRule(uint32_t type, uint32_t mode, uint32_t major, uint32_t minor);
  bool CreateSymLinkRule(const std::u16string& target);
  Common::Error ReadUnixRecord(i_file& chunk);
  Common::Error Finish(const BackupRequest& request);
  uint32_t AskSecurityWriting(const BackupRequest& request);

  uint64_t modified_ = 0;
  uint64_t created_ = 0;
  uint32_t attributes_ = 0xFFFFFFFF;
  uint32_t modeFlags_ = 0;
  UnixHeader unix_;
  RestoreTarget target_;
};

// Copies up to `maximum` bytes of `chunk` into `file` in blocks of 16384 bytes. Blocks of zeros
// are skipped by seeking, so `file` must hold no data at the place (a new or truncated file).
Common::Error RestorePlainStream(i_file& chunk, ro_file& file, uint64_t maximum,
                                 BackupCallback* callback);

// Writes the data and sparse blocks of a Windows backup stream held by `chunk` into `file`; other
// streams are skipped unless the processor takes them over.
Common::Error RestoreWindowsStream(RestoreChunkProcessor& processor, std::unique_ptr<i_file>& chunk,
                                   ro_file& file, BackupCallback* callback);

}  // namespace RestoreHelpers
