// What every loaded tree must satisfy, checked by the fuzz targets.
#pragma once

#include <cstdlib>
#include <vector>

#include "core/xml/xml_node.h"

namespace Testing {

// Aborts unless every node has one text more than children and each child names its parent.
inline void CheckTree(const xml_node& root) {
  if (root.Parent) std::abort();
  std::vector<const xml_node*> pending{&root};
  while (!pending.empty()) {
    const xml_node* node = pending.back();
    pending.pop_back();
    if (node->Text.size() != node->Children.size() + 1) std::abort();
    for (const auto& child : node->Children) {
      if (!child || child->Parent != node) std::abort();
      pending.push_back(child.get());
    }
  }
}

}  // namespace Testing
