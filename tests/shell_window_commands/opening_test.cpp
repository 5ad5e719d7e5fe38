// Windows, documents, links, calls and the code editor: what each starts (through fake
// xdg-open and code programs on PATH) and what it emits.
#include "tests/shell_window_commands/fixture.h"

namespace qv::shell::window_commands::testing {
namespace {

// Adds nothing to Commands; it gives these tests their own suite name.
class Opening : public Commands {};

TEST_F(Opening, LinksOpenOnlyForHttpAndHttps) {
  // Refused links still answer ok with null, so the page can't tell. The scheme is matched in
  // lower case, which is why "HTTPS:" is turned down, and "-x" could otherwise be read by xdg-open
  // as an option.
  for (std::string url : {"HTTPS://example.com", "mailto:me@example.com", "file:///etc/passwd", "ftp://x", "-x"}) {
    ipc::Answer a = call("island", "open_url", {{"url", url}});
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->is_null());
  }
  // The link must reach the program as one unchanged argument. Through a shell, the space would
  // split it and $(x) would be run.
  ASSERT_TRUE(call("transcript", "open_url", {{"url", "https://example.com/a b;$(x)"}}).ok());
  ASSERT_TRUE(call("island", "open_url", {{"url", "http://example.com"}}).ok());
  // The started programs append their lines on their own, in no fixed order, so the test waits for
  // both and sorts before comparing.
  auto lines = wait_lines(launches, 2);
  ASSERT_EQ(lines.size(), 2u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "xdg-open|http://example.com");
  EXPECT_EQ(lines[1], "xdg-open|https://example.com/a b;$(x)");
}

TEST_F(Opening, CodeOpensOnlyAnExistingAbsoluteFolder) {
  fs::create_directories(root / "project");
  ASSERT_TRUE(write_file_atomic(root / "file.txt", "x").ok());
  // A relative path, a plain file and a missing folder each answer false and start nothing; the
  // two lines counted below belong to the later calls.
  for (Json args : {Json{{"path", "relative/dir"}}, Json{{"path", (root / "file.txt").string()}},
                    Json{{"path", (root / "missing").string()}}}) {
    ipc::Answer a = call("island", "open_in_vscode", args);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, false) << args.dump();
  }
  EXPECT_EQ(*call("settings", "open_in_vscode", {{"path", (root / "project").string()}}), true);
  // An empty path is not an error: the editor starts with no folder, hence the bare "code|" line.
  EXPECT_EQ(*call("settings", "open_in_vscode", {{"path", ""}}), true);
  auto lines = wait_lines(launches, 2);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "code|");
  EXPECT_EQ(lines[1], "code|" + (root / "project").string());
}

TEST_F(Opening, WithoutCodeTheFolderOpensInTheFileManager) {
  // With the fake editor gone from the bin folder, the fallback is taken.
  fs::remove(bin / "code");
  fs::create_directories(root / "project");
  // The answer tells whether the editor started, so it is false even though the file manager opens
  // the folder.
  EXPECT_EQ(*call("workspace", "open_in_vscode", {{"path", (root / "project").string()}}), false);
  // Without a path there is no folder to fall back to, so nothing starts and one line is expected
  // in total.
  EXPECT_EQ(*call("workspace", "open_in_vscode"), false);
  auto lines = wait_lines(launches, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "xdg-open|" + (root / "project").string());
}

TEST_F(Opening, RequestCallEmitsOnlyForValidIds) {
  // A companion id may have 120 characters but not 121, and a dot is refused in it. A conversation
  // id also takes ":", "/" and "~", but no space. Leaving the conversation id out is fine, while
  // an empty one blocks the call.
  struct Case {
    Json args;
    bool emits;
  } cases[] = {
      {{{"companionId", "quon_1-a"}}, true},
      {{{"companionId", "quon"}, {"conversationId", "c:1/x~"}}, true},
      {{{"companionId", std::string(121, 'a')}}, false},
      {{{"companionId", std::string(120, 'a')}}, true},
      {{{"companionId", "quon.x"}}, false},
      {{{"companionId", ""}}, false},
      {{{"companionId", "quon"}, {"conversationId", "has space"}}, false},
      {{{"companionId", "quon"}, {"conversationId", ""}}, false},
  };
  for (const auto& c : cases) {
    {
      // Earlier events are cleared so that each case counts its own. The list is guarded by the
      // sink's mutex, so it is held here.
      std::lock_guard lock(sink.mu);
      sink.events.clear();
    }
    ipc::Answer a = call("secure-login", "request_call", c.args);
    // A bad id gives the same ok and null as a good one; the event is the sole difference.
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(a->is_null());
    auto ev = events();
    ASSERT_EQ(ev.size(), c.emits ? 1u : 0u) << c.args.dump();
    if (c.emits) {
      // The event carries both keys each time, with null standing for a conversation id that was
      // left out.
      Json expected = {{"companionId", c.args["companionId"]},
                       {"conversationId", c.args.contains("conversationId") ? c.args["conversationId"] : Json(nullptr)}};
      EXPECT_EQ(ev[0], "island:call-requested " + expected.dump());
    }
  }
}

