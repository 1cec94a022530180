// The display text of an error: its records with their codes, messages, line tags, files,
// functions and parameters, under the catalogue's labels.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

class Error;
struct ErrorRecord;

// "Success" for success, else the first record in full and "\n|" plus each cause record.
std::u16string GetErrorText(const Error& error);
// The text of the error's first record only: `first` selects the header form; trace level 255
// and a null or empty channel leave their lines out.
std::u16string FormatErrorReport(const Error& error, bool first, uint8_t traceLevel,
                                 const char* channel);
std::u16string FormatTraceLevelLine(uint8_t level);
std::u16string FormatChannelLine(const char* channel);
std::u16string FormatParamLine(const ErrorRecord& record, const char* name);
// Every line feed becomes "\n| ", keeping continuation lines inside a record's block.
std::u16string IndentLines(const std::u16string& text);

// "0x" and lower-case hexadecimal digits; decimal.
std::string UInt64ToHex(uint64_t value);
std::string UInt64ToDecimal(uint64_t value);

}  // namespace Common
