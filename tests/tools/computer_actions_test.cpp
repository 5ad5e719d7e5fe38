#include <gtest/gtest.h>

#include "app/approvals/pending.h"
#include "app/bots/addresses.h"
#include "app/tools/computer_actions.h"

namespace qv::tools {
namespace {

using approvals::ActionClass;

OrderedJson args(const char* json) { return OrderedJson::parse(json); }

TEST(ComputerActionSummary, SaysWhatEachDesktopActionWillDo) {
  struct Case {
    const char* action;
    const char* arguments;
    const char* summary;
  } cases[] = {
      {"", "{}", "Use your computer"},
      {"key", "{}", "Press keys on your computer"},
      {"key", R"({"keys":"ctrl+s","repeat":1})", "Press ctrl+s on your computer"},
      {"key", R"({"keys":"tab","repeat":3})", "Press tab on your computer, 3 times"},
      {"key", R"({"keys":"tab","repeat":2.5})", "Press tab on your computer"},
      {"type", R"({"text":""})", "Type on your computer"},
      {"type", R"({"text":"hello","ref":"e12"})", "Type into element e12:\nhello"},
      {"type", R"({"text":"hello","ref":"search box"})", "Type on your computer:\nhello"},
      {"drag", R"({"ref":4,"to":[30,40]})", "Drag from element e4 to at 30, 40"},
      {"drag", R"({"ref":4})", "Drag on the screen"},
      {"wait", "{}", "Wait"},
      {"click", R"({"ref":"e7","coordinate":[1,2]})", "Click element e7"},
      {"click", R"({"coordinate":[10,20]})", "Click at 10, 20"},
      {"click", R"({"coordinate":[10.5,20]})", "Click"},
      {"click", R"({"coordinate":[10]})", "Click"},
      {"hover", R"({"coordinate":[0,0]})", "Point at 0, 0"},
      {"focus", "{}", "Focus"},
      {"scroll", R"({"coordinate":[5,6]})", "Scroll down at 5, 6"},
      {"scroll", R"({"direction":"up"})", "Scroll up"},
      {"select", R"({"value":"Blue","ref":"e3"})", "Pick \"Blue\" in element e3"},
      {"select", R"({"value":"Blue"})", "Pick \"Blue\" in a list"},
      {"capture", "{}", "Take a screenshot"},
      {"screenshot", "{}", "Take a screenshot"},
      {"set_value", R"({"value":"42","text":"no","ref":"e1"})", "Set element e1 to:\n42"},
      {"set_value", R"({"value":"","text":"fallback"})", "Set a field to:\nfallback"},
      {"focus_app", R"({"app":"Firefox"})", "Bring Firefox to the front"},
      {"right_click", R"({"ref":"e2"})", "Right-click element e2"},
      {"double_click", R"({"coordinate":[1,1]})", "Double-click at 1, 1"},
      {"middle_click", "{}", "Middle-click"},
      {"triple_click", "{}", "Triple-click"},
      {"zoom", "{}", "Use the computer: zoom"},
      {"batch", "{}", "Use the computer: batch"},
      {"click", "[1,2]", "Click"},  // arguments that are no object read as absent
  };
  for (const auto& c : cases) EXPECT_EQ(computer_action_summary(c.action, args(c.arguments)), c.summary) << c.action << " " << c.arguments;

  std::string long_text(700, 'x');
  EXPECT_EQ(computer_action_summary("type", OrderedJson{{"text", long_text}}),
            "Type on your computer:\n" + std::string(600, 'x') + "…");
}

TEST(ComputerUseApproval, ObservingActionsAndThePendingBlock) {
  for (const char* observing : {"zoom", "wait", "capture", "screenshot", "list_apps", "list_windows"})
    EXPECT_FALSE(computer_action_acts(observing)) << observing;
  for (const char* acting : {"", "batch", "click", "type", "Zoom"}) EXPECT_TRUE(computer_action_acts(acting)) << acting;

  approvals::Pending pending;
  EXPECT_FALSE(pending_approval_block("click", pending));
  ASSERT_TRUE(pending.insert("hook-1", [](approvals::PendingAnswer) {}));
  EXPECT_FALSE(pending_approval_block("capture", pending));
  auto blocked = pending_approval_block("click", pending);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(OrderedJson::parse(*blocked)["error"],
            "An approval is waiting for the person. Nothing was clicked or typed: input on this computer pauses until "
            "they answer it. Do not try to answer it yourself.");
}

TEST(ComputerUseApproval, ABatchListsItsStepsWithinTwelveHundredCharacters) {
  auto request = computer_use_approval_request(
      "batch", args(R"({"steps":[{"action":"click","coordinate":[1,2]},{"action":"type","text":"hi"},{}]})"));
  EXPECT_EQ(request, (ApprovalRequest{"computer_use", "Use your computer",
                                      "Do 3 steps on your computer:\n1. Click at 1, 2\n2. Type on your computer:\nhi\n"
                                      "3. Use your computer",
                                      {}, std::nullopt, 0, ActionClass::kComputer}));
  OrderedJson many = OrderedJson{{"steps", OrderedJson::array()}};
  for (int i = 0; i < 400; ++i) many["steps"].push_back({{"action", "wait"}});
  auto cut = computer_use_approval_request("batch", many);
  EXPECT_TRUE(cut.detail.starts_with("Do 400 steps on your computer:\n1. Wait\n2. Wait"));
  EXPECT_TRUE(cut.detail.ends_with("…"));
  EXPECT_EQ(cut.detail.size(), 1200u + std::string("…").size());
  EXPECT_EQ(computer_use_approval_request("batch", args(R"({"steps":"no"})")).detail, "Do 0 steps on your computer:\n");
  EXPECT_EQ(computer_use_approval_request("click", args(R"({"ref":"e9"})")).detail, "Click element e9");
}

TEST(BotComputerApproval, TypedInputAlwaysAsksOtherActionsOnlyInsideATurn) {
  for (const char* quiet : {R"({})", R"({"action":"wait"})", R"({"action":"capture"})", R"({"action":"list_apps"})",
                            R"({"action":"list_windows"})"})
    EXPECT_FALSE(bot_computer_approval_request(args(quiet), true)) << quiet;

  auto typed = bot_computer_approval_request(args(R"({"action":"type","text":"mysql --PASSWORD=x"})"), false);
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, (ApprovalRequest{"computer_vm", "Bot terminal", "Type on the bot's computer:\nmysql --PASSWORD=x",
                                     {approvals::kMarkSecretFlag}, "mysql --PASSWORD=x", 2, ActionClass::kTerminal}));
  auto key = bot_computer_approval_request(args(R"({"action":"key","keys":"ctrl+c"})"), false);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (ApprovalRequest{"computer_vm", "Bot terminal", "Press ctrl+c on the bot's computer", {}, "ctrl+c", 2,
                                   ActionClass::kTerminal}));

