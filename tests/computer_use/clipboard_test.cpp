// The X11 clipboard on an Xvfb, with xclip as the other program: what it serves and what it
// reads, and a paste through it that gives the clipboard back as it was. xev, focused under
// the pointer, shows the keys the paste pressed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/computer_use/input.h"
#include "app/platform/clipboard.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

#define NEED_XCLIP()                                                          \
  if (system("command -v xclip >/dev/null && command -v xev >/dev/null") != 0) \
  GTEST_SKIP() << "xclip or xev is not installed"

std::shared_ptr<platform::Clipboard> open_clipboard(const std::string& display) {
  auto opened = platform::open_x11_clipboard(display.c_str());
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
  return opened ? std::shared_ptr<platform::Clipboard>(std::move(*opened)) : nullptr;
}

std::pair<int, std::string> xclip_out(const std::string& display, const std::string& target = "UTF8_STRING") {
  return x_command(display, fmt::format("xclip -o -selection clipboard -t {}", target));
}

// xclip serves `text` as `target` from the background until another owner takes over; its
// child takes the selection after the command returns, so the test waits until it answers.
void xclip_holds(const std::string& display, const std::string& text, const std::string& target = "UTF8_STRING") {
  ASSERT_EQ(x_command(display, fmt::format("printf '%s' '{}' | xclip -selection clipboard -t {} >/dev/null 2>&1", text, target)).first, 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (xclip_out(display, target) != std::pair<int, std::string>{0, text}) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "xclip never served " << target;
    std::this_thread::sleep_for(10ms);
  }
}


// A program that copied rich text: it offers the same words as UTF8_STRING and as text/html,
// served from a thread of its own until it is dropped.
class RichTextOwner {
 public:
  RichTextOwner(const std::string& display, std::string text, std::string html)
      : text_(std::move(text)), html_(std::move(html)) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    html_atom_ = XInternAtom(d_, "text/html", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~RichTextOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool owns() const { return d_ != nullptr; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
      }
      std::this_thread::sleep_for(5ms);  // polls the connection; the test waits on xclip, not on time
    }
  }
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
    if (r.target == targets_) {
      const Atom list[] = {targets_, utf8_, html_atom_};
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 3);
    } else if (r.target == utf8_ || r.target == html_atom_) {
      const std::string& v = r.target == utf8_ ? text_ : html_;
      XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }
  std::string text_;
  std::string html_;
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, html_atom_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An older program that copied text: it offers one text target and answers no other, the
// UTF8_STRING it lacks included; served from a thread of its own until it is dropped.
class OlderTextOwner {
 public:
  OlderTextOwner(const std::string& display, const std::string& target, std::string bytes) : bytes_(std::move(bytes)) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    target_ = XInternAtom(d_, target.c_str(), False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~OlderTextOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool owns() const { return d_ != nullptr; }

 private:
  void serve() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
      }
      std::this_thread::sleep_for(5ms);  // polls the connection; the test waits on the answer, not on time
    }
  }
  void answer(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
    if (r.target == targets_) {
      const Atom list[] = {targets_, target_};
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
    } else if (r.target == target_) {
      XChangeProperty(d_, r.requestor, r.property, target_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes_.data()), static_cast<int>(bytes_.size()));
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }
  std::string bytes_;
  Display* d_ = nullptr;
  Window w_ = 0;
  Atom clipboard_ = 0, targets_ = 0, target_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// "Grüße — 東京" as Xlib writes it in COMPOUND_TEXT: Latin-1, a UTF-8 segment, JIS X 0208.
const std::string kCompoundGreeting =
    "Gr\xfc\xdf"
    "e \x1b%G\xe2\x80\x94\x1b%@ \x1b$(BEl5~";

