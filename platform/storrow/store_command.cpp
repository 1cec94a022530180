// storrow-store: creates a store and puts, replaces and deletes objects written in the unit
// construction text format, one object per file.
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "core/file/unix/file_name.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/parser/file_io.h"
#include "enterprise/common/por/parser/unit_construction_format.h"
#include "enterprise/common/por/unit_visitors.h"
#include "platform/storrow/failure_guard.h"
#include "platform/storrow/store_errors.h"
#include "platform/storrow/store_writer.h"

namespace {

constexpr char kSource[] = "platform/storrow/store_command";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Swallows what is written to it.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
};

// Sends standard output nowhere for its own lifetime.
class SilencedStandardOutput {
 public:
  SilencedStandardOutput() : saved_(std::cout.rdbuf(&discard_)) {}
  ~SilencedStandardOutput() { std::cout.rdbuf(saved_); }
  SilencedStandardOutput(const SilencedStandardOutput&) = delete;
  SilencedStandardOutput& operator=(const SilencedStandardOutput&) = delete;

 private:
  NullBuffer discard_;
  std::streambuf* saved_;
};

void Print(std::ostream& out, const std::u16string& text) {
  out << Common::Utf16ToUtf8(text) << std::endl;
}

int Usage(const std::u16string& problem) {
  if (!problem.empty()) Print(std::cerr, problem);
  Print(std::cerr, Common::LookupMessage(Common::Msg::StorrowCommandUsage));
  return kExitUsage;
}

int WrongArguments(const std::string& command, unsigned needs) {
  return Usage(
      Common::FormatOneArgument(Common::LookupMessage(needs), Common::Utf8ToUtf16(command)));
}

