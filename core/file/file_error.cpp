// File errors: errno refinement, the record kinds that carry one or two paths, and MakeFileError.
#include "core/include/file/file_error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace {

using Common::ErrorRecord;
using Common::ErrorRecordKind;
using Common::MessageRecord;

// The path fields follow the message field; each holds an offset into the block when it is
// smaller than the block's size, otherwise the address of a text that lives elsewhere.
const uintptr_t* PathFields(const ErrorRecord* record) {
  return reinterpret_cast<const uintptr_t*>(reinterpret_cast<const uint8_t*>(record) +
                                            sizeof(MessageRecord));
}

const char* PathAt(const ErrorRecord* record, int index) {
  uintptr_t field;
  std::memcpy(&field, PathFields(record) + index, sizeof field);
  if (field == 0) return nullptr;
  if (field < record->sizeOrErrno) return reinterpret_cast<const char*>(record) + field;
  return reinterpret_cast<const char*>(field);
}

const char* OnePathString(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "path") == 0) return PathAt(record, 0);
  return Common::ErrorKinds::ModuleOnly(record, name);
}

const char* TwoPathString(const ErrorRecord* record, const char* name) {
  if (std::strcmp(name, "path1") == 0) return PathAt(record, 0);
  if (std::strcmp(name, "path2") == 0) return PathAt(record, 1);
  return Common::ErrorKinds::ModuleOnly(record, name);
}

const char* OnePathNames(const ErrorRecord*) { return "path,$module"; }
const char* TwoPathNames(const ErrorRecord*) { return "path1,path2,$module"; }

const ErrorRecordKind kOnePathKind = {Common::ErrorKinds::Destroy,
                                      Common::ErrorKinds::Clone,
                                      Common::ErrorKinds::GetWideMessage,
                                      Common::ErrorKinds::NoNumber,
                                      OnePathString,
                                      Common::ErrorKinds::NoWide,
                                      OnePathNames};
const ErrorRecordKind kTwoPathKind = {Common::ErrorKinds::Destroy,
                                      Common::ErrorKinds::Clone,
                                      Common::ErrorKinds::GetWideMessage,
                                      Common::ErrorKinds::NoNumber,
                                      TwoPathString,
                                      Common::ErrorKinds::NoWide,
                                      TwoPathNames};

// Builds a record of `kind` with `count` path fields behind the message field; the copied texts
// follow in the order message, paths. Null when memory runs out.
ErrorRecord* NewPathRecord(uint32_t code, const char16_t* message, const char* const* paths,
                           int count, Common::LineTag where, const ErrorRecordKind* kind) {
  using Common::ErrorKinds::CopiedTextSize;
  using Common::ErrorKinds::PlaceText;
  const size_t fieldsEnd = sizeof(MessageRecord) + count * sizeof(uintptr_t);
  size_t copied[3] = {CopiedTextSize(message, sizeof(char16_t)), 0, 0};
  for (int i = 0; i < count; ++i) copied[i + 1] = CopiedTextSize(paths[i], 1);
  const size_t size = fieldsEnd + copied[0] + copied[1] + copied[2];
  if (size > UINT32_MAX) return nullptr;
  auto block = new (std::nothrow) uint8_t[size];
  if (!block) return nullptr;
  auto record = reinterpret_cast<MessageRecord*>(block);
  Common::ErrorKinds::InitHeader(record, code, kind, where, static_cast<uint32_t>(size));
  size_t offset = fieldsEnd;
  record->message = PlaceText(block, offset, message, copied[0]);
  for (int i = 0; i < count; ++i) {
    const uintptr_t field = PlaceText(block, offset, paths[i], copied[i + 1]);
    std::memcpy(block + sizeof(MessageRecord) + i * sizeof(uintptr_t), &field, sizeof field);
  }
  return record;
}

// The code and catalogue message that `errnoValue` stands for, if it refines the caller's.
void Refine(int errnoValue, uint32_t& code, const char16_t*& message) {
  uint32_t refined;
  unsigned text;
  switch (errnoValue) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
      // A lock refused for these reasons stays a lock failure.
      if (code == kFileErrorLock) return;
      refined = kFileErrorAccessDenied;
      text = Common::Msg::FileAccessDenied;
      break;
    case ENOENT:
      refined = kFileErrorNotFound;
      text = Common::Msg::FileNotFound;
      break;
    case ENOMEM:
      refined = kFileErrorOutOfMemory;
      text = Common::Msg::FileOutOfMemory;
      break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      refined = kFileErrorDriveNotReady;
      text = Common::Msg::FileDriveNotReady;
      break;
    case EEXIST:
      refined = kFileErrorExists;
      text = Common::Msg::FileAlreadyExists;
      break;
    case ENOSPC:
      refined = kFileErrorDiskFull;
      text = Common::Msg::FileDiskFull;
      break;
    case EROFS:
      refined = kFileErrorReadOnly;
      text = Common::Msg::FileReadOnly;
      break;
    case EOPNOTSUPP:
      refined = kFileErrorNotSupported;
      text = Common::Msg::FileNotSupported;
      break;
    default:
      return;
  }
  // A caller that already names this code has the more precise message ("Hard links are ...").
  if (refined == code) return;
  code = refined;
  message = Common::LookupMessage(text);
}

}  // namespace

Common::Error MakePathError(uint32_t code, const char16_t* message, const char* path1,
                            const char* path2, Common::LineTag where) noexcept {
  if (code == 0) return Common::Error();
  if (!path1) std::swap(path1, path2);
  if (path1 && path2) {
    const char* paths[] = {path1, path2};
    return Common::Error::Adopt(NewPathRecord(code, message, paths, 2, where, &kTwoPathKind));
  }
  if (path1) {
    return Common::Error::Adopt(NewPathRecord(code, message, &path1, 1, where, &kOnePathKind));
  }
  return Common::Error(code, message, where);
}

Common::Error MakeFileError(uint32_t code, const char16_t* message, const char* path1,
                            const char* path2, Common::LineTag where) noexcept {
  const int errnoValue = errno;
  if (code == 0) return Common::Error();
  Refine(errnoValue, code, message);
  Common::Error error = MakePathError(code, message, path1, path2, where);
  Common::AddPosixError(error, errnoValue);
  errno = errnoValue;
  return error;
}
