// storrow-store: creates a store and puts, replaces and deletes objects written in the unit
// construction text format, one object per file.
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/common/catalogue.h"
#include "core/common/error_text.h"
#include "core/common/utf.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/parser/file_io.h"
#include "enterprise/common/por/parser/unit_construction_format.h"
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

int WrongArguments(const std::string& command, const char* needs) {
  return Usage(
      Common::FormatTwoArguments(Common::LookupMessage(Common::Msg::StorrowCommandArguments),
                                 Common::Utf8ToUtf16(command), Common::Utf8ToUtf16(needs)));
}

// The one object of a text file.
std::unique_ptr<Por::Construction::Unit> ReadObject(const std::string& file,
                                                    const Por::Construction::UnitFactory& factory) {
  Utils::FileReader reader(Common::Utf8ToUtf16(file));
  Utils::UnitConstructionFormat format(nullptr);
  std::unique_ptr<Por::Construction::Unit> object;
  {
    // The format echoes every statement it reads on standard output, which is the command's own.
    SilencedStandardOutput silence;
    object = format.Read(reader, factory);
  }
  if (!object) {
    throw Storrow::MakeStoreError(
        Storrow::ERROR_FILE_HOLDS_NO_OBJECT, Common::Msg::StorrowFileHoldsNoObject,
        {Common::Utf8ToUtf16(file)}, Common::MakeLineTag(kSource, "ReadObject", __LINE__));
  }
  return object;
}

enum class Change { Put, Replace, Delete };

void Apply(Change change, const std::string& store, const std::vector<std::string>& files) {
  auto factory = Por::Construction::CreateInMemoryUnitFactory();
  Storrow::StoreWriter writer(store);
  for (const std::string& file : files) {
    try {
      std::unique_ptr<Por::Construction::Unit> object = ReadObject(file, *factory);
      switch (change) {
        case Change::Put:
          writer.Put(*object);
          break;
        case Change::Replace:
          writer.Replace(*object);
          break;
        case Change::Delete:
          writer.Delete(*object);
          break;
      }
    } catch (const Common::Error& cause) {
      Common::Error error = Storrow::MakeStoreError(
          Storrow::ERROR_FILE_NOT_STORED, Common::Msg::StorrowFileNotStored,
          {Common::Utf8ToUtf16(file)}, Common::MakeLineTag(kSource, "Apply", __LINE__));
      throw error.SetCause(cause);
    }
  }
  writer.Commit();
}

int Run(const std::vector<std::string>& words) {
  if (words.empty()) return Usage(u"");
  const std::string& command = words[0];
  if (command == "create") {
    if (words.size() != 2) return WrongArguments(command, "<store>");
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
  if (words.size() < 3) return WrongArguments(command, "<store> <object file>...");
  Apply(change, words[1], std::vector<std::string>(words.begin() + 2, words.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return Run(words);
  } catch (const Common::Error& error) {
    Print(std::cerr, Common::GetErrorText(error));
    return kExitFailure;
  }
}
