// The sink that builds an xml_node tree from binary XML reading events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/xml/simple_reader.h"
#include "core/xml/xml_node.h"

// Builds the tree into the caller's root pointer (borrowed; the tree it receives is the caller's).
// The first attribute of a name wins; an 8-bit text is stored one unit per byte. One document, one
// thread.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(std::unique_ptr<xml_node>* root) : root_(root) {}

  void StartDocument() override { tagStack.clear(); }
  void EndDocument() override;
  void StartElement(const std::string& name) override;
  void EndElement() override;
  void Attribute(const std::string& name, const std::u16string& value) override;
  void Text(const std::u16string& text) override;
  void Text8(const std::string& text) override;

  // The open elements, innermost last (borrowed from the tree).
  std::vector<xml_node*> tagStack;

 private:
  std::unique_ptr<xml_node>* root_;
};
