// The lossy UTF-8 reader, checked against a decoder written here on its own:
// code points, overlong forms, surrogates and the upper bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf8.hpp"
#include "fuzz/fuzz_app.hpp"

namespace {

bool well_formed(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      length = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarrow;
  using fuzz::require;
  const std::string_view bytes = fuzz::bytes(data, size);
  const bool valid = well_formed(bytes);
  require(is_valid_utf8(bytes) == valid, "is_valid_utf8 agrees with a plain decoder");
  const std::string text = utf8_lossy(bytes);
  require(well_formed(text), "the lossy reading is UTF-8");
  require(!valid || text == bytes, "valid UTF-8 is read as it stands");
  // Each replacement stands for at least one byte: the reading never grows
  // by more than the three bytes of U+FFFD per byte replaced.
  require(text.size() <= 3 * bytes.size(), "the reading stays within three bytes per byte");
  return 0;
}