  EXPECT_FALSE(bot_computer_approval_request(args(R"({"action":"click","coordinate":[3,4]})"), false));
  auto click = bot_computer_approval_request(args(R"({"action":"click","coordinate":[3,4]})"), true);
  ASSERT_TRUE(click);
  EXPECT_EQ(*click, (ApprovalRequest{"computer_vm", "Bot computer", "Bot computer: click at 3, 4", {}, std::nullopt, 0,
                                     ActionClass::kComputer}));
  EXPECT_EQ(bot_computer_approval_request(args(R"({"action":"scroll"})"), true)->detail, "Bot computer: scroll");
}

TEST(BotBrowserApproval, DetailsByOperation) {
  struct Case {
    const char* arguments;
    std::optional<std::string> detail;  // none: no request
  } cases[] = {
      {R"({"operation":" act ","target":" #email ","value":" a@b.c "})", "Fill #email with:\na@b.c"},
      {R"({"operation":"act","target":"scroll_down","value":""})", std::nullopt},
      {R"({"operation":"act","target":"scroll_up"})", std::nullopt},
      {R"({"operation":"act","target":"Sign in"})", "Click Sign in"},
      {R"({"operation":"fill","selector":"#q"})", "Type into #q:\n"},
      {R"({"operation":"click","selector":"button.go"})", "Click button.go"},
      {R"({"operation":"input"})", "Send input to the page"},
      {R"({"operation":"input","event":{"type":"input_text","text":"hi"}})", "Type into the page:\nhi"},
      {R"({"operation":"input","event":{"type":"input_mouse","eventType":"mousePressed","x":10.4,"y":20}})",
       "Click the page at 10, 20"},
      {R"({"operation":"input","event":{"type":"input_mouse","eventType":"mousePressed"}})", "Click the page"},
      {R"({"operation":"input","event":{"type":"input_mouse","eventType":"mouseMoved","x":1,"y":1}})", std::nullopt},
      {R"({"operation":"input","event":{"type":"input_keyboard","eventType":"keyDown","key":"Enter"}})",
       "Press Enter on the page"},
      {R"({"operation":"input","event":{"type":"input_keyboard","eventType":"keyDown","text":"x"}})",
       "Type into the page:\nx"},
      {R"({"operation":"input","event":{"type":"input_keyboard","eventType":"keyUp","key":"a"}})", std::nullopt},
      {R"({"operation":"input","event":{"type":"other"}})", "Send input to the page"},
      {R"({"operation":"decide","goal":"  buy milk "})", std::nullopt},
      {R"({"operation":"decide","goal":"  buy milk ","execute":true})",
       "Take the next step the decision model picks, toward:\nbuy milk"},
      {R"({"operation":"evaluate","expression":"document.title"})", "Run JavaScript on the page:\ndocument.title"},
      {R"({"operation":"view"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = bot_browser_approval_request(args(c.arguments));
    ASSERT_EQ(r.has_value(), c.detail.has_value()) << c.arguments;
    if (!r) continue;
    EXPECT_EQ(*r, (ApprovalRequest{"computer_browser", "Bot browser", *c.detail, {}, std::nullopt, 0,
                                   ActionClass::kComputer}))
        << c.arguments;
  }
}

TEST(BotPhoneApproval, InstallsShellsAndLocalAddressesAsk) {
  EXPECT_EQ(bot_phone_approval_request(args(R"({"action":"install","path":"/tmp/app.apk"})")),
            (ApprovalRequest{"phone_install", "Install an app on the bot's phone", "/tmp/app.apk", {}, "/tmp/app.apk", 1,
                             ActionClass::kComputer}));
  auto shell = bot_phone_approval_request(args(R"({"action":"shell","command":"pm list packages\nexit"})"));
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->title, "Bot phone shell");
  EXPECT_EQ(shell->target, "pm list packages\nexit");

  for (const char* local : {"http://127.0.0.1:8080/x", "https://LOCALHOST./", "http://printer.local/", "http://[::1]/",
                            "http://192.168.1.20/", "http://10.0.0.1", "http://100.64.0.1/", "http://169.254.1.1/"}) {
    std::string json = std::string(R"({"action":"open_url","url":")") + local + "\"}";
    auto r = bot_phone_approval_request(args(json.c_str()));
    ASSERT_TRUE(r) << local;
    EXPECT_EQ(*r, (ApprovalRequest{"phone_open_url", "Open a local address on the bot's phone",
                                   std::string("The bot wants its phone to open ") + local +
                                       ", an address on this computer or your local network.",
                                   {approvals::kMarkLocalAddress}, local, 3, ActionClass::kSecurity}));
  }
  for (const char* quiet : {R"({"action":"open_url","url":"https://example.com/"})",
                            R"({"action":"open_url","url":"https://8.8.8.8/"})",
                            R"({"action":"open_url","url":"file:///etc/passwd"})",
                            R"({"action":"open_url","url":"not a link"})", R"({"action":"tap"})", R"({"action":5})"})
    EXPECT_FALSE(bot_phone_approval_request(args(quiet))) << quiet;
}

// The bot's terminal and its phone's shell ask as every terminal command does: class
// terminal under the tool "terminal", the first line shown, the whole command as the
// target, and irreversible when it destroys; never as a read with the call's JSON.
TEST(BotTerminalApproval, CommandsAskAsTerminalCommands) {
  const std::string long_line(700, 'e');
  struct Case {
    std::string arguments;
    std::string detail;
    std::optional<std::string> target;
    std::vector<std::uint8_t> marks;
  };
  const std::vector<Case> cases = {
      {R"({"command":"rm -rf /home/bot/project"})", "rm -rf /home/bot/project", "rm -rf /home/bot/project",
       {approvals::kMarkIrreversible}},
      {R"({"command":"ls -la\nDROP TABLE users;"})", "ls -la", "ls -la\nDROP TABLE users;", {approvals::kMarkIrreversible}},
      {R"({"command":"git status"})", "git status", "git status", {}},
      {R"({"command":")" + long_line + R"("})", std::string(600, 'e'), long_line, {}},
      {R"({"action":"capture"})", "computer_terminal", "", {}},
  };
  for (const auto& c : cases) {
    const OrderedJson a = OrderedJson::parse(c.arguments);
    EXPECT_EQ(bot_terminal_approval_request(a),
              (ApprovalRequest{"terminal", "Bot terminal", c.detail, c.marks, c.target, approvals::kTargetCommand,
                               ActionClass::kTerminal}))
        << c.arguments;
    OrderedJson shell = a;
    shell["action"] = "shell";
    EXPECT_EQ(bot_phone_approval_request(shell),
              (ApprovalRequest{"terminal", "Bot phone shell", c.detail, c.marks, c.target, approvals::kTargetCommand,
                               ActionClass::kTerminal}))
        << c.arguments;
  }
}

TEST(PhoneAddresses, TellLocalNamesAndPublicAddresses) {
  for (const char* name : {"localhost", "LocalHost.", "a.localhost", "nas.local", "svc.internal.."})
    EXPECT_TRUE(bots::is_local_host_name(name)) << name;
  for (const char* name : {"example.com", "localhost.example.com", "local", "internal.net"})
    EXPECT_FALSE(bots::is_local_host_name(name)) << name;
  for (const char* ip : {"8.8.8.8", "1.1.1.1", "2606:4700::1111", "172.32.0.1", "100.128.0.1"})
    EXPECT_TRUE(bots::is_public_ip(ip)) << ip;
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.0.1", "169.254.0.1", "100.64.0.1",
                         "192.0.2.1", "198.51.100.1", "203.0.113.1", "224.0.0.1", "240.0.0.1", "255.255.255.255",
                         "0.0.0.0", "::1", "::", "fe80::1", "fd00::1", "ff02::1", "2001:db8::1", "::ffff:10.0.0.1",
                         "not an ip"})
    EXPECT_FALSE(bots::is_public_ip(ip)) << ip;
}

}  // namespace
}  // namespace qv::tools
