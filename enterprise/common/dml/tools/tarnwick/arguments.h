// The command line of the tool taken apart into its fields.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "core/common/error.h"
#include "platform/parvel/secure_string.h"

namespace Tarnwick {

// The words of one command line: host, user, password, service selector and query, with the
// optional word "report" at the end. Built once by main and used on the main thread only. The
// strings are copies of the words; `argv` is borrowed and must outlive the record.
class Arguments {
 public:
  // A record with every string empty, ready to take `argv` apart from its second word on.
  Arguments(uint32_t argc, const char* const* argv);

  // Takes the command line apart. True when it holds a host, user, password, known service and a
  // query. Otherwise it prints the fields (password masked) and the error code to standard output,
  // keeps the error in `failure` and returns false; the parser's errors never leave it.
  bool Parse();

  std::string host;  // or, for the selector "DB", the database connection string
  std::string user;
  // Wiped when the record goes; main wipes it as soon as the login has sent it.
  Parvel::SecureString password;
  std::string service;  // upper-cased; one of `knownServices` once set
  std::string object_type;
  std::string pattern;
  std::string pattern_file;
  std::string options;
  std::string options_file;
  std::string report;  // "report" when the command line ended with that word
  uint32_t argc;       // words still considered, the program name included
  const char* const* argv;
  uint32_t next = 1;  // the next word to take; word 0 is the program name
  std::set<std::string> knownServices;
  // Why Parse returned false; its code becomes the exit status.
  Common::Error failure;

 private:
  // The word at `next`, advancing past it; raises ERROR_NOT_ENOUGH_ARGUMENTS when none is left.
  std::string Arg();
  // Stores the upper-cased `word` in `service`; raises ERROR_UNKNOWN_SERVICE, leaving `service`
  // as it was, when the selector is not known.
  void FindService(const std::string& word);
  void PrintFailure(const Common::Error& error) const;
};

}  // namespace Tarnwick
