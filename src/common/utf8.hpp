// Lossy UTF-8: bytes decoded as UTF-8 with every invalid sequence replaced by
// U+FFFD (the maximal-subpart rule of the Unicode standard, as browsers do).
#pragma once

#include <string>
#include <string_view>

namespace tarrow {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarrow
