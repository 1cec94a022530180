// The element tree: construction, appending children, and flat destruction.
#include "core/xml/xml_node.h"

#include <utility>

xml_node::xml_node(std::string name) : Name(std::move(name)), Text(1) {}

xml_node::~xml_node() {
  // A document may nest as deep as its input allows; take the subtree apart with a work list so
  // that no destructor below this one has children left to recurse into.
  std::vector<std::unique_ptr<xml_node>> pending = std::move(Children);
  while (!pending.empty()) {
    std::unique_ptr<xml_node> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->Children) pending.push_back(std::move(child));
    node->Children.clear();
  }
}

void xml_node::AppendChild(std::unique_ptr<xml_node> child) {
  child->Parent = this;
  Children.push_back(std::move(child));
  Text.emplace_back();
}
