// The frame lock's scheme test and what closing each window does.
#include <gtest/gtest.h>

#include "app/shell/desktop/navigation.h"
#include "tests/shell_desktop/desktop_fixture.h"

namespace qv::shell::desktop {
namespace {

using testing::DesktopFixture;

TEST(FrameLock, SchemeAndHostMustMatchExactly) {
  // Two forms belong: the custom scheme with host localhost, and http or https with the scheme's
  // name as a label before localhost. Case is ignored, and the host ends at a slash, question
  // mark, hash or the end of the text. A partition is exactly 24 hex digits, so 23, 25 or a letter
  // g among them is refused. A port or a user part before an at sign also makes the host differ.
  const std::pair<const char*, bool> cases[] = {
      {"quonmcpapp://localhost/app/index.html", true},
      {"QUONMCPAPP://LOCALHOST/x", true},
      {"http://quonmcpapp.localhost/app", true},
      {"https://QuonMcpApp.localhost?x=1", true},
      {"http://quonmcpapp.localhost", true},
      {"http://quonmcpapp.localhost#frag", true},
      // A frame's own partition before "localhost".
      {"quonmcpapp://0123456789abcdef01234567.localhost/f", true},
      {"https://quonmcpapp.0123456789ABCDEF01234567.localhost/f", true},
      {"quonmcpapp://0123456789abcdef0123456.localhost/f", false},
      {"http://quonmcpapp.0123456789abcdef012345678.localhost/f", false},
      {"http://0123456789abcdef01234567.localhost/f", false},
      {"quonmcpapp://0123456789abcdef0123456g.localhost/f", false},
      // Hosts that only begin like the scheme's own.
      {"http://quonmcpapp.evil.example/", false},
      {"https://quonmcpapp.localhost.evil.example/", false},
      {"http://quonmcpapp.localhost@evil.example/", false},
      {"http://quonmcpapp.localhost:8080/", false},
      {"quonmcpapp://evil.example/", false},
      {"quonmcpapp:localhost", false},
      {"quonmcpapp://", false},
      {"about:blank", false},
      {"https://example.com/", false},
      {"", false},
      {"://quonmcpapp.localhost", false},
      {"ftp://quonmcpapp.localhost/", false},
  };
  for (auto [uri, belongs] : cases) EXPECT_EQ(is_mcp_app_uri(uri), belongs) << uri;
}

TEST(FrameLock, LocksAtTheFirstNavigationIntoTheScheme) {
  FrameLock frame;
  // Until the lock closes, any address may load, so a frame can pass through other pages before
  // its app.
  EXPECT_EQ(frame.filter("https://example.com/"), NavigationVerdict::proceed);
  EXPECT_FALSE(frame.locked());
  EXPECT_EQ(frame.filter("http://quonmcpapp.localhost/app"), NavigationVerdict::proceed);
  EXPECT_TRUE(frame.locked());
  // The lock accepts either form of the scheme, not just the one that closed it.
  EXPECT_EQ(frame.filter("quonmcpapp://localhost/next"), NavigationVerdict::proceed);
  EXPECT_EQ(frame.filter("about:blank"), NavigationVerdict::cancel);
  EXPECT_EQ(frame.filter("http://quonmcpapp.evil.example/"), NavigationVerdict::cancel);
  // A cancelled navigation does not open the lock again.
  EXPECT_TRUE(frame.locked());
  // The state belongs to one FrameLock: the same blank page refused above may load in a new one.
  FrameLock fresh;
  EXPECT_EQ(fresh.filter("about:blank"), NavigationVerdict::proceed);
}

TEST(WindowClose, SecondaryWindowsHideToRest) {
  DesktopFixture f;
  auto& d = *f.desktop;
  for (auto label : {"settings", "transcript", "workspace", "secure-login"}) {
    f.windows->show(label);
    // Preventing the close keeps the window, so it can be shown again later.
    EXPECT_EQ(on_window_close_requested(d, label), CloseVerdict::prevent) << label;
    EXPECT_FALSE(f.windows->get(label)->visible) << label;
  }
  EXPECT_TRUE(f.windows->get("settings")->flags.at(std::string(kFlagWebviewRest)));
  EXPECT_TRUE(f.windows->get("workspace")->flags.at(std::string(kFlagWebviewRest)));
  // Compares the whole list: of the four closes only the workspace's is announced, with false as
  // its payload.
  EXPECT_EQ(f.events(), (std::vector<std::pair<std::string, Json>>{{"workspace-visible", Json(false)}}));
  EXPECT_EQ(on_window_close_requested(d, "island"), CloseVerdict::allow);
}

}  // namespace
}  // namespace qv::shell::desktop
