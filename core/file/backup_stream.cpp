// The chunk writer of the backup stream and the backup error record.
#include "core/file/backup_stream.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/include/file/file_error.h"

namespace {

using BackupBytes::PutU16;
using BackupBytes::PutU32;
using BackupBytes::PutU64;

constexpr char kSource[] = "core/file/backup_stream";
// Bytes asked of the chunk for each read of file data.
constexpr uint64_t kBlockSize = 16384;

Common::LineTag Tag(const char* function, uint32_t line) {
  return Common::MakeLineTag(kSource, function, line);
}

// A failure that an object should have stored but did not: never let it pass as success.
Common::Error FailureOf(file_object& object, uint32_t code, unsigned message, const char* function,
                        uint32_t line) {
  // A stored error wins; the caller's code and message stand in only when the object holds code 0.
  Common::Error error = object.TakeLastError();
  if (error.GetCode() != 0) return error;
  return FileError(code, message, Tag(function, line));
}

// The two UTF-16 parameters sit behind the message field; texts are copied in the order
// message, path, name.
const uintptr_t* ParamFields(const Common::ErrorRecord* record) {
  return reinterpret_cast<const uintptr_t*>(reinterpret_cast<const uint8_t*>(record) +
                                            sizeof(Common::MessageRecord));
}

// A parameter field holds zero for no text, an offset into the record, or an address. It is copied
// out bytewise, so its alignment does not matter.
const char16_t* WideAt(const Common::ErrorRecord* record, int index) {
  uintptr_t field;
  std::memcpy(&field, ParamFields(record) + index, sizeof field);
  if (field == 0) return nullptr;
  // A value below the record's size can only be an offset from its start; anything else is taken
  // as the address of text outside the record.
  if (field < record->sizeOrErrno) {
    return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(record) + field);
  }
  return reinterpret_cast<const char16_t*>(field);
}

// The indexes must match the order of `texts` in MakeBackupError. Other names, "$module" among
// them, give null here.
const char16_t* BackupWide(const Common::ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "path") == 0) return WideAt(record, 0);
  if (std::strcmp(name, "name") == 0) return WideAt(record, 1);
  return nullptr;
}

const char* BackupNames(const Common::ErrorRecord*) { return "path,name,$module"; }

// The entries are positional, and only the last two are particular to this record. Records refer
// to the table by pointer, so it has to outlive them.
const Common::ErrorRecordKind kBackupKind = {Common::ErrorKinds::Destroy,
                                             Common::ErrorKinds::Clone,
                                             Common::ErrorKinds::GetWideMessage,
                                             Common::ErrorKinds::NoNumber,
                                             Common::ErrorKinds::ModuleOnly,
                                             BackupWide,
                                             BackupNames};

}  // namespace

// Builds the record in one block: the message record, two parameter fields, then the copied texts.
// All sizes are summed first so that a single allocation is enough.
Common::Error MakeBackupError(const Common::Error& cause, const char16_t* path,
                              const char16_t* name, Common::LineTag where) noexcept {
  using Common::ErrorKinds::CopiedTextSize;
  using Common::ErrorKinds::PlaceText;
  const char16_t* message = Common::LookupMessage(Common::Msg::FileBackupError);
  const size_t fieldsEnd = sizeof(Common::MessageRecord) + 2 * sizeof(uintptr_t);
  // Message, path, name: the loop below reads `copied[i + 1]` and depends on this order.
  const size_t copied[3] = {CopiedTextSize(message, sizeof(char16_t)),
                            CopiedTextSize(path, sizeof(char16_t)),
                            CopiedTextSize(name, sizeof(char16_t))};
  const size_t size = fieldsEnd + copied[0] + copied[1] + copied[2];
  Common::ErrorRecord* made = nullptr;
  // The header takes the size as 32 bits. A larger total leaves `made` null, as a failed
  // allocation does.
  if (size <= UINT32_MAX) {
    // The function is noexcept, so a throwing new would end the program when memory runs out.
    if (auto block = new (std::nothrow) uint8_t[size]) {
      auto record = reinterpret_cast<Common::MessageRecord*>(block);
      Common::ErrorKinds::InitHeader(record, kFileErrorBackup, &kBackupKind, where,
                                     static_cast<uint32_t>(size));
      // Texts begin behind both parameter fields, and the PlaceText calls share this offset, so
      // their order is the order of the texts.
      size_t offset = fieldsEnd;
      record->message = PlaceText(block, offset, message, copied[0]);
      const char16_t* texts[2] = {path, name};
      for (int i = 0; i < 2; ++i) {
        const uintptr_t field = PlaceText(block, offset, texts[i], copied[i + 1]);
        // Written bytewise to the place WideAt reads from: index 0 is the path, 1 the name.
        std::memcpy(block + sizeof(Common::MessageRecord) + i * sizeof(uintptr_t), &field,
                    sizeof field);
      }
      made = record;
    }
  }
  Common::Error error = Common::Error::Adopt(made);
  error.SetCause(cause);
  return error;
}

