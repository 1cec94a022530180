// The text XML loader.
#include "core/xml/xml_loader.h"

bool LoadXmlDocument(std::unique_ptr<xml_node>& root, i_file& file, uint32_t& line,
                     uint32_t& column) {
  root.reset();
  (void)file;
  line = 1;
  column = 1;
  return false;
}
