// The restore processor: chunks in, one directory entry out, removed again when it fails.
#include "core/file/restore_stream.h"

#include <algorithm>
#include <cstring>

#include "core/common/assert.h"
#include "core/file/backup_stream.h"
#include "core/include/file/dir_iterator.h"
#include "core/include/file/file_error.h"
#include "core/include/file/ioctl.h"

namespace RestoreHelpers {

namespace {

using BackupBytes::GetU16;
using BackupBytes::GetU32;
using BackupBytes::GetU64;

// Typed chunks are turned into one named entry. DoRestore pulls them from the source and
// ProcessChunk either creates the entry, writes its data or remembers attributes, times, owner and
// modes, which Finish applies once the data is in place. The methods share target_, which holds
// the directory, the open file, the kind made, whether this restore made it, and the first error.
// That error stops the loop and makes Cleanup remove what was made. The two stream functions at
// the end copy file data, one from plain bytes and one from blocks with headers.
constexpr char kSource[] = "core/file/restore_stream";
constexpr uint64_t kBlockSize = 16384;
// The largest value of a signed 64-bit offset, so positions within this limit can still be passed
// to seeks and Truncate.
constexpr uint64_t kMaxPlainBytes = (uint64_t{1} << 63) - 1;
// The longest Unix record: a link target of PATH_MAX units and its NUL.
constexpr uint32_t kMaxUnixRecord = kUnixLinkRecordBase + 2 * 4096;

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

Common::Error Corrupted(const char* function, uint32_t line) {
  return FileError(kFileErrorCorrupted, Common::Msg::FileCorrupted, Tag(function, line));
}

Common::Error Canceled(const char* function, uint32_t line) {
  return FileError(kFileErrorCanceled, Common::Msg::FileCanceled, Tag(function, line));
}

// Without a callback there is nobody to cancel, so the work runs to its end.
bool IsCancelled(BackupCallback* callback) { return callback && callback->IsCancelled(); }

// A failure that is only a tolerated refusal counts as success.
Common::Error Tolerate(Common::Error error, uint32_t tolerated) {
  if (error.GetCode() == tolerated) return Common::Error();
  return error;
}

// The directory's outcome of the step just run, leaving it with success.
Common::Error Outcome(file_object& object) { return object.TakeLastError(); }

// Comparing the block with itself shifted by one byte makes each byte equal its neighbour, so a
// zero first byte proves that the rest are zero. An empty block is not zero, and one of size 1
// compares nothing and is decided by its only byte.
bool IsZero(const uint8_t* bytes, uint64_t size) {
  return size > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0;
}

// Reads exactly `size` bytes; the chunk's failure (the end included) is the result.
Common::Error ReadExactly(i_file& chunk, void* buffer, uint64_t size) {
  chunk.Read(buffer, size);
  return chunk.TakeLastError();
}

}  // namespace

// The name is kept as a pointer, not copied. Directory and name must both outlive the processor,
// since its destructor may still use them to remove a failed entry.
CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(ro_dir* directory, const char16_t* name) {
  target_.directory = directory;
  target_.name = name;
}

CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() { Cleanup(); }

// The file is closed before its name is removed. The entry stays when the restore succeeded, when
// nothing was created, or when a directory had been there before. DoRestore and the destructor
// both come here, and clearing made keeps the second call from removing a later entry of the same
// name.
void CommonRestoreChunkProcessor::Cleanup() {
  target_.FileTarget.reset();
  if (target_.error.GetCode() == 0 || target_.kind == kMadeNothing || !target_.made) return;
  RemoveMade();
  target_.made = false;
}

// A directory that already exists is accepted as the target but reported as not made. Its metadata
// is still restored, while a later failure does not remove it.
Common::Error CommonRestoreChunkProcessor::MakeDirectory(bool& made) {
  target_.directory->CreateDir(target_.name, nullptr);
  Common::Error error = Outcome(*target_.directory);
  made = error.GetCode() == 0;
  return Tolerate(std::move(error), kFileErrorExists);
}

// File and error are made to agree: no file without an error becomes a create error, and a file
// that comes with an error is dropped. CreateFileRule verifies this agreement.
Common::Error CommonRestoreChunkProcessor::MakeFile(std::unique_ptr<ro_file>& file) {
  file.reset(target_.directory->Create(target_.name, false, nullptr));
  Common::Error error = Outcome(*target_.directory);
  if (!file && error.GetCode() == 0) {
    error = FileError(kFileErrorCreate, Common::Msg::FileCreateError, Tag("MayCreate", __LINE__));
  }
  if (error.GetCode() != 0) file.reset();
  return error;
}

Common::Error CommonRestoreChunkProcessor::MakeNode(uint32_t type, uint32_t mode, uint32_t major,
                                                    uint32_t minor) {
  target_.directory->CreateDeviceNode(target_.name, type, mode, major, minor);
  return Outcome(*target_.directory);
}

Common::Error CommonRestoreChunkProcessor::MakeSymLink(const std::u16string& target) {
  target_.directory->CreateSymLink(target_.name, target.c_str());
  return Outcome(*target_.directory);
}

Common::Error CommonRestoreChunkProcessor::ApplyAttributes(uint32_t attributes) {
  target_.directory->SetDOSAttributes(target_.name, attributes);
  return Outcome(*target_.directory);
}

Common::Error CommonRestoreChunkProcessor::ApplyOwner(uint32_t user, uint32_t group) {
  target_.directory->SetUnixOwner(target_.name, user, group);
  return Outcome(*target_.directory);
}

Common::Error CommonRestoreChunkProcessor::ApplyPermissions(uint32_t mode) {
  // UINT32_MAX is no mode but the mark for "none saved"; Finish passes it when there is no Unix
  // record or the record has no mode.
  if (mode == UINT32_MAX) return Common::Error();  // the directory made it with its default
  target_.directory->SetUnixPermissions(target_.name, mode);
  return Outcome(*target_.directory);
}

Common::Error CommonRestoreChunkProcessor::ApplyEntryTimes(uint64_t modified, uint64_t created,
                                                           uint64_t accessed) {
  IoctlEntryTimesRequest block = {kIoctlSetEntryTimes, target_.name, modified, created, accessed};
  target_.directory->IOCTL(&block);
  return Outcome(*target_.directory);
}

// Directories need a different call from the other kinds. Taking the error afterwards keeps a
// failed removal from staying stored in the directory and being mistaken for the outcome of a
// later step.
void CommonRestoreChunkProcessor::RemoveMade() {
  if (target_.kind == kEntryDirectory) {
    target_.directory->RemoveDir(target_.name);
  } else {
    target_.directory->Remove(target_.name);
  }
  // Nothing more can be done about an entry that cannot be removed.
  target_.directory->TakeLastError();
}

// 06000 is set-user-id plus set-group-id. These bits are kept only if the restore is privileged
// and the saved owner was applied; otherwise a program would run with the rights of whoever owns
// the restored entry instead.
uint32_t CommonRestoreChunkProcessor::KeptSetIdBits(bool ownerApplied) {
  return IsPrivileged() && ownerApplied ? 06000 : 0;
}

// One stream makes one entry of one kind. A second chunk naming the same kind passes, and the
// create rules then do nothing more; a directory from the attributes followed by a regular Unix
// record counts as corrupted. After an earlier error nothing is created.
bool CommonRestoreChunkProcessor::MayCreate(uint32_t kind) {
  if (target_.error.GetCode() != 0) return false;
  if (target_.kind != kMadeNothing && target_.kind != kind) {
    target_.error = Corrupted("MayCreate", __LINE__);
    return false;
  }
  return true;
}

// Both the attributes chunk and the Unix record can ask for the directory, so the second request
// must succeed without creating it again.
bool CommonRestoreChunkProcessor::CreateDirectoryRule() {
  if (!MayCreate(kEntryDirectory)) return false;
  if (target_.kind == kEntryDirectory) return true;
  bool made = false;
  target_.error = MakeDirectory(made);
  if (target_.error.GetCode() != 0) return false;
  target_.kind = kEntryDirectory;
  target_.made = made;
  return true;
}

bool CommonRestoreChunkProcessor::CreateFileRule() {
  if (!MayCreate(kEntryRegular)) return false;
  if (target_.kind == kEntryRegular) return true;
  target_.error = MakeFile(target_.FileTarget);
  const bool result = target_.error.GetCode() == 0;
  Common::Verify((target_.FileTarget != nullptr) == result, "(FileTarget != 0) == result", kSource,
                 __LINE__);
  if (!result) return false;
  // Kind and made are set only after success. If the create failed because the name was taken,
  // Cleanup must find nothing made, or it would remove somebody else's file.
  target_.kind = kEntryRegular;
  target_.made = true;
  return true;
}

// The node starts with at most read and write for its owner: a saved 0755 gives 0600 and 0444
// gives 0400. Finish sets the saved mode after the owner, so others get no access in between.
bool CommonRestoreChunkProcessor::CreateNodeRule(uint32_t type, uint32_t mode, uint32_t major,
                                                 uint32_t minor) {
  if (!MayCreate(type)) return false;
  if (target_.kind == type) return true;
  // A stream may come from anyone: only a privileged restore makes devices.
  if ((type == kEntryCharDevice || type == kEntryBlockDevice) && !IsPrivileged()) {
    target_.error = FileError(kFileErrorAccessDenied, Common::Msg::FileAccessDenied,
                              Tag("CreateDeviceNode", __LINE__));
    return false;
  }
  // Made private; the saved permissions come at the end.
  target_.error = MakeNode(type, (mode & 0777) & 0600, major, minor);
  if (target_.error.GetCode() != 0) return false;
  target_.kind = type;
  target_.made = true;
  return true;
}

bool CommonRestoreChunkProcessor::CreateSymLinkRule(const std::u16string& target) {
  if (!MayCreate(kEntrySymLink)) return false;
  // A link that is already made keeps its target; a target from a later record is ignored.
  if (target_.kind == kEntrySymLink) return true;
  target_.error = MakeSymLink(target);
  if (target_.error.GetCode() != 0) return false;
  target_.kind = kEntrySymLink;
  target_.made = true;
  return true;
}

// The record is five 32-bit fields followed by data that depends on the type, and its size field
// includes those fields. The result covers only reading and format. A failed create is left in
// target_.error, which ProcessChunk returns at its end.
Common::Error CommonRestoreChunkProcessor::ReadUnixRecord(i_file& chunk) {
  uint8_t header[kUnixHeaderSize];
  if (Common::Error error = ReadExactly(chunk, header, sizeof header); error.GetCode() != 0) {
    return error;
  }
  unix_.size = GetU32(header);
  unix_.type = GetU32(header + 4);
  unix_.owner = GetU32(header + 8);
  unix_.group = GetU32(header + 12);
  unix_.mode = GetU32(header + 16);
  // Both bounds must be checked before extraSize is computed: a smaller size would wrap the
  // subtraction, and a larger one would let the stream choose how much memory is allocated.
  if (unix_.size < kUnixHeaderSize || unix_.size > kMaxUnixRecord) {
    unix_.size = 0;
    return Corrupted("ProcessChunk", __LINE__);
  }
  const uint32_t extraSize = unix_.size - kUnixHeaderSize;
  std::unique_ptr<uint8_t[]> extra(new uint8_t[extraSize + 1]);
  if (extraSize) {
    if (Common::Error error = ReadExactly(chunk, extra.get(), extraSize); error.GetCode() != 0) {
      return error;
    }
  }
  switch (unix_.type) {
    case kEntryRegular:
    case 6:
      CreateFileRule();
      break;
    case kEntryCharDevice:
    case kEntryBlockDevice:
      // Both numbers or none: a record cut inside them is damaged.
      if (extraSize < 8) return Corrupted("ProcessChunk", __LINE__);
      CreateNodeRule(unix_.type, unix_.mode, GetU32(extra.get()), GetU32(extra.get() + 4));
      break;
    case kEntryFifo:
    case kEntrySocket:
      CreateNodeRule(unix_.type, unix_.mode, 0, 0);
      break;
    case kEntrySymLink: {
      if (extraSize < 2) return Corrupted("ProcessChunk", __LINE__);
      const uint32_t units = GetU16(extra.get());
      // The count is in 16-bit units after its own two bytes: 3 units need 2 + 6 = 8 bytes. As
      // units is at most 65535, the sum cannot overflow 32 bits.
      if (units == 0 || 2 + 2 * units > extraSize) return Corrupted("ProcessChunk", __LINE__);
      std::u16string target(units, u'\0');
      for (uint32_t i = 0; i < units; ++i) {
        target[i] = static_cast<char16_t>(GetU16(extra.get() + 2 + 2 * i));
        // A NUL inside would make a different, shorter link.
        if (target[i] == 0) return Corrupted("ProcessChunk", __LINE__);
      }
      CreateSymLinkRule(target);
      break;
    }
    case kEntryDirectory:
      CreateDirectoryRule();
      break;
    default:
      // An entry kind this system does not know cannot be made faithfully.
      return Corrupted("ProcessChunk", __LINE__);
  }
  return Common::Error();
}

// Cases that break share the tail, which also picks up an error still stored in the chunk and
// keeps the first failure in target_.error. The data cases and a refused reserved chunk return by
// themselves, after storing their error there.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(uint8_t type,
                                                        std::unique_ptr<i_file>& chunk,
                                                        const BackupRequest& request) {
  Common::Error error;
  switch (type) {
    case kChunkAttributes: {
      uint8_t payload[4];
      error = ReadExactly(*chunk, payload, sizeof payload);
      if (error.GetCode() != 0) break;
      attributes_ = GetU32(payload);
      if (attributes_ & kDosAttributeDirectory) CreateDirectoryRule();
      break;
    }
    case kChunkWindowsStream:
    case kChunkData: {
      // Data arriving before anything has told the kind means a regular file. If creating it
      // fails, the error is already in target_.error and the tail returns it.
      if (target_.kind == kMadeNothing && !CreateFileRule()) break;
      if (!target_.FileTarget) break;  // a directory, node or link has no data
      ro_file& file = *target_.FileTarget;
      error = type == kChunkData
                  ? RestorePlainStream(*chunk, file, kMaxPlainBytes, request.callback)
                  : RestoreWindowsStream(*this, chunk, file, request.callback);
      if (error.GetCode() == 0) {
        // The error is taken after the flush, so a failure to flush fails the restore just as a
        // failed write does.
        file.Flush();
        error = file.TakeLastError();
      }
      if (error.GetCode() != 0) target_.error = error;
      return error;
    }
    case kChunkReserved:
      // This chunk is refused only while there is no entry; once one exists it is passed over
      // unread.
      if (target_.kind == kMadeNothing) {
        error = FileNotSupported(Tag("ProcessChunk", __LINE__));
        target_.error = error;
        return error;
      }
      break;
    case kChunkTimes:
      // With the flag set the payload is not read at all and the remembered times stay as they
      // were.
      if (!(request.flags & kRestoreIgnoreTimes)) {
        uint8_t payload[16];
        error = ReadExactly(*chunk, payload, sizeof payload);
        if (error.GetCode() != 0) break;
        modified_ = GetU64(payload);
        created_ = GetU64(payload + 8);
      }
      break;
    case kChunkUnix:
      error = ReadUnixRecord(*chunk);
      break;
    case kChunkModeFlags: {
      uint8_t payload[4];
      error = ReadExactly(*chunk, payload, sizeof payload);
      if (error.GetCode() == 0) modeFlags_ = GetU32(payload);
      break;
    }
    default:
      // Chunks of other types are skipped unread, though a failure already stored in the chunk
      // still counts.
      break;
  }
  if (chunk && error.GetCode() == 0) error = chunk->TakeLastError();
  if (error.GetCode() != 0) {
    if (target_.error.GetCode() == 0) target_.error = error;
    return error;
  }
  return target_.error;
}

