// The content parts of a user message with a file, a window or a GIF, in both request forms,
// on files written to a temp folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/chat/attachments.h"
#include "app/chat/tool_dispatch.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "tests/support/temp_dir.h"
#include "tests/tools_extract/fixtures.h"

namespace qv::chat {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next line reads them. Binary mode keeps the line ends in the PNG signature from being
// translated.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An empty name means the file's own name, as the expected "File: ..." parts assume.
Json file_context(const fs::path& path, std::string name = "") {
  return Json{{"kind", "file"}, {"name", name.empty() ? path.filename().string() : name}, {"path", path.string()}};
}

// Each part in a short form: "text:{text}", "image_url:{url}", "image:{media}:{data}",
// "document:{media}:{data}".
std::vector<std::string> shapes(const OrderedJson& parts) {
  std::vector<std::string> out;
  // The last branch serves both image and document parts, which keep their media type and data
  // under source. The order of the parts is kept, so the tests check that too.
  for (const auto& p : parts) {
    std::string type = p["type"];
    if (type == "text") out.push_back("text:" + p["text"].get<std::string>());
    else if (type == "image_url") out.push_back("image_url:" + p["image_url"]["url"].get<std::string>());
    else
      out.push_back(type + ":" + p["source"]["media_type"].get<std::string>() + ":" +
                    p["source"]["data"].get<std::string>());
  }
  return out;
}

using Shapes = std::vector<std::string>;

TEST(BuildAttachments, TextWindowAndGifContexts) {
  // With no context even an empty text gives a part, so the message is not left without content.
  // Beside a GIF a blank text is dropped, as the GIF's sentence already fills it. The app's name
  // is read from appName or app_name.
  struct Case {
    const char* what;
    std::optional<Json> context;
    std::string text;
    Shapes expected;
  } cases[] = {
      {"no context", std::nullopt, "hi", {"text:hi"}},
      {"no context, empty text", std::nullopt, "", {"text:"}},
      {"window with a URL", Json{{"kind", "window"}, {"appName", "Firefox"}, {"title", "Docs"}, {"url", "https://x.test"}},
       "what is this?", {"text:Context — App: Firefox, Window: Docs, URL: https://x.test", "text:what is this?"}},
      {"window without a URL", Json{{"kind", "window"}, {"app_name", "Terminal"}, {"title", "bash"}}, "and this",
       {"text:Context — App: Terminal, Window: bash", "text:and this"}},
      {"GIF without title or text", Json{{"kind", "gif"}, {"url", "u"}, {"title", ""}}, "  \n",
       {"text:The user sent a GIF titled \"untitled\". You have its title, not its frames."}},
      {"GIF with text", Json{{"kind", "gif"}, {"url", "u"}, {"title", "Cat"}}, "lol",
       {"text:The user sent a GIF titled \"Cat\". You have its title, not its frames.", "text:lol"}},
      // The form a message's context record has: the GIF's fields under "gif".
      {"GIF record with a title", Json::parse(R"({"kind":"gif","gif":{"url":"u","title":"Dancing cat","width":4,"height":3}})"),
       "", {"text:The user sent a GIF titled \"Dancing cat\". You have its title, not its frames."}},
      {"GIF record with an empty title", Json::parse(R"({"kind":"gif","gif":{"url":"u","title":"","width":0,"height":0}})"),
       "ha", {"text:The user sent a GIF titled \"untitled\". You have its title, not its frames.", "text:ha"}},
  };
  // None of these contexts carries file data, so both request forms must give the same parts.
  for (const auto& c : cases)
    for (bool openai : {true, false})
      EXPECT_EQ(shapes(build_attachments(openai, c.text, c.context)), c.expected) << c.what << " openai=" << openai;
}

TEST(BuildAttachments, FilesByKindSizeAndRequestForm) {
  test::TempDir dir;
  // The length of 8 covers the PNG signature exactly; the readable bytes after it only need to
  // come back unchanged in base64.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The upper-case extension must still be taken as a PNG.
  write(dir / "shot.PNG", png);
  const std::string pdf_text = "%PDF-1.4 plain enough";
  write(dir / "small.pdf", pdf_text);
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this PDF cannot go out as text and just its
  // name is sent.
  write(dir / "binary.pdf", "%PDF-1.4 \xff\xfe");
  write(dir / "big.pdf", std::string(300'000, 'p'));
  // Sent whole, while the 250,000 bytes of the next file are left out altogether: a plain text
  // file over the limit is not cut, it is reduced to its name.
  write(dir / "notes.txt", std::string(150'000, 'n'));
  write(dir / "long.txt", std::string(250'000, 'n'));
  // A lone 0xe9 is "é" in Latin-1 but broken UTF-8, which could not be put into a JSON request.
  write(dir / "latin1.txt", "caf\xe9");
  {
    std::ofstream(dir / "huge.jpg").put('x');
    // 40 MiB, too large to send as an image. The stream above has closed by now, so the new size
    // is not changed by a late write.
    fs::resize_file(dir / "huge.jpg", 40ull * 1024 * 1024);  // sparse: the size alone decides
  }
  const std::string png64 = base64_encode(png);
  const std::string pdf64 = base64_encode(std::string(300'000, 'p'));
  // The file's content comes first, then its name, then the typed text. A file that cannot be sent
  // or read loses the first part only, so the model still learns that something was attached.
  // big.pdf shows the split between the forms: a document in one, nothing but the name in the
  // other.
  struct Case {
    const char* file;
    bool openai;
    Shapes expected;
  } cases[] = {
      {"shot.PNG", false, {"image:image/png:" + png64, "text:File: shot.PNG", "text:look"}},
      {"shot.PNG", true, {"image_url:data:image/png;base64," + png64, "text:File: shot.PNG", "text:look"}},
      {"big.pdf", false, {"document:application/pdf:" + pdf64, "text:File: big.pdf", "text:look"}},
      {"big.pdf", true, {"text:File: big.pdf", "text:look"}},
      {"small.pdf", true, {"text:File contents:\n" + pdf_text, "text:File: small.pdf", "text:look"}},
      {"binary.pdf", true, {"text:File: binary.pdf", "text:look"}},
      {"huge.jpg", false, {"text:File: huge.jpg", "text:look"}},
      {"notes.txt", true, {"text:File contents:\n" + std::string(150'000, 'n'), "text:File: notes.txt", "text:look"}},
      {"long.txt", false, {"text:File: long.txt", "text:look"}},
      {"latin1.txt", false, {"text:File: latin1.txt", "text:look"}},
      {"missing.png", false, {"text:File: missing.png", "text:look"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shapes(build_attachments(c.openai, "look", file_context(dir / c.file))), c.expected)
        << c.file << " openai=" << c.openai;
}

TEST(BuildAttachments, OfficeFilesBecomeTextOrSayWhyNot) {
  test::TempDir dir;
  // 300,000 two-byte characters: the cut counts characters, not bytes.
  std::string long_text;
  // Makes 600,000 bytes. A cut that counted bytes would leave 100,000 characters where 200,000 are
  // expected.
  for (int i = 0; i < 300'000; ++i) long_text += "é";
  test::write_zip(dir / "long.docx",
                  Json::array({{{"name", "word/document.xml"}, {"text", "<w:p><w:t>" + long_text + "</w:t></w:p>"}}}));
  // A valid zip without word/document.xml, so the failure comes from the missing body and not from
  // the archive, as it does with fake.docx.
  test::write_zip(dir / "nobody.docx", Json::array({{{"name", "word/styles.xml"}, {"text", "<a/>"}}}));
  test::write_zip(dir / "book.XLSX",
                  Json::array({{{"name", "xl/worksheets/sheet1.xml"}, {"text", "<row><c><v>7</v></c></row>"}}}));
  write(dir / "fake.docx", "not a zip");

  // Three parts: the contents, the name and the question. The ASSERT guards the index used next.
  auto long_parts = build_attachments(true, "q", file_context(dir / "long.docx"));
  ASSERT_EQ(long_parts.size(), 3u);
  std::string contents = long_parts[0]["text"];
  ASSERT_TRUE(contents.starts_with("File contents:\n"));
  // "File contents:\n" is 15 bytes long, so substr(15) leaves just the document's text. Unlike a
  // long plain text file, a long document is cut and still sent.
  EXPECT_EQ(utf8_length(contents.substr(15)), 200'000u);

  // The reason takes the place of the contents, so the model can tell the user why the file was
  // not read. The name and the text follow as usual.
  EXPECT_EQ(shapes(build_attachments(false, "q", file_context(dir / "nobody.docx"))),
            (Shapes{"text:Attached file could not be read: This Word file has no document body.",
                    "text:File: nobody.docx", "text:q"}));
  EXPECT_EQ(shapes(build_attachments(false, "q", file_context(dir / "book.XLSX"))),
            (Shapes{"text:File contents:\n## Sheet 1\n7", "text:File: book.XLSX", "text:q"}));
  EXPECT_EQ(shapes(build_attachments(true, "q", file_context(dir / "fake.docx"))),
            (Shapes{"text:Attached file could not be read: This file is not a valid Office document.",
                    "text:File: fake.docx", "text:q"}));
}

TEST(BuildAttachments, AVideoSendsItsStillFrameOnlyWhenTheFrameIsUsable) {
  const std::string tail = ". The attached frame is a still from the video; the full clip stays on the user's device.";
  // The path leads nowhere on purpose: the picture comes from the poster in the context, and the
  // clip itself need not be readable.
  Json video{{"kind", "file"}, {"name", "clip.mp4"}, {"path", "/nonexistent/clip.mp4"},
             {"poster", "data:image/jpeg;base64,/9j/AAAA"}, {"duration", 12.34}};
  // The data URL is split into media type and data in this form, and passed on whole in the other.
  // The duration is given to one decimal, so 12.34 reads 12.3s.
  EXPECT_EQ(shapes(build_attachments(false, "see", video)),
            (Shapes{"image:image/jpeg:/9j/AAAA", "text:Video: clip.mp4, 12.3s" + tail, "text:see"}));
  EXPECT_EQ(shapes(build_attachments(true, "see", video))[0], "image_url:data:image/jpeg;base64,/9j/AAAA");

  // Zero, a negative number, text and null are no usable length. The sentence then leaves the
  // duration out and keeps the frame.
  for (Json duration : {Json(0), Json(-3.0), Json("12"), Json(nullptr)}) {
    Json v = video;
    v["duration"] = duration;
    EXPECT_EQ(shapes(build_attachments(false, "see", v))[1], "text:Video: clip.mp4" + tail) << duration.dump();
  }

  const std::string too_long = "data:image/png;base64," + std::string(3'000'001, 'A');
  // Each poster breaks one rule: a media type that is not accepted, a space inside the data, no
  // data, no "data:" in front, no ";base64", and too much data. The video is then treated like any
  // other file, and since its path cannot be read, the name is all that remains.
  for (std::string poster : {std::string("data:image/gif;base64,R0lG"), std::string("data:image/png;base64,a b"),
                             std::string("data:image/png;base64,"), std::string("image/png;base64,AAAA"),
                             std::string("data:image/png,AAAA"), too_long}) {
    Json v = video;
    v["poster"] = poster;
    EXPECT_EQ(shapes(build_attachments(false, "see", v)), (Shapes{"text:File: clip.mp4", "text:see"}))
        << poster.substr(0, 40);
  }
}

TEST(UserMessage, SendsALoneTextPartAsPlainTextOnlyInTheOpenAiForm) {
  OrderedJson one = build_attachments(true, "hello", std::nullopt);
  EXPECT_EQ(user_message(true, one).dump(), R"({"role":"user","content":"hello"})");
  EXPECT_EQ(user_message(false, one).dump(), R"({"role":"user","content":[{"type":"text","text":"hello"}]})");
  // A text that is not a string becomes empty content instead of an exception from the Json
  // library.
  OrderedJson odd = OrderedJson::parse(R"([{"type":"text","text":5}])");
  EXPECT_EQ(user_message(true, odd).dump(), R"({"role":"user","content":""})");
  // Two text parts stay a list; joining them would lose the border between context and question.
  OrderedJson two = OrderedJson::parse(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  EXPECT_EQ(user_message(true, two)["content"], two);
  // A single part is not enough for the short form. It must also be text, or the image would be
  // lost.
  OrderedJson image = OrderedJson::parse(R"([{"type":"image_url","image_url":{"url":"data:x"}}])");
  EXPECT_EQ(user_message(true, image)["content"], image);
}

TEST(GifMessage, IsCheckedCleanedAndWrittenInItsKeyOrder) {
  // The title holds a bell, the two-byte control character U+0085, a tab and outer blanks, and
  // must come out with one space between the words. The literal is split because the "ca" of "cat"
  // would otherwise be read as more digits of \x85.
  GifRecord gif{"https://media2.giphy.com/media/abc/giphy.gif", "  Dancing\x07 \xC2\x85" "cat\t  ", 480, 270};
  auto normalized = normalize_gif_message(gif);
  ASSERT_TRUE(normalized.ok());
  EXPECT_EQ(normalized->title, "Dancing cat");
  EXPECT_EQ(write_gif_json(*normalized).dump(),
            R"({"url":"https://media2.giphy.com/media/abc/giphy.gif","title":"Dancing cat","width":480,"height":270})");

  // Each address fails on one point: a foreign host, http in place of https, and a file that is
  // not a .gif. All get the same sentence.
  for (const char* url : {"https://evil.test/a.gif", "http://media.giphy.com/a.gif", "https://media.giphy.com/a.png"}) {
    auto refused = normalize_gif_message(GifRecord{url, "t", 1, 1});
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error().message, "This GIF address is not from GIPHY.");
  }

  // 130 characters in 260 bytes. The limit of 120 counts characters, so no "ü" is cut in half.
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += "ü";
  EXPECT_EQ(utf8_length(clean_gif_title(long_title)), 120u);
  // The cut at 120 ends on a space after the 119 letters. Trimming before the cut alone would
  // leave that space in the title.
  EXPECT_EQ(clean_gif_title(std::string(119, 'a') + "  b"), std::string(119, 'a'));  // cut, then trimmed

  // Neither size fits an unsigned 32-bit number, whose largest value is 4,294,967,295. Both are
  // read as 0, not wrapped round to some other size that looks real.
  Json sizes{{"url", "u"}, {"title", "t"}, {"width", -1}, {"height", 5000000000ull}};
  GifRecord read = gif_record_of(sizes);
  EXPECT_EQ(read.width, 0u);
  EXPECT_EQ(read.height, 0u);
}

}  // namespace
}  // namespace qv::chat
