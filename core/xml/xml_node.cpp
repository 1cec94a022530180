// The element tree: construction, appending children, and flat destruction.
#include "core/xml/xml_node.h"

#include <utility>

xml_node::xml_node(std::string name) : Name(std::move(name)), Text(1) {}

xml_node::~xml_node() {
  // A document may nest as deep as its input allows. Take the subtree apart from the end of this
  // node's own child list: a child's children move up into the list before the child goes, so no
  // destructor below this one has children left to recurse into.
  while (!Children.empty()) {
    std::unique_ptr<xml_node> last = std::move(Children.back());
    Children.pop_back();
    for (auto& grandchild : last->Children) Children.push_back(std::move(grandchild));
    last->Children.clear();
  }
}

void xml_node::AppendChild(std::unique_ptr<xml_node> child) {
  child->Parent = this;
  // Room for two children at once: packets are mostly elements of one or two, and growing the
  // lists one step at a time costs an allocation and a move of every text each time.
  if (Children.empty()) {
    Children.reserve(2);
    Text.reserve(3);
  }
  Children.push_back(std::move(child));
  Text.emplace_back();
}