Common::Error CommonRestoreChunkProcessor::ProcessWinntStream(i_file&, const WinntStreamHeader&,
                                                              BackupCallback*) {
  // "Not supported" tells RestoreWindowsStream to deal with the block itself; this version has
  // read nothing from the chunk by then.
  return FileNotSupported(Tag("ProcessWinntStream", __LINE__));
}

uint32_t CommonRestoreChunkProcessor::AskSecurityWriting(const BackupRequest& request) {
  // With nobody to ask, the answer is 2, which Finish takes as going on despite the error.
  if (!request.callback) return 2;
  std::u16string path;
  // The directory may have no reading side or no path; the question then shows the bare name.
  if (auto readable = dynamic_cast<i_dir*>(target_.directory)) {
    if (const char16_t* dirPath = readable->GetDirPath()) path = dirPath;
  }
  path += target_.name;
  Common::Error error = FileError(kFileErrorSecurity, Common::Msg::FileSecurityError,
                                  Tag("Ask4SecurityWriting", __LINE__));
  error.SetCause(target_.error);
  return request.callback->AskSecurityWriting(error, path.c_str());
}

// The order matters: times come after the data because writing changes them, and permissions after
// the owner because a change of owner can clear set-id bits on Unix. A stream that named no kind
// gives an empty regular file here.
Common::Error CommonRestoreChunkProcessor::Finish(const BackupRequest& request) {
  if (target_.kind == kMadeNothing && !CreateFileRule()) return target_.error;
  if (attributes_ != 0xFFFFFFFF) {
    target_.error = Tolerate(ApplyAttributes(attributes_), kFileErrorNotSupported);
  }
  if (target_.error.GetCode() == 0 && (modified_ != 0 || created_ != 0)) {
    // A missing modification time is taken from the creation time: modified 0 and created 500 set
    // 500 for modification and access alike. The open file takes the times through its own handle;
    // other entries are reached by name, where a refusal is tolerated.
    const uint64_t modified = modified_ != 0 ? modified_ : created_;
    if (target_.FileTarget) {
      IoctlFileTimesRequest block = {kIoctlSetFileTimes, modified, created_, modified};
      target_.FileTarget->IOCTL(&block);
      target_.error = target_.FileTarget->TakeLastError();
    } else {
      target_.error =
          Tolerate(ApplyEntryTimes(modified, created_, modified), kFileErrorNotSupported);
    }
  }
  if (unix_.size >= kUnixHeaderSize) {
    // The first failure of owner and permissions is the one asked about; both are tried, so
    // that a refused owner still leaves the saved permissions (without set-id bits).
    Common::Error owner = Tolerate(ApplyOwner(unix_.owner, unix_.group), kFileErrorNotSupported);
    // An id of 0xFFFFFFFF stands for one that is not given, so the ownership does not count as
    // restored and set-id bits are dropped.
    const bool ownerApplied =
        owner.GetCode() == 0 && unix_.owner != 0xFFFFFFFF && unix_.group != 0xFFFFFFFF;
    uint32_t mode = UINT32_MAX;
    if (unix_.mode != 0xFFFFFFFF) {
      mode = unix_.mode & 07777;
      // Set-id bits that may not be kept are masked out: with none kept, 04755 becomes 0755; with
      // 06000 kept, the mask is empty and 04755 stays.
      mode &= ~(uint32_t{06000} & ~KeptSetIdBits(ownerApplied));
    }
    Common::Error permissions = Tolerate(ApplyPermissions(mode), kFileErrorNotSupported);
    if (target_.error.GetCode() == 0) target_.error = owner.GetCode() != 0 ? owner : permissions;
    // The error asked about may also come from the attributes or times, as an earlier failure
    // takes precedence. Answer 0 keeps it, so DoRestore removes the entry; answer 2 forgives it
    // and returns before the mode flags are tried.
    if (target_.error.GetCode() != 0) {
      const uint32_t answer = AskSecurityWriting(request);
      if (answer == 0) return target_.error;
      if (answer == 2) {
        target_.error = Common::Error();
        return target_.error;
      }
      if (answer == 1) Common::Verify(false, "false", kSource, __LINE__);
    }
  } else if (target_.error.GetCode() == 0) {
    target_.error = Tolerate(ApplyPermissions(UINT32_MAX), kFileErrorNotSupported);
  }
  if (target_.error.GetCode() == 0 && modeFlags_ != 0) {
    // Mode flags are a courtesy: a directory or file that cannot take them loses nothing.
    if (target_.FileTarget) {
      struct {
        uint64_t code;
        uint32_t flags;
      } block = {FourCharCode('S', 'M', 'U', 'F'), modeFlags_};
      target_.FileTarget->IOCTL(&block);
      // The outcome is taken only to be dropped, so it does not stay behind in the file.
      target_.FileTarget->TakeLastError();
    } else {
      struct {
        uint64_t code;
        const char16_t* name;
        uint32_t flags;
      } block = {FourCharCode('S', 'M', 'F', 'N'), target_.name, modeFlags_};
      target_.directory->IOCTL(&block);
      target_.directory->TakeLastError();
    }
  }
  return target_.error;
}

