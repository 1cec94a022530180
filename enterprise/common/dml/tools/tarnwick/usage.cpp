// The usage text of the tool.
#include "enterprise/common/dml/tools/tarnwick/usage.h"

#include <iostream>

namespace Tarnwick {

void PrintUsage() {
  std::cout << "Usage: tarnwick.exe <hostname> <user> <password> <service> <query>" << std::endl;
  std::cout << "Where: <service> - HUB | VLT | WEX | DML | DB" << std::endl;
  std::cout << "       <query> - <object_type>" << std::endl;
  std::cout << "               | pattern <pattern> [options <options>]" << std::endl;
  std::cout << "               | pattern_file <filename> [options_file <filename>] [report]"
            << std::endl;
}

}  // namespace Tarnwick
