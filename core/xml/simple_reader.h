// The binary XML format: the reading events, the readers of its two layouts, and ReadBinaryXml.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/include/file/file.h"
#include "core/xml/limits.h"

// Receives what a binary XML reader reads: per element StartElement, its attributes, then texts
// and child elements alternating (starting and ending with a text), then EndElement. Every
// default does nothing. Called on the reading thread only.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void StartDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
  virtual void Text(const std::u16string& /*text*/) {}
  // A text stored as 8-bit bytes rather than UTF-8.
  virtual void Text8(const std::string& /*text*/) {}
};

// Reads one binary document from a file (borrowed) into a sink (borrowed). Every read that comes
// up short stores the end-of-file error in the file, and once the file holds a failure nothing
// more is read or sent. One document, one thread.
class xml_reader_core {
 public:
  xml_reader_core(i_file& file, xml_reader_interface& sink, const Xml::Limits& limits = {})
      : file_(file), sink_(sink), limits_(limits) {}
  virtual ~xml_reader_core() = default;

  // Reads one element with its subtree; false when there was none (the end marker) or reading
  // failed.
  virtual bool ReadElement() = 0;

  // StartDocument, the root element, EndDocument. True when a root was read and the file holds
  // no failure; a document without a root stores a refusal in the file.
  bool Read();

 protected:
  // Each reads from the file; after a failure they give 0 or empty values.
  uint32_t ReadVarint();
  // A name reference, defining the id when it is new. False only for id 0 with `endAllowed`.
  bool ReadName(std::string& out, bool endAllowed);
  // Layout 1: a length, then that many bytes of UTF-8.
  void ReadString(std::u16string& out);
  void ReadUtf8(std::u16string& out, uint64_t length);
  void ReadBytes(std::string& out, uint64_t length);
  // Layout 2: a text sent to the sink as Text or Text8.
  void ReadText();

  bool Failed() const { return file_.Failed(); }
  // Counts one more open element against the limits; false (refusal stored) beyond them.
  bool Enter();
  void Leave() { --depth_; }
  void Refuse(unsigned message, const char* function, uint32_t line);
  // Reads exactly `size` bytes, counting them against the document limit.
  bool ReadRaw(void* buffer, uint64_t size);

  i_file& file_;
  xml_reader_interface& sink_;
  const Xml::Limits limits_;

 private:
  std::map<uint32_t, std::string> names_;
  uint32_t depth_ = 0;
  uint64_t elements_ = 0;
  uint64_t consumed_ = 0;
};

// Layout 1 (version byte 1).
class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement() override;
};

// Layout 2 (version byte 2).
class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool ReadElement() override;
};

// Reads the version and reserved bytes from `file` (positioned after "BXML") and then the
// document in the layout of that version into `sink`. False for an unknown version (refusal
// stored), a failed read, a document without a root or one beyond `limits`.
bool ReadBinaryXml(xml_reader_interface& sink, i_file& file, const Xml::Limits& limits = {});