// Runs the restore once: chunks until the source ends or something fails, then Finish, then
// Complete. Each stage runs only if target_.error is still empty, and a failure removes the entry
// before returning. A null source is a read error, not an empty stream.
Common::Error CommonRestoreChunkProcessor::DoRestore(const BackupRequest& request) {
  RestoreChunkSource* source = request.stream.source;
  if (!source) {
    target_.error =
        FileError(kFileErrorRead, Common::Msg::FileReadError, Tag("DoRestore", __LINE__));
    return target_.error;
  }
  for (;;) {
    if (target_.error.GetCode() != 0) break;
    if (IsCancelled(request.callback)) {
      target_.error = Canceled("DoRestore", __LINE__);
      break;
    }
    uint8_t type = 0;
    std::unique_ptr<i_file> chunk = source->NextChunk(&type);
    if (!chunk) {
      // A source that fails to deliver the next chunk ends a damaged stream, not a complete one.
      if (source->Failed()) target_.error = source->TakeLastError();
      break;
    }
    Common::Error error = ProcessChunk(type, chunk, request);
    // The chunk is released before the source is asked for the next one, so two are never open
    // here at once.
    chunk.reset();
    if (error.GetCode() != 0 && target_.error.GetCode() == 0) target_.error = error;
  }
  if (target_.error.GetCode() == 0) Finish(request);
  if (target_.error.GetCode() == 0) target_.error = Complete();
  Common::Error result = target_.error;
  if (result.GetCode() != 0) Cleanup();
  return result;
}

