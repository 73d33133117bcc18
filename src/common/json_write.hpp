// The JSON writer of the texts the system writes by hand (the reader
// snapshot, the bridge payload, the hotkey file): strings and lists of
// strings, in the form the strict reader (strict_json.hpp) reads back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarrow::json_write {

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t
// \n \f \r for those control characters, \u00xx (lower-case hex) for the other
// characters below 0x20, everything else copied as its UTF-8 bytes.
void string(std::string& out, std::string_view text);
// Appends ["a","b",...].
void string_list(std::string& out, const std::vector<std::string>& items);

}  // namespace tarrow::json_write
