// The service program viewhost: its flags, the store and the server it starts, and its stop at
// SIGTERM or SIGINT. The test build of the program is this one with an extension.
//
//   int main(int argc, char** argv) {
//     return Viewhost::RunProgram(std::vector<std::string>(argv + 1, argv + argc), nullptr);
//   }
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/error.h"
#include "platform/parvel/server/service_server.h"
#include "platform/viewhost/view_service.h"

namespace Viewhost {

// What a build of the program adds to it: flags of its own, a hook on every call and what it
// starts beside the server. Borrowed by RunProgram; its main thread.
class ProgramExtension {
 public:
  virtual ~ProgramExtension() = default;
  // Takes its own flag at `words[at]` (and its value after it, when it has one): the count of
  // words taken, 0 when the flag is none of its own, -1 when its value is wrong.
  virtual int TakeFlag(const std::vector<std::string>& words, size_t at) = 0;
  // The hook the service calls before each call; null for none.
  virtual CallHook* Hook() = 0;
  // The server has started; a failure ends the program with it.
  virtual Common::Error Started(Parvel::Server::ServiceServer& server) = 0;
  // The program stops: ends what Started began, before the server stops.
  virtual void Stopping() = 0;
};

// A whole decimal or "0x" hexadecimal number of the type of `value`; false (value unknown) for
// anything else, an empty text or a number that does not fit.
template <class Number>
bool ParseNumber(const std::string& text, Number& value) {
  int base = 10;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    begin += 2;
  }
  const auto [stop, problem] = std::from_chars(begin, end, value, base);
  return problem == std::errc() && stop == end && begin != end;
}

// Runs the program with the words after its name; its exit status: 0 after a stop or --help, 1
// when the service cannot start, 2 for flags that are not understood (with the usage on standard
// error). `extension` may be null.
int RunProgram(const std::vector<std::string>& words, ProgramExtension* extension);

}  // namespace Viewhost