// Copies until the chunk ends or maximum bytes are done; whatever lies beyond the limit stays
// unread. A short read is no error, only one of 0 bytes ends the loop. Cancelling is checked again
// after the read, which may have taken long, so that no block is written after it.
Common::Error RestorePlainStream(i_file& chunk, ro_file& file, uint64_t maximum,
                                 BackupCallback* callback) {
  uint8_t buffer[kBlockSize];
  uint64_t total = 0;
  bool endsInHole = false;
  while (total < maximum) {
    if (IsCancelled(callback)) return Canceled("RestorePlainStream", __LINE__);
    uint64_t got = 0;
    chunk.Read(buffer, std::min(kBlockSize, maximum - total), &got);
    if (chunk.Failed()) return chunk.TakeLastError();
    if (got == 0) break;
    if (IsCancelled(callback)) return Canceled("RestorePlainStream", __LINE__);
    // Holes stay holes: a block of zeros is skipped, not written.
    endsInHole = IsZero(buffer, got);
    if (endsInHole) {
      file.SeekCurrent(static_cast<int64_t>(got));
    } else {
      file.Write(buffer, got);
    }
    if (file.Failed()) return file.TakeLastError();
    total += got;
    if (callback) callback->ReportProgress(got);
  }
  // Seeking past the end does not make a file longer. If 20000 zero bytes were all skipped, the
  // position is 20000 but the file is still empty, and only Truncate gives it that length.
  if (endsInHole) {
    const uint64_t end = file.SeekCurrent(0);
    if (!file.Failed()) file.Truncate(static_cast<int64_t>(end));
    if (file.Failed()) return file.TakeLastError();
  }
  return Common::Error();
}

