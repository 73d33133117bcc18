/*
 * Serves the embedded page files: get scans the file table for an exact key and decompresses that
 * entry's brotli stream, keys lists the table's keys in table order, and content_type maps a key's
 * extension to a content type. The store holds only a span, so the table it is given must outlive
 * it. Nothing is cached, and every get decompresses the entry again.
 */
#include "shell/page_store.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace tarrow::shell {

std::optional<std::string> PageStore::get(std::string_view key) const {
  for (const auto& file : files_) {
    if (file.key != key) continue;
    // A fresh decoder for each call; the unique_ptr frees it on every return path, including the
    // failures below.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    std::size_t available_in = file.compressed.size();
    const std::uint8_t* next_in = file.compressed.data();
    for (;;) {
      std::size_t available_out = buffer.size();
      std::uint8_t* next_out = buffer.data();
      // The same buffer is refilled on each pass and the bytes written are buffer.size() -
      // available_out, so a 40000-byte page arrives as 16384, 16384, then 7232 bytes.
      const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                        &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        // Bytes after the end of the stream mean the entry is not one stream.
        if (available_in != 0) return std::nullopt;
        return out;
      }
      // This result only means the buffer filled. All input was supplied up front, so a request
      // for more input cannot be met and ends as a failure.
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
      // An error, or a stream that ends before its last block.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> PageStore::keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(files_.size());
  for (const auto& file : files_) keys.push_back(file.key);
  return keys;
}

std::string_view PageStore::content_type(std::string_view key) {
  // Only the last path segment is searched for a dot: "/assets/App.JS" gives "js" and
  // text/javascript, while "/a.dir/readme" has no extension and gives application/octet-stream.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (const char c : name.substr(dot + 1))
    ext += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace tarrow::shell
