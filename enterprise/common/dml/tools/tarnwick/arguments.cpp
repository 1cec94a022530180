// The command line of the tool taken apart into its fields.
#include "enterprise/common/dml/tools/tarnwick/arguments.h"

#include <cctype>
#include <cstring>
#include <iostream>

#include "core/common/line_tag.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"

namespace Tarnwick {
namespace {

constexpr char kSource[] = "enterprise/common/dml/tools/tarnwick/main";

// Stands in for the password in the failure line; it tells nothing about the password, not even
// its length.
constexpr char kPasswordMask[] = "*****";

Common::Error NotEnoughArguments() {
  return Common::Error(ERROR_NOT_ENOUGH_ARGUMENTS, "Not enought arguments specified",
                       Common::MakeLineTag(kSource, "Arg", 174));
}

}  // namespace

Arguments::Arguments(uint32_t argc, const char* const* argv)
    : argc(argc), argv(argv), knownServices{"DB", "HUB", "VLT", "WEX", "DML"} {}

bool Arguments::Parse() {
  try {
    // Without even a program name there is no last word to look at.
    if (argc == 0) throw NotEnoughArguments();
    // "report" may end any form of the command line, so it goes before anything is taken.
    if (std::strcmp(argv[argc - 1], "report") == 0) {
      report = argv[argc - 1];
      --argc;
    }
    host = Arg();
    user = Arg();
    password = Parvel::SecureString(Arg());
    FindService(Arg());
    const std::string query = Arg();
    if (query == "pattern") {
      pattern = Arg();
    } else if (query == "pattern_file") {
      pattern_file = Arg();
    } else {
      object_type = query;
      return true;
    }
    if (next < argc) {
      // Either option word may follow either query form; any other word here is dropped.
      const std::string word = Arg();
      if (word == "options") {
        options = Arg();
      } else if (word == "options_file") {
        options_file = Arg();
      }
    }
    return true;
  } catch (const Common::Error& error) {
    failure = error;
    PrintFailure(error);
    return false;
  }
}

std::string Arguments::Arg() {
  if (next >= argc) throw NotEnoughArguments();
  return argv[next++];
}

void Arguments::FindService(const std::string& word) {
  std::string upper = word;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (knownServices.find(upper) == knownServices.end()) {
    throw Common::Error(ERROR_UNKNOWN_SERVICE, "Unknown service specified",
                        Common::MakeLineTag(kSource, "FindService", 160));
  }
  service = upper;
}

void Arguments::PrintFailure(const Common::Error& error) const {
  std::cout << host << ',' << user << ',' << kPasswordMask << ',' << service << ',' << object_type
            << ',' << pattern << ',' << pattern_file << ',' << options << ',' << options_file << ','
            << report << '.' << std::endl;
  std::cout << "code: " << error.GetCode() << std::endl;
}

}  // namespace Tarnwick
