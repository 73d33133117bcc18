// The embedded page files: each file brotli-compressed at build time, looked
// up by exact key ("/index.html", "/assets/..."), decompressed when asked.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarrow::shell {

struct PageFile {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

class PageStore {
 public:
  PageStore() = default;
  explicit PageStore(std::span<const PageFile> files) : files_(files) {}
  // The decompressed bytes, or nothing when the key is absent (or the stream
  // does not decode).
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string_view> keys() const;
  // Content type by extension: text/html, text/javascript, text/css,
  // image/svg+xml, image/png, application/json, else application/octet-stream.
  static std::string_view content_type(std::string_view key);

 private:
  std::span<const PageFile> files_;
};

}  // namespace tarrow::shell