namespace {

// Reads `length` bytes of the chunk in blocks and writes them to `file`; without a file they are
// skipped (and not counted as progress).
Common::Error CopyBlocks(i_file& chunk, ro_file* file, uint64_t length, BackupCallback* callback) {
  uint8_t buffer[kBlockSize];
  while (length > 0) {
    // A length of 40000 goes in blocks of 16384, 16384 and 7232. Each must arrive in full, since
    // the length was promised by a header.
    const uint64_t block = std::min(kBlockSize, length);
    if (IsCancelled(callback)) return Canceled("RestoreWindowsStream", __LINE__);
    if (Common::Error error = ReadExactly(chunk, buffer, block); error.GetCode() != 0) {
      return error;
    }
    length -= block;
    if (file == nullptr) continue;
    if (IsCancelled(callback)) return Canceled("RestoreWindowsStream", __LINE__);
    file->Write(buffer, block);
    if (file->Failed()) return file->TakeLastError();
    if (callback) callback->ReportProgress(block);
  }
  return Common::Error();
}

}  // namespace

// Each block is a header followed by its name and data, and the processor is offered it first.
// Position is where the file stands and end is where the data so far should reach; they differ
// only after a block of length 0 that names a later offset. The file is expected to stand at its
// start.
Common::Error RestoreWindowsStream(RestoreChunkProcessor& processor, std::unique_ptr<i_file>& chunk,
                                   ro_file& file, BackupCallback* callback) {
  constexpr uint64_t kMaxOffset = uint64_t{INT64_MAX};
  uint64_t position = 0;
  uint64_t end = 0;
  for (;;) {
    uint8_t raw[kWinntStreamHeaderSize];
    uint64_t got = 0;
    chunk->Read(raw, sizeof raw, &got);
    if (chunk->Failed()) return chunk->TakeLastError();
    // Ending exactly between two blocks is the normal end; a header that is only partly there
    // means the stream was cut.
    if (got == 0) break;
    if (got < sizeof raw) {
      return FileError(kFileErrorEndOfFile, Common::Msg::FileEndOfFile,
                       Tag("RestoreWindowsStream", __LINE__));
    }
    WinntStreamHeader header;
    header.id = GetU32(raw);
    header.attributes = GetU32(raw + 4);
    header.size = GetU64(raw + 8);
    header.nameSize = GetU32(raw + 16);

    Common::Error handled = processor.ProcessWinntStream(*chunk, header, callback);
    // On success the processor must have read the whole block, because the next header is read
    // from wherever it left the chunk. When it answers "not supported" it must have read nothing.
    if (handled.GetCode() == 0) continue;
    if (handled.GetCode() != kFileErrorNotSupported) return handled;

    uint64_t offset = 0;
    uint64_t length = 0;
    // Such a block carries no offset and starts at 0, so it fits only while end is still 0; after
    // earlier data it is rejected below as overlapping.
    if (header.id == 1 && header.nameSize == 0) {
      length = header.size;
    } else if (header.id == 9 && header.nameSize == 0) {
      if (header.size < 8) return Corrupted("RestoreWindowsStream", __LINE__);
      uint8_t field[8];
      if (Common::Error error = ReadExactly(*chunk, field, sizeof field); error.GetCode() != 0) {
        return error;
      }
      offset = GetU64(field);
      // The first 8 bytes of the block are the offset and count towards its size: size 108 means
      // 100 bytes of data. The check above keeps this subtraction from wrapping.
      length = header.size - 8;
    } else {
      // Name and data are skipped together, and the sum of the two sizes from the stream must not
      // wrap, or too little would be skipped and data read as a header.
      if (header.size > UINT64_MAX - header.nameSize) {
        return Corrupted("RestoreWindowsStream", __LINE__);
      }
      const uint64_t skipped = header.nameSize + header.size;
      if (Common::Error error = CopyBlocks(*chunk, nullptr, skipped, callback);
          error.GetCode() != 0) {
        return error;
      }
      continue;
    }
    // Data comes once and in order; nothing may reach past what a signed offset can seek to.
    if (offset < end || length > kMaxOffset || offset > kMaxOffset - length) {
      return Corrupted("RestoreWindowsStream", __LINE__);
    }
    end = offset + length;
    // An empty block still moves end, which can set the file's final size without any data.
    if (length == 0) continue;
    if (position < offset) {
      file.SeekCurrent(static_cast<int64_t>(offset - position));
      if (file.Failed()) return file.TakeLastError();
    }
    if (Common::Error error = CopyBlocks(*chunk, &file, length, callback); error.GetCode() != 0) {
      return error;
    }
    position = end;
  }
  // Trailing blocks without data moved end beyond the file. With position 0 and end 1000000, the
  // seek goes to 999999 and one zero byte gives the file its full size, leaving the rest as a gap.
  if (position < end) {
    file.SeekCurrent(static_cast<int64_t>(end - position - 1));
    const uint8_t zero = 0;
    if (!file.Failed()) file.Write(&zero, 1);
    if (file.Failed()) return file.TakeLastError();
  }
  return Common::Error();
}

}  // namespace RestoreHelpers
