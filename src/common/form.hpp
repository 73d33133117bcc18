// application/x-www-form-urlencoded serialisation (WHATWG URL Standard): ASCII
// letters, digits and * - . _ stay, a space becomes "+", every other byte of the
// UTF-8 text becomes "%" and two upper-case hex digits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarrow {

void form_urlencode_append(std::string& out, std::string_view text);
std::string form_urlencode(std::string_view text);
// "k1=v1&k2=v2" from the pairs, in order.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarrow
