/*
 * Checks how page files get from a web folder into the program and back out: a packer tool writes
 * them as source text, find_asset resolves a requested path, load_asset unpacks the stored Brotli
 * bytes, and serve_embedded adds the content type and, for HTML, the policy. The first two tests
 * use the front end built into the program, while the decoder and serving tests build small ones
 * by hand so that bytes and hashes are known. The packer test runs the real tool as a separate
 * process on a temporary folder.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/shell/config/config.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::config {
namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // The size goes in as the room available and comes back as the bytes written, so the later
  // resize drops the unused tail, which would otherwise become part of the asset.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(ShellConfigAssets, EveryWindowHasItsPageEmbeddedCompressed) {
  const auto front_end = embedded_front_end();
  const std::pair<const char*, const char*> pages[] = {{"/index.html", "island"},
                                                       {"/settings.html", "settings"},
                                                       {"/workspace.html", "workspace"},
                                                       {"/transcript.html", "transcript"},
                                                       {"/secure-login.html", "secure-login"}};
  for (const auto& [path, label] : pages) {
    const auto* asset = find_asset(front_end, path);
    ASSERT_NE(asset, nullptr) << path;
    auto body = load_asset(front_end, path);
    ASSERT_TRUE(body.ok()) << path;
    EXPECT_EQ(body->size(), asset->size);
    // Stored bytes that differ from the unpacked body show that the page is not embedded as plain
    // text.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(asset->compressed.data()), asset->compressed.size()),
              *body);
    EXPECT_NE(body->find(std::string("data-window=\"") + label + "\""), std::string::npos) << path;
    EXPECT_EQ(body->rfind("<!doctype html>", 0), 0u);
  }
  for (std::size_t i = 1; i < front_end.assets.size(); ++i)
    EXPECT_LT(front_end.assets[i - 1].path, front_end.assets[i].path);
}

TEST(ShellConfigAssets, LookupNormalisesThePath) {
  const auto front_end = embedded_front_end();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},           {"", "/index.html"},           {"settings.html", "/settings.html"},
      {"/settings", "/settings.html"}, {"/index.html?x=1#top", "/index.html"},
  };
  for (const auto& [query, expected] : cases) {
    const auto* asset = find_asset(front_end, query);
    ASSERT_NE(asset, nullptr) << query;
    EXPECT_EQ(asset->path, expected) << query;
  }
  // Completion stops at adding .html: a wrong extension, a parent step or a trailing slash is not
  // repaired into a page that exists.
  for (const char* missing : {"/nothing.html", "/settings.htm", "/../index.html", "/index.html/"}) {
    EXPECT_EQ(find_asset(front_end, missing), nullptr) << missing;
    auto r = load_asset(front_end, missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The requested page was not found.");
  }
}

TEST(ShellConfigAssets, AMissingDecoderIsNamedWithItsPackage) {
  const auto page = brotli("<p>hi</p>");
  // The last field is the unpacked size, not the compressed one: the markup is 3 + 2 + 4 = 9
  // characters.
  const EmbeddedAsset assets[] = {{"/b.html", page, 9}};
  const EmbeddedFrontEnd front_end{.assets = assets};
  EXPECT_EQ(load_asset(front_end, "/b.html").value(), "<p>hi</p>");

  auto absent = load_asset(front_end, "/b.html", "libbrotlidec-absent.so.1");
  ASSERT_FALSE(absent.ok());
  // The loader's own reason sits in the middle and can differ between systems, so only the fixed
  // start and end are compared.
  EXPECT_EQ(absent.error().message.rfind("The requested page could not be unpacked: Brotli "
                                         "(libbrotlidec-absent.so.1) could not be loaded: libbrotlidec-absent.so.1: ",
                                         0),
            0u)
      << absent.error().message;
  EXPECT_TRUE(absent.error().message.ends_with(". Install the libbrotli1 package.")) << absent.error().message;

  // This library can be opened but lacks the decoder function, so the failure comes from the
  // symbol lookup and the whole message is predictable.
  auto other = load_asset(front_end, "/b.html", "libz.so.1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message,
            "The requested page could not be unpacked: Brotli (libz.so.1) could not be loaded: it has no "
            "BrotliDecoderDecompress. Install the libbrotli1 package.");
  // A page that is not there is still that, whatever the decoder.
  EXPECT_EQ(load_asset(front_end, "/nothing.html", "libz.so.1").error().message, "The requested page was not found.");
}

TEST(ShellConfigAssets, ServingAddsThePolicyToPagesOnly) {
  const auto css = brotli("body{}");
  const auto page = brotli("<p>hi</p>");
  const std::vector<std::uint8_t> broken = {0xff, 0x00, 0x12};
  const EmbeddedAsset assets[] = {{"/a.css", css, 6}, {"/b.html", page, 9}, {"/c.js", broken, 40}};
  constexpr std::string_view hashes[] = {"'sha256-AAA='"};
  const auto ctx = build_generated_context(EmbeddedFrontEnd{.assets = assets, .script_hashes = hashes});

  auto style = serve_embedded(ctx, "/a.css");
  ASSERT_TRUE(style.ok());
  EXPECT_EQ(style->body, "body{}");
  EXPECT_EQ(style->content_type, "text/css");
  EXPECT_TRUE(style->content_security_policy.empty());

  const std::string nonces[] = {"abc"};
  // The request leaves out the extension, yet the policy must equal the one for /b.html, so the
  // policy follows the resolved asset and not the requested text.
  auto html = serve_embedded(ctx, "/b", nonces);
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->body, "<p>hi</p>");
  EXPECT_EQ(html->content_type, "text/html");
  EXPECT_EQ(html->content_security_policy, page_policy(ctx, "/b.html", nonces));
  EXPECT_NE(html->content_security_policy.find("'sha256-AAA=' 'nonce-abc'; worker-src"), std::string::npos);

  // Bytes that do not decode end in the short message, without the library name or package advice
  // of a missing decoder.
  auto bad = serve_embedded(ctx, "/c.js");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "The requested page could not be unpacked.");
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellConfigAssets, ThePackerRecordsScriptHashesAndSkipsHiddenFilesAndLinks) {
  test::TempDir dir;
  const auto web = dir / "web";
  std::filesystem::create_directories(web / "assets");
  std::filesystem::create_directories(web / ".cache");
  { std::ofstream(web / "assets" / "app.js") << "alert(1)"; }
  { std::ofstream(web / "page.html") << "<html><script>console.log(2)</script><script src=\"/assets/app.js\"></script></html>"; }
  { std::ofstream(web / ".env") << "SECRET=1"; }
  { std::ofstream(web / ".cache" / "x.js") << "x"; }
  { std::ofstream(dir / "outside.txt") << "outside"; }
  // The target lies outside web, so following the link would pull a foreign file into the pack.
  std::filesystem::create_symlink(dir / "outside.txt", web / "link.txt");

  const auto tool = test::build_path("app/shell/config/qv_pack_assets");
  // Nothing in the test creates the gen folder, so the tool has to.
  const auto out = dir / "gen" / "assets.cpp";
  const std::string command = tool.string() + " " + web.string() + " " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string text = read_text(out);
  // These two searches give the absence checks below their meaning, since an empty text would pass
  // those.
  EXPECT_NE(text.find("\"/assets/app.js\""), std::string::npos);
  EXPECT_NE(text.find("\"/page.html\""), std::string::npos);
  EXPECT_EQ(text.find(".env"), std::string::npos);
  EXPECT_EQ(text.find(".cache"), std::string::npos);
  EXPECT_EQ(text.find("link.txt"), std::string::npos);
  // Each hash covers the exact script text, so changing alert(1) or console.log(2) above needs a
  // new expected value.
  EXPECT_NE(text.find("'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"), std::string::npos);  // app.js
  EXPECT_NE(text.find("'sha256-8q5r0Gb3oV+3DObfp/Z4GOXgHcQVy/ejxH8MgPcPxTI='"), std::string::npos);  // inline
  EXPECT_LT(text.find("\"/assets/app.js\""), text.find("\"/page.html\""));

  // The same folder packs to the same text, and the file is left alone.
  const auto stamp = std::filesystem::last_write_time(out);
  ASSERT_EQ(std::system(command.c_str()), 0);
  // An equal write time rules out a rewrite with identical bytes, which comparing the text would
  // miss.
  EXPECT_EQ(std::filesystem::last_write_time(out), stamp);
}

}  // namespace
}  // namespace qv::shell::config