// Hands the same bytes to every read.
class BytesReader : public Utils::DataReader {
 public:
  explicit BytesReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void ReadData(std::vector<uint8_t>& data) override { data = bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::unique_ptr<Por::Construction::Unit> ReadSilently(
    Utils::DataReader& reader, const Por::Construction::UnitFactory& factory) {
  Utils::UnitConstructionFormat format(nullptr);
  // The format echoes every statement it reads on standard output, which is the command's own.
  SilencedStandardOutput silence;
  return format.Read(reader, factory);
}

// The number of elements of an array unit; -1 for a unit of another kind.
class ArrayShape : public Por::View::NullVisitor {
 public:
  using NullVisitor::Visit;
  void Visit(const Por::View::ArrayValue& value) override {
    elements = static_cast<int64_t>(value.Size());
  }
  int64_t elements = -1;
};

// Whether a unit carries any trait.
class AnyTrait : public Por::ItemProcessor<const Por::View::Trait> {
 public:
  bool Process(const Por::View::Trait&) override { return found = true; }
  bool found = false;
};

// The one object of a text file. The format keeps only the last object a text completes, so the
// text is read a second time inside an array: each object it completes becomes one element, and
// an object left incomplete after the first leaves the array open.
std::unique_ptr<Por::Construction::Unit> ReadObject(const std::string& file,
                                                    const Por::Construction::UnitFactory& factory) {
  const std::u16string shown = Common::Utf8ToUtf16(file);
  std::vector<uint8_t> bytes;
  // The file layer turns the name's bytes back into the same bytes, UTF-8 or not.
  Utils::FileReader(FromFileName(file.c_str())).ReadData(bytes);
  BytesReader text(bytes);
  std::unique_ptr<Por::Construction::Unit> object = ReadSilently(text, factory);
  if (!object) {
    throw Storrow::MakeStoreError(Storrow::ERROR_FILE_HOLDS_NO_OBJECT,
                                  Common::Msg::StorrowFileHoldsNoObject, {shown},
                                  Common::MakeLineTag(kSource, "ReadObject", __LINE__));
  }
  static constexpr char kOpen[] = ".Array()\n";
  static constexpr char kClose[] = "\n.End()\n";
  std::vector<uint8_t> wrapped(kOpen, kOpen + sizeof(kOpen) - 1);
  wrapped.insert(wrapped.end(), bytes.begin(), bytes.end());
  wrapped.insert(wrapped.end(), kClose, kClose + sizeof(kClose) - 1);
  BytesReader all(std::move(wrapped));
  std::unique_ptr<Por::Construction::Unit> objects = ReadSilently(all, factory);
  ArrayShape shape;
  AnyTrait trait;
  if (objects) {
    objects->Accept(shape);
    objects->Traits().ForEach(trait);
  }
  if (shape.elements > 1) {
    throw Storrow::MakeStoreError(
        Storrow::ERROR_FILE_HOLDS_SEVERAL_OBJECTS, Common::Msg::StorrowFileHoldsSeveralObjects,
        {shown, Storrow::DecimalText(static_cast<uint64_t>(shape.elements))},
        Common::MakeLineTag(kSource, "ReadObject", __LINE__));
  }
  if (shape.elements != 1 || trait.found) {
    throw Storrow::MakeStoreError(Storrow::ERROR_FILE_HOLDS_SEVERAL_OBJECTS,
                                  Common::Msg::StorrowFileHoldsIncompleteObject, {shown},
                                  Common::MakeLineTag(kSource, "ReadObject", __LINE__));
  }
  return object;
}

enum class Change { Put, Replace, Delete };

Common::Error FileError(Change change, const std::string& file, const Common::Error& cause) {
  unsigned message = change == Change::Put       ? Common::Msg::StorrowFileNotStored
                     : change == Change::Replace ? Common::Msg::StorrowFileNotReplaced
                                                 : Common::Msg::StorrowFileNotDeleted;
  Common::Error error =
      Storrow::MakeStoreError(Storrow::ERROR_FILE_NOT_STORED, message, {Common::Utf8ToUtf16(file)},
                              Common::MakeLineTag(kSource, "Apply", __LINE__));
  return error.SetCause(cause);
}

void Apply(Change change, const std::string& store, const std::vector<std::string>& files) {
  auto factory = Por::Construction::CreateInMemoryUnitFactory();
  // Every file is read and checked before the store is opened, so that slow input (a FIFO, a
  // large file) never holds the store's write lock.
  std::vector<std::unique_ptr<Por::Construction::Unit>> objects;
  for (const std::string& file : files) {
    try {
      objects.push_back(ReadObject(file, *factory));
    } catch (const Common::Error& cause) {
      throw FileError(change, file, cause);
    }
  }
  Storrow::StoreWriter::Write(store, [&](Storrow::StoreWriter& writer) {
    for (size_t i = 0; i < files.size(); ++i) {
      try {
        switch (change) {
          case Change::Put:
            writer.Put(*objects[i]);
            break;
          case Change::Replace:
            writer.Replace(*objects[i]);
            break;
          case Change::Delete:
            writer.Delete(*objects[i]);
            break;
        }
      } catch (const Common::Error& cause) {
        // A store that cannot be written is the store's failure, not the file's.
        if (cause.GetCode() == Storrow::ERROR_STORE_ACCESS) throw;
        throw FileError(change, files[i], cause);
      }
    }
  });
}

int Run(const std::vector<std::string>& words) {
  if (words.empty()) return Usage(u"");
  const std::string& command = words[0];
  if (command == "create") {
    if (words.size() != 2) return WrongArguments(command, Common::Msg::StorrowCommandNeedsStore);
    Storrow::StoreDatabase::Create(words[1]);
    return 0;
  }
  Change change;
  if (command == "put") {
    change = Change::Put;
  } else if (command == "replace") {
    change = Change::Replace;
  } else if (command == "delete") {
    change = Change::Delete;
  } else {
    return Usage(Common::FormatOneArgument(
        Common::LookupMessage(Common::Msg::StorrowCommandUnknown), Common::Utf8ToUtf16(command)));
  }
  if (words.size() < 3) return WrongArguments(command, Common::Msg::StorrowCommandNeedsObjectFiles);
  Apply(change, words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int status = kExitFailure;
  Common::Error failure = Storrow::CatchAll(Common::MakeLineTag(kSource, "main", __LINE__), [&] {
    std::vector<std::string> words(argv + 1, argv + argc);
    status = Run(words);
  });
  if (failure.GetCode() == 0) return status;
  // Out of memory prints the shared error's text, which needs no memory of its own.
  Print(std::cerr, Common::GetErrorText(failure));
  return kExitFailure;
}