// The sink makes the chunk, the chunk makes the buffer, and the filled buffer goes back through
// Write. Each step that can give null asks the object it called for the reason.
Common::Error WriteBackupChunk(BackupChunkSink& sink, uint32_t type, const void* payload,
                               uint64_t size) {
  std::unique_ptr<BackupChunk> chunk = sink.NewChunk(type);
  if (!chunk) {
    return FailureOf(sink, kFileErrorWrite, Common::Msg::FileWriteError, "NewChunk", __LINE__);
  }
  std::unique_ptr<raw_data> buffer = chunk->AllocateBuffer(size);
  if (!buffer) {
    return FailureOf(*chunk, kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory, "AllocateBuffer",
                     __LINE__);
  }
  // With size 0 the payload is not touched, so it may be null.
  if (size) std::memcpy(buffer->Payload(), payload, size);
  buffer->length = size;
  chunk->Write(buffer);
  // Write's outcome is read from the chunk's stored error, which has to be taken before the chunk
  // is destroyed on return.
  return chunk->TakeLastError();
}

// One round allocates, reads, writes and reports one block. When reads fill their buffers, 100000
// bytes take six rounds of 16384 and one of 1696, then a read of 0 bytes ends the loop.
Common::Error BackupPlainStream(i_file& file, BackupChunk& chunk, const BackupRequest& request) {
  BackupCallback* callback = request.callback;
  uint64_t total = 0;
  for (;;) {
    if (callback && callback->IsCancelled()) {
      return FileError(kFileErrorCanceled, Common::Msg::FileCanceled,
                       Tag("BackupPlainStream", __LINE__));
    }
    // A new buffer is needed every round because the previous one was handed to Write.
    std::unique_ptr<raw_data> buffer = chunk.AllocateBuffer(kBlockSize);
    if (!buffer) {
      return FailureOf(chunk, kFileErrorOutOfMemory, Common::Msg::FileOutOfMemory,
                       "BackupPlainStream", __LINE__);
    }
    uint64_t got = 0;
    file.Read(buffer->Payload(), buffer->length, &got);
    if (file.Failed()) return file.TakeLastError();
    // No bytes and no failure means the end of the file. The unused buffer is dropped, so an empty
    // file writes no block at all.
    if (got == 0) return Common::Error();
    // Cuts the length to what was read, so a short read does not pass on the unused tail.
    buffer->length = got;
    // Asked again because the read may take long; a block read before the cancel is then not
    // written.
    if (callback && callback->IsCancelled()) {
      return FileError(kFileErrorCanceled, Common::Msg::FileCanceled,
                       Tag("BackupPlainStream", __LINE__));
    }
    chunk.Write(buffer);
    if (chunk.Failed()) return chunk.TakeLastError();
    // Counted only after a successful write, so the callback is not told of bytes the chunk
    // refused.
    total += got;
    if (callback) callback->ReportProgress(total);
  }
}

