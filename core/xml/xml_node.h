// One element of a loaded XML document and the tree it heads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/noncopyable.h"

// An element: its name, attributes, child elements and the texts around them. `Text` always has
// one entry more than `Children`: entry 0 before the first child, entry i between child i-1 and
// child i, the last after the last child. A node owns its children; `Parent` is borrowed (null for
// the root). Destroying a node destroys its whole subtree without deep recursion. One thread at a
// time.
class xml_node : private Common::NonCopyable {
 public:
  // A node named `name` with no attributes, no children and one empty text.
  explicit xml_node(std::string name = {});
  ~xml_node();

  // Takes `child` (not null), makes this node its parent, and appends it together with a new
  // empty text after it.
  void AppendChild(std::unique_ptr<xml_node> child);

  // The element name as written (ASCII in text documents; any bytes in binary ones).
  std::string Name;
  // One value per attribute name; names compare byte by byte.
  std::map<std::string, std::u16string> Attributes;
  std::vector<std::unique_ptr<xml_node>> Children;
  std::vector<std::u16string> Text;
  xml_node* Parent = nullptr;
};