// The text of an older program's clipboard is read whichever text type it offers alone, and
// the clipboard's own text is served as COMPOUND_TEXT to a program that asks for that.
TEST(ClipboardX11, TextOfEveryTextTypeReadsAndIsServed) {
  START_XVFB(x);
  NEED_XCLIP();
  auto clipboard = open_clipboard(x.name());
  ASSERT_TRUE(clipboard);
  const std::string greeting = "Gr\u00fc\u00dfe \u2014 \u6771\u4eac";
  struct Case {
    std::string target, bytes, text;
  };
  for (const Case& c : {Case{"COMPOUND_TEXT", kCompoundGreeting, greeting}, Case{"STRING", "No\xebl", "No\u00ebl"},
                        Case{"UTF8_STRING", greeting, greeting}}) {
    SCOPED_TRACE(c.target);
    OlderTextOwner owner(x.name(), c.target, c.bytes);
    ASSERT_TRUE(owner.owns());
    auto held = clipboard->contents();
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->empty);
    EXPECT_FALSE(held->other_formats);
    EXPECT_EQ(held->text, c.text);
  }

  // Read back as the asking program would, through Xlib: the Japanese as Xlib writes it, the
  // em dash, which the sets Xlib knows in the C locale lack, still there.
  Display* d = XOpenDisplay(x.name().c_str());
  ASSERT_NE(d, nullptr);
  for (const std::string& text : {greeting, std::string("Gr\u00fc\u00dfe \u6771\u4eac"), std::string("plain")}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(clipboard->set_text(text));
    EXPECT_NE(xclip_out(x.name(), "TARGETS").second.find("COMPOUND_TEXT"), std::string::npos);
    const auto served = xclip_out(x.name(), "COMPOUND_TEXT");
    ASSERT_EQ(served.first, 0);
    std::string bytes = served.second;
    XTextProperty property{reinterpret_cast<unsigned char*>(bytes.data()), XInternAtom(d, "COMPOUND_TEXT", False), 8,
                           bytes.size()};
    char** list = nullptr;
    int count = 0;
    EXPECT_EQ(Xutf8TextPropertyToTextList(d, &property, &list, &count), Success);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(list[0]), text);
    XFreeStringList(list);
  }
  XCloseDisplay(d);
}

TEST(ClipboardX11, ServesItsTextWithTheSecretHint) {
  START_XVFB(x);
  NEED_XCLIP();
  auto clipboard = open_clipboard(x.name());
  ASSERT_TRUE(clipboard);
  ASSERT_TRUE(clipboard->set_text(std::string("h\u00e9llo w\u00f6rld")));
  EXPECT_EQ(xclip_out(x.name()), (std::pair<int, std::string>{0, "h\u00e9llo w\u00f6rld"}));
  const auto targets = xclip_out(x.name(), "TARGETS").second;
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  EXPECT_EQ(xclip_out(x.name(), "x-kde-passwordManagerHint").second, "secret");
  auto held = clipboard->contents();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text, "h\u00e9llo w\u00f6rld");

  // An empty text is still a text.
  ASSERT_TRUE(clipboard->set_text(std::string()));
  EXPECT_EQ(xclip_out(x.name()), (std::pair<int, std::string>{0, ""}));
  // No text empties the clipboard.
  ASSERT_TRUE(clipboard->set_text(std::nullopt));
  EXPECT_NE(xclip_out(x.name()).first, 0);
  held = clipboard->contents();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty);
}

TEST(ClipboardX11, ReadsWhatAnotherProgramHolds) {
  START_XVFB(x);
  NEED_XCLIP();
  auto clipboard = open_clipboard(x.name());
  ASSERT_TRUE(clipboard);
  struct Case {
    std::string target;
    bool other_formats;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{"UTF8_STRING", false, "from xclip"}, Case{"text/html", true, std::nullopt},
                        Case{"image/png", true, std::nullopt}}) {
    SCOPED_TRACE(c.target);
    xclip_holds(x.name(), "from xclip", c.target);
    auto held = clipboard->contents();
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_FALSE(held->empty);
    EXPECT_EQ(held->other_formats, c.other_formats);
    EXPECT_EQ(held->text, c.text);
  }
}

// STRING is Latin-1 both ways: another program's STRING text is read as the characters it
// means, and a program that asks for STRING gets Latin-1, what Latin-1 lacks as "?".
TEST(ClipboardX11, StringTextIsLatin1BothWays) {
  START_XVFB(x);
  NEED_XCLIP();
  auto clipboard = open_clipboard(x.name());
  ASSERT_TRUE(clipboard);
  xclip_holds(x.name(), "No\xebl \xe0 Z\xfcrich", "STRING");
  auto held = clipboard->contents();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->text, "No\u00ebl \u00e0 Z\u00fcrich");

  struct Case {
    std::string text, served;
  };
  for (const Case& c : {Case{"h\u00e9llo w\u00f6rld", "h\xe9llo w\xf6rld"}, Case{"\u65e5\u672c ok \u20ac", "?? ok ?"},
                        Case{"plain", "plain"}}) {
    SCOPED_TRACE(c.served);
    ASSERT_TRUE(clipboard->set_text(c.text));
    EXPECT_EQ(xclip_out(x.name(), "STRING"), (std::pair<int, std::string>{0, c.served}));
    EXPECT_EQ(xclip_out(x.name()), (std::pair<int, std::string>{0, c.text}));
  }
}