Common::Error CommonBackupFile(i_file* file, i_dir::iterator* entry, const BackupRequest& request) {
  if (!entry) {
    return FileError(kFileErrorOpen, Common::Msg::FileOpenError, Tag("CommonBackupFile", __LINE__));
  }
  BackupChunkSink* sink = request.stream.sink;
  if (!sink) {
    return FileError(kFileErrorWrite, Common::Msg::FileWriteError,
                     Tag("CommonBackupFile", __LINE__));
  }
  const uint32_t type = entry->GetType();
  uint32_t attributes = entry->GetDOSAttributes();
  // All ones stands for unknown attributes. They are then derived from the type: the directory bit
  // from kEntryDirectory upwards, 0 below it.
  if (attributes == 0xFFFFFFFF) attributes = type >= kEntryDirectory ? kDosAttributeDirectory : 0;
  // Without metadata only the data chunk remains; attributes, times and the Unix record are all
  // left out.
  const bool metadata = !(request.flags & kBackupNoMetadata);

  if (metadata) {
    uint8_t payload[4];
    PutU32(payload, attributes);
    Common::Error error = WriteBackupChunk(*sink, kChunkAttributes, payload, sizeof payload);
    if (error.GetCode() != 0) return error;
  }
  if (file) {
    // The chunk is made before the first read, so an empty file still gets a data chunk.
    std::unique_ptr<BackupChunk> chunk = sink->NewChunk(kChunkData);
    if (!chunk) {
      return FailureOf(*sink, kFileErrorWrite, Common::Msg::FileWriteError, "NewChunk", __LINE__);
    }
    Common::Error error = BackupPlainStream(*file, *chunk, request);
    if (error.GetCode() != 0) return error;
    // Ends the data chunk before the sink is asked for the next one; otherwise it would live until
    // the function returns.
    chunk.reset();
  }
  if (!metadata) return Common::Error();

  if (!(attributes & kDosAttributeDirectory)) {
    const uint64_t modified = entry->GetModificationTime();
    const uint64_t created = entry->GetCreationTime();
    // Directories have no times chunk. For other entries one known time is enough, and the unknown
    // one is stored as 0.
    if (modified != 0 || created != 0) {
      uint8_t payload[16];
      PutU64(payload, modified);
      PutU64(payload + 8, created);
      Common::Error error = WriteBackupChunk(*sink, kChunkTimes, payload, sizeof payload);
      if (error.GetCode() != 0) return error;
    }
  }

  const uint32_t mode = entry->GetUnixMode();
  // These types get a Unix record even when the mode is unknown, since their type, device numbers
  // or link target are stored nowhere else.
  const bool special = type >= kEntryCharDevice && type <= kEntrySymLink;
  if (!special && mode == 0xFFFFFFFF) return Common::Error();
  std::u16string target;
  if (type == kEntrySymLink) {
    // A null target leaves the string empty, and the link record is still written with length 0.
    if (const char16_t* text = entry->GetLinkTarget()) target = text;
    // The record's length field is 16 bits; a longer target cannot be stored whole.
    if (target.size() > 0xFFFF) target.clear();
  }
  uint32_t size = kUnixHeaderSize;
  if (type == kEntryCharDevice || type == kEntryBlockDevice) size = kUnixDeviceRecordSize;
  // The base covers the header, the length field and the closing NUL: "ab" gives 24 + 2 * 2 = 28
  // bytes.
  if (type == kEntrySymLink) size = kUnixLinkRecordBase + 2 * static_cast<uint32_t>(target.size());
  // The trailing parentheses zero the array, which supplies the NUL behind a link target.
  std::unique_ptr<uint8_t[]> record(new uint8_t[size]());
  PutU32(record.get(), size);
  PutU32(record.get() + 4, type);
  PutU32(record.get() + 8, entry->GetUnixOwner());
  PutU32(record.get() + 12, entry->GetUnixGroup());
  PutU32(record.get() + 16, mode);
  if (type == kEntryCharDevice || type == kEntryBlockDevice) {
    PutU32(record.get() + 20, entry->GetDeviceMajor());
    PutU32(record.get() + 24, entry->GetDeviceMinor());
  } else if (type == kEntrySymLink) {
    // The length counts units without the NUL. For "ab" it is 2, with the units at offsets 22 and
    // 24 and the NUL at 26.
    PutU16(record.get() + 20, static_cast<uint16_t>(target.size()));
    for (size_t i = 0; i < target.size(); ++i) PutU16(record.get() + 22 + 2 * i, target[i]);
    // The NUL unit is already zero.
  }
  return WriteBackupChunk(*sink, kChunkUnix, record.get(), size);
}

Common::Error CommonBackupFile(i_dir& directory, const char16_t* name, const BackupRequest& request,
                               const BackupOpener& open) {
  std::unique_ptr<i_dir::iterator> entry(name ? directory.GetIterator(name)
                                              : directory.GetSelfIterator());
  if (!entry) {
    return FailureOf(directory, kFileErrorOpen, Common::Msg::FileOpenError, "CommonBackupFile",
                     __LINE__);
  }
  std::unique_ptr<ri_file> file;
  const uint32_t type = entry->GetType();
  Common::Error error;
  // Only these types are opened. Links, devices and pipes go without data, and opening a pipe
  // could block until a writer comes.
  if (name && (type == kEntryRegular || type == 6) && !(request.flags & kBackupNoData)) {
    // An empty `open` tests false and selects the directory's own OpenFile.
    file.reset(open ? open(directory, *entry) : directory.OpenFile(entry.get(), true));
    if (!file) {
      error = FailureOf(directory, kFileErrorOpen, Common::Msg::FileOpenError, "CommonBackupFile",
                        __LINE__);
    }
  }
  // After a failed open the chunk writer is not run, so the sink receives nothing for this entry.
  if (error.GetCode() == 0) error = CommonBackupFile(file.get(), entry.get(), request);
  if (error.GetCode() == 0) return Common::Error();
  // Path and name are borrowed from `directory` and `entry`, so the error is built while both are
  // alive.
  return MakeBackupError(error, directory.GetDirPath(), entry->GetName(),
                         Tag("CommonBackupFile", __LINE__));
}

Common::Error CommonBackupFile(i_dir& directory, const char16_t* name,
                               const BackupRequest& request) {
  return CommonBackupFile(directory, name, request, BackupOpener());
}
