// The page store over a tiny brotli-compressed fixture, and the shell's
// serving of it to a window's requests.
#include "shell/page_store.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/headless/headless_backend.hpp"
#include "support/test_context.hpp"

namespace tarrow::shell {
namespace {

// Brotli-compresses text at quality 5. When the encoder gives no bound (0), the buffer is the
// input size plus 1024. size passes the buffer's size in and receives the written size, and the
// vector is trimmed to that.
std::vector<unsigned char> compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size == 0 ? text.size() + 1024 : size);
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A page of three files; the script is long enough to need several output
// buffers while it is decoded.
struct Fixture {
  std::string html = "<!doctype html><script src=\"/assets/app.js\"></script>";
  // 5000 lines of 16 to 19 bytes each, 93890 bytes decoded, which takes several output buffers to
  // decode.
  std::string script = [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "console.log(" + std::to_string(i) + ");\n";
    return s;
  }();
  std::string icon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // Members initialise in declaration order: the packed vectors read html, script and icon above
  // them, truncated and trailing copy packed members declared before them, and files and store
  // come last.
  std::vector<unsigned char> packed_html = compress(html), packed_script = compress(script),
                             packed_icon = compress(icon),
                             truncated =
                                 [this] {
                                   auto t = packed_script;
                                   // Half a stream lacks its end, so decoding it must fail rather
                                   // than give a partial file.
                                   t.resize(t.size() / 2);
                                   return t;
                                 }(),
                             trailing =
                                 [this] {
                                   auto t = packed_html;
                                   // One extra byte after a complete stream must also be refused,
                                   // not ignored.
                                   t.push_back(0);
                                   return t;
                                 }(),
                             garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  std::vector<PageFile> files{{"/index.html", packed_html},        {"/assets/app.js", packed_script},
                              {"/favicon.svg", packed_icon},       {"/broken/truncated.js", truncated},
                              {"/broken/trailing.html", trailing}, {"/broken/garbage.css", garbage}};
  // The store is built from all six entries, broken ones included.
  PageStore store{files};
};

TEST(PageStore, AnswersItsKeysDecompressedAndNothingElse) {
  const Fixture f;
  EXPECT_EQ(f.store.get("/index.html"), f.html);
  EXPECT_EQ(f.store.get("/assets/app.js"), f.script);
  EXPECT_EQ(f.store.get("/favicon.svg"), f.icon);
  // Keys match exactly as stored: there is no added leading slash, no case folding and no trimmed
  // trailing slash, and the empty key is absent.
  for (const char* absent : {"/missing.html", "index.html", "/INDEX.HTML", "/index.html/", ""}) {
    EXPECT_EQ(f.store.get(absent), std::nullopt) << absent;
  }
  // keys() keeps the order of the entries given to the store, including entries whose streams do
  // not decode.
  EXPECT_THAT(f.store.keys(),
              ::testing::ElementsAre("/index.html", "/assets/app.js", "/favicon.svg", "/broken/truncated.js",
                                     "/broken/trailing.html", "/broken/garbage.css"));
  // A default store holds no keys.
  EXPECT_TRUE(PageStore().keys().empty());
}

TEST(PageStore, AStreamThatDoesNotDecodeGivesNothing) {
  const Fixture f;
  // Each broken entry is still listed as a key, yet get gives nullopt instead of partial or padded
  // bytes.
  for (const char* key : {"/broken/truncated.js", "/broken/trailing.html", "/broken/garbage.css"}) {
    EXPECT_EQ(f.store.get(key), std::nullopt) << key;
  }
}

TEST(PageStore, ContentTypeFollowsTheExtension) {
  // Only the last extension counts, in any case (.PNG is png). .gz is not known, so a .tar.gz file
  // is a plain byte stream, as are a name with no extension and a dot that appears only in a
  // directory name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/assets/index-BM6i3OfP.js", "text/javascript"},
      {"/assets/index-DO8vLtWe.css", "text/css"},
      {"/tarrow.svg", "image/svg+xml"},
      {"/icon.PNG", "image/png"},
      {"/data.json", "application/json"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(PageStore::content_type(key), type) << key;
}

TEST(PageServing, WindowAddressesMapToStoreKeys) {
  const Fixture f;
  auto backend = std::make_shared<HeadlessBackend>();
  Context context = testing::minimal_context();
  // The built application serves this store to its windows' page requests.
  context.pages = f.store;
  auto app = Builder(backend).build(std::move(context));
  ASSERT_TRUE(app.has_value());

  // Empty, "/" and "index.html" all mean the index page; a query or fragment is dropped, and a
  // missing leading slash is added before the lookup.
  for (const char* path : {"index.html", "/", "", "/index.html", "/index.html?x=1", "index.html#top"}) {
    const auto file = backend->request_page(path);
    ASSERT_TRUE(file.has_value()) << path;
    EXPECT_EQ(file->bytes, f.html);
    EXPECT_EQ(file->content_type, "text/html");
  }
  const auto script = backend->request_page("/assets/app.js?v=3");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->bytes, f.script);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_EQ(backend->request_page("/assets/other.js"), std::nullopt);
  // A key that is not stored and a stored stream that does not decode both give the window
  // nothing.
  EXPECT_EQ(backend->request_page("/broken/garbage.css"), std::nullopt);
}

}  // namespace
}  // namespace tarrow::shell