TEST_F(Opening, SettingsWindowAndItsSections) {
  ASSERT_TRUE(call("island", "open_settings_window", {{"section", "council"}}).ok());
  EXPECT_TRUE(windows->get("settings")->visible);
  EXPECT_EQ(events(), std::vector<std::string>{"settings:settings-section-requested \"council\""});
  {
    std::lock_guard lock(sink.mu);
    sink.events.clear();
  }
  // Wrong case, a name without an event and a trailing space: the window call still succeeds, but
  // no section is requested. Names are matched exactly, without trimming.
  for (std::string section : {"Council", "general", "mcp "})
    ASSERT_TRUE(call("island", "open_settings_window", {{"section", section}}).ok());
  ASSERT_TRUE(call("island", "open_settings_window").ok());
  for (const auto& e : events()) EXPECT_FALSE(e.find("settings-section-requested") != std::string::npos) << e;
}

TEST_F(Opening, WorkspaceWindowComesUpWithItsEvents) {
  ASSERT_TRUE(call("transcript", "open_workspace_window").ok());
  auto w = windows->get("workspace");
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  auto ev = events();
  // Showing the window may send other events as well, so these two are searched for and their
  // order is left open.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "workspace-visible true"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "island:workspace-opened null"), ev.end());
}

TEST_F(Opening, DocumentsAndTheMicrophonePage) {
  EXPECT_EQ(call("island", "about_open", {{"name", "license"}}).error().message,
            "Only Settings can open these documents.");
  // Document names are case-sensitive, even for a window that may open them.
  EXPECT_EQ(call("settings", "about_open", {{"name", "License"}}).error().message, "Unknown document.");
  // The test binary's folder holds no LICENSE.txt: the web pages open.
  ASSERT_TRUE(call("settings", "about_open", {{"name", "license"}}).ok());
  // The workspace is served here too, for the privacy page.
  ASSERT_TRUE(call("workspace", "about_open", {{"name", "privacy"}}).ok());
  auto lines = wait_lines(launches, 2);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "xdg-open|https://quonvelli.drevamon.com/LICENSE.txt");
  EXPECT_EQ(lines[1], "xdg-open|https://quonvelli.drevamon.com/app-privacy");

  EXPECT_EQ(call("secure-login", "microphone_open_system_settings").error().message,
            "Only Quonvelli windows can manage the microphone.");
  // Put in place after the documents were opened. It writes to the same log, so its start becomes
  // the third line after the two above.
  write_script(bin / "pavucontrol", "printf 'pavucontrol|%s\\n' \"$*\" >> '" + launches.string() + "'\n");
  ASSERT_TRUE(call("transcript", "microphone_open_system_settings").ok());
  EXPECT_EQ(wait_lines(launches, 3).size(), 3u);
}

}  // namespace
}  // namespace qv::shell::window_commands::testing

namespace qv::shell::window_commands::testing {
namespace {

TEST_F(Opening, ALocalDocumentBesideTheProgramOpensAsAFile) {
  auto folder = program_folder();
  ASSERT_TRUE(folder.has_value());
  // Placed in the folder that program_folder() returns, the file makes about_open choose the local
  // copy over the web page.
  const fs::path notices = fs::path(*folder) / "THIRD-PARTY-NOTICES.md";
  ASSERT_TRUE(write_file_atomic(notices, "notices").ok());
  ipc::Answer a = call("settings", "about_open", {{"name", "notices"}});
  // Removed before the answer is checked, so that a failing assertion can't leave it beside the
  // test program and change later runs. The log needs just the path, not the file.
  fs::remove(notices);
  ASSERT_TRUE(a.ok());
  auto lines = wait_lines(launches, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "xdg-open|" + notices.string());
}

}  // namespace
}  // namespace qv::shell::window_commands::testing