// The real keys into xev, and a read of the clipboard once ctrl+v went down, as the program
// that takes the paste reads it.
class ReadingPaster final : public platform::InputSimulator {
 public:
  ReadingPaster(std::string display, std::unique_ptr<platform::InputSimulator> keys,
                std::shared_ptr<std::vector<std::string>> read)
      : display_(std::move(display)), keys_(std::move(keys)), read_(std::move(read)) {}
  Result<void> move_pointer(std::int32_t x, std::int32_t y) override { return keys_->move_pointer(x, y); }
  Result<void> set_button(platform::PointerButton b, bool down) override { return keys_->set_button(b, down); }
  Result<void> set_key(const platform::Key& key, bool down) override {
    auto done = keys_->set_key(key, down);
    if (done && down && key.character == U'v') read_->push_back(xclip_out(display_).second);
    return done;
  }
  Result<void> wheel(bool horizontal, int notches) override { return keys_->wheel(horizontal, notches); }
  Result<void> enter_char(char32_t c) override { return keys_->enter_char(c); }

 private:
  std::string display_;
  std::unique_ptr<platform::InputSimulator> keys_;
  std::shared_ptr<std::vector<std::string>> read_;
};

TEST(ClipboardX11, APasteGivesTheClipboardBack) {
  START_XVFB(x);
  NEED_XCLIP();
  auto started = start_client(x.name(), "xev -geometry 300x300+0+0 -event keyboard -event structure",
                              [](Xev& c) { return c.output().find("MapNotify") != std::string::npos; });
  ASSERT_TRUE(started) << "xev did not start";
  Xev& xev = *started;
  const std::string name = x.name();
  auto clipboard = open_clipboard(name);
  ASSERT_TRUE(clipboard);
  const ClipboardSource source = [clipboard]() -> Result<std::shared_ptr<platform::Clipboard>> { return clipboard; };
  const platform::InputFactory keys_only = [name] { return platform::open_x11_input(name.c_str()); };
  auto read = std::make_shared<std::vector<std::string>>();
  const platform::InputFactory input = [name, read]() -> Result<std::unique_ptr<platform::InputSimulator>> {
    auto keys = platform::open_x11_input(name.c_str());
    if (!keys) return keys.error();
    return std::unique_ptr<platform::InputSimulator>(std::make_unique<ReadingPaster>(name, std::move(*keys), read));
  };
  auto simulator = keys_only();
  ASSERT_TRUE(simulator);
  ASSERT_TRUE((*simulator)->move_pointer(150, 150));  // xev's window takes the keys

  xclip_holds(name, "before");
  auto verb = enter_text(input, source, "pasted text", "ctrl+v", {});
  ASSERT_TRUE(verb) << verb.error().message;
  EXPECT_EQ(*verb, "pasted");
  EXPECT_EQ(xev.pressed(2), (std::vector<std::string>{"0xffe3", "0x76"}));  // Control, v
  EXPECT_EQ(*read, std::vector<std::string>{"pasted text"});
  EXPECT_EQ(xclip_out(name), (std::pair<int, std::string>{0, "before"}));

  // A window that reads nothing on ctrl+v got none of the text: it is typed after the keys,
  // the answer names the keys, and the clipboard is given back all the same.
  verb = enter_text(keys_only, source, "ab", "ctrl+v", {});
  ASSERT_TRUE(verb);
  EXPECT_EQ(*verb, "pressed ctrl+v, which pasted nothing, then typed");
  EXPECT_EQ(xev.pressed(6), (std::vector<std::string>{"0xffe3", "0x76", "0xffe3", "0x76", "0x61", "0x62"}));
  EXPECT_EQ(xclip_out(name), (std::pair<int, std::string>{0, "before"}));

  // A window without a paste combination is typed into, the clipboard untouched.
  verb = enter_text(input, source, "cd", std::nullopt, {});
  ASSERT_TRUE(verb);
  EXPECT_EQ(*verb, "typed");
  EXPECT_EQ(xev.pressed(8), (std::vector<std::string>{"0xffe3", "0x76", "0xffe3", "0x76", "0x61", "0x62", "0x63", "0x64"}));
  EXPECT_EQ(read->size(), 1u);

  // Empty before, empty after.
  ASSERT_TRUE(clipboard->set_text(std::nullopt));
  verb = enter_text(input, source, "again", "ctrl+v", {});
  ASSERT_TRUE(verb);
  EXPECT_EQ(*verb, "pasted");
  EXPECT_NE(xclip_out(name).first, 0);

  // A clipboard holding more than text is left alone, text beside it or not: the text is
  // typed, and the rich copy is still there afterwards.
  {
    RichTextOwner rich(name, "bold", "<b>bold</b>");
    ASSERT_TRUE(rich.owns());
    auto held = clipboard->contents();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->text, "bold");
    EXPECT_TRUE(held->other_formats);
    verb = enter_text(input, source, "ok", "ctrl+v", {});
    ASSERT_TRUE(verb);
    EXPECT_EQ(*verb, "typed");
    EXPECT_EQ(xclip_out(name, "text/html"), (std::pair<int, std::string>{0, "<b>bold</b>"}));
  }
  xclip_holds(name, "<b>bold</b>", "text/html");
  verb = enter_text(input, source, "ok", "ctrl+v", {});
  ASSERT_TRUE(verb);
  EXPECT_EQ(*verb, "typed");
  EXPECT_EQ(xclip_out(name, "text/html"), (std::pair<int, std::string>{0, "<b>bold</b>"}));

  // One character is always typed.
  verb = enter_text(input, source, "z", "ctrl+v", {});
  ASSERT_TRUE(verb);
  EXPECT_EQ(*verb, "typed");
}


// A program that reads the clipboard some time after its ctrl+v, as a busy one does.
class LatePaster final : public platform::InputSimulator {
 public:
  LatePaster(std::string display, std::shared_ptr<std::future<std::string>> pasted)
      : display_(std::move(display)), pasted_(std::move(pasted)) {}
  Result<void> move_pointer(std::int32_t, std::int32_t) override { return ok(); }
  Result<void> set_button(platform::PointerButton, bool) override { return ok(); }
  Result<void> set_key(const platform::Key& key, bool down) override {
    if (down && key.character == U'v')
      *pasted_ = std::async(std::launch::async, [display = display_] {
        std::this_thread::sleep_for(700ms);
        return xclip_out(display).second;
      });
    return ok();
  }
  Result<void> wheel(bool, int) override { return ok(); }
  Result<void> enter_char(char32_t) override { return ok(); }

 private:
  std::string display_;
  std::shared_ptr<std::future<std::string>> pasted_;
};

TEST(ClipboardX11, APasteWaitsForAProgramThatReadsTheClipboardLate) {
  START_XVFB(x);
  NEED_XCLIP();
  const std::string name = x.name();
  auto clipboard = open_clipboard(name);
  ASSERT_TRUE(clipboard);
  const ClipboardSource source = [clipboard]() -> Result<std::shared_ptr<platform::Clipboard>> { return clipboard; };
  auto pasted = std::make_shared<std::future<std::string>>();
  const platform::InputFactory input = [name, pasted]() -> Result<std::unique_ptr<platform::InputSimulator>> {
    return std::unique_ptr<platform::InputSimulator>(std::make_unique<LatePaster>(name, pasted));
  };
  xclip_holds(name, "before");
  // The executor's real settle wait.
  const SettleWait wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto verb = enter_text(input, source, "pasted text", "ctrl+v", wait);
  ASSERT_TRUE(verb) << verb.error().message;
  EXPECT_EQ(*verb, "pasted");
  ASSERT_TRUE(pasted->valid());
  EXPECT_EQ(pasted->get(), "pasted text");
  EXPECT_EQ(xclip_out(name), (std::pair<int, std::string>{0, "before"}));
}

}  // namespace
}  // namespace qv::computer_use
