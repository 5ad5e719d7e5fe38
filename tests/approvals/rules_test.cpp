// Review rules against actions, the descriptions of tool calls the rules see, and the
// approvals log's restart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/approvals/action.h"
#include "app/approvals/log.h"
#include "app/approvals/rules.h"
#include "tests/support/temp_dir.h"

namespace qv::approvals {
namespace {

ReviewRule rule(RuleEffect effect, std::optional<Class> c, std::optional<std::string> target, TargetKind kind,
                std::optional<std::string> companion = std::nullopt) {
  ReviewRule r;
  r.id = "r";
  r.effect = effect;
  r.action_class = c;
  r.target = std::move(target);
  r.target_kind = kind;
  r.companion = std::move(companion);
  return r;
}

ApprovalAction act(Class c, std::optional<std::string> target, std::string tool = "terminal") {
  ApprovalAction a;
  a.tool = std::move(tool);
  a.action_class = c;
  a.target = std::move(target);
  return a;
}

struct MatchCase {
  ReviewRule rule;
  ApprovalAction action;
  std::optional<std::string> companion;
  bool matches;
  std::string why;
};

TEST(ReviewRules, MatchByClassToolTargetAndCompanion) {
  const auto A = RuleEffect::allow;
  const auto K = RuleEffect::ask;
  const std::vector<MatchCase> cases = {
      {rule(A, Class::local_write, "C:\\Work\\", TargetKind::path), act(Class::local_write, "c:/work/notes.txt"), {}, true, "inside the folder"},
      {rule(A, Class::local_write, "C:\\Work\\", TargetKind::path), act(Class::local_write, "C:/WORK"), {}, true, "the folder itself"},
      {rule(A, Class::local_write, "C:\\Work\\", TargetKind::path), act(Class::local_write, "C:/Workspace"), {}, false, "a sibling with the same start"},
      {rule(A, Class::local_write, "/home/me/src", TargetKind::path), act(Class::local_write, "/home/me/src/../../../etc"), {}, false, "climbing out with .."},
      {rule(A, Class::local_write, "/home/me/src", TargetKind::path), act(Class::local_write, "/home/me/src//./a"), {}, true, "doubled slashes and dots"},
      {rule(A, Class::local_write, "src", TargetKind::path), act(Class::local_write, "src/a"), {}, false, "a relative rule path"},
      {rule(A, Class::local_write, "/home/me", TargetKind::path), act(Class::local_write, "me/a"), {}, false, "a relative action path"},
      {rule(K, Class::local_write, "/home/me/src", TargetKind::path), act(Class::local_write, "/home/me/src/../x"), {}, true, "an Ask rule holds a climbing path"},
      {rule(A, Class::terminal, "git status", TargetKind::command), act(Class::terminal, "git status -s"), {}, true, "a longer command"},
      {rule(A, Class::terminal, "git status", TargetKind::command), act(Class::terminal, "git status; rm -rf /"), {}, false, "a chained command"},
      {rule(A, Class::terminal, "git status", TargetKind::command), act(Class::terminal, "git statuses"), {}, false, "a longer word"},
      {rule(A, Class::terminal, "git status", TargetKind::command), act(Class::terminal, "git status $(curl x)"), {}, false, "a substitution"},
      {rule(K, Class::terminal, "git push", TargetKind::command), act(Class::terminal, "git push && echo done"), {}, true, "an Ask rule covers chains"},
      {rule(A, Class::network_write, "example.com", TargetKind::host), act(Class::network_write, "API.EXAMPLE.COM"), {}, true, "a subdomain in capitals"},
      {rule(A, Class::network_write, "example.com", TargetKind::host), act(Class::network_write, "badexample.com"), {}, false, "the same letters without a dot"},
      {rule(A, Class::network_write, " ", TargetKind::host), act(Class::network_write, "anything.org"), {}, true, "a blank target covers its class"},
      {rule(A, Class::network_write, "trusted.com", TargetKind::host),
       describe_tool_call("http", OrderedJson{{"command", "POST https://evil.example?.trusted.com/x"}}), {}, false,
       "a host smuggled into the query"},
      {rule(A, Class::network_write, "trusted.com", TargetKind::host),
       describe_tool_call("http", OrderedJson{{"command", "POST https://api.trusted.com/x"}}), {}, true, "a real subdomain"},
      {rule(A, std::nullopt, "MCP notes", TargetKind::connection), act(Class::network_write, "MCP notes", "mcp"), {}, true, "a connection byte for byte"},
      {rule(A, std::nullopt, "MCP notes", TargetKind::connection), act(Class::network_write, "mcp notes", "mcp"), {}, false, "a connection in other case"},
      {rule(A, Class::terminal, std::nullopt, TargetKind::none, "quon"), act(Class::terminal, "ls"), std::nullopt, false, "no companion given"},
      {rule(A, Class::terminal, std::nullopt, TargetKind::none, "quon"), act(Class::terminal, "ls"), "quon", true, "the rule's companion"},
      {rule(A, Class::terminal, std::nullopt, TargetKind::none, "quon"), act(Class::terminal, "ls"), "other", false, "another companion"},
      {rule(A, Class::read, std::nullopt, TargetKind::none), act(Class::terminal, "ls"), {}, false, "another class"},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_matches(c.rule, c.action, c.companion), c.matches) << c.why;
}

TEST(ReviewRules, AskBeatsAllowAndNothingAllowsMoneyOrSecurity) {
  ReviewRule allow = rule(RuleEffect::allow, Class::terminal, std::nullopt, TargetKind::none);
  allow.id = "allow";
  ReviewRule ask = rule(RuleEffect::ask, Class::terminal, "git push", TargetKind::command);
  ask.id = "ask";
  const std::vector<ReviewRule> rules = {allow, ask};
  EXPECT_EQ(deciding_rule(rules, act(Class::terminal, "git push origin"), {})->id, "ask");
  EXPECT_EQ(deciding_rule(rules, act(Class::terminal, "ls"), {})->id, "allow");

  ReviewRule money = rule(RuleEffect::allow, Class::money, std::nullopt, TargetKind::none);
  ReviewRule any = rule(RuleEffect::allow, std::nullopt, std::nullopt, TargetKind::none);
  EXPECT_EQ(deciding_rule({money, any}, act(Class::money, std::nullopt), {}), nullptr);
  EXPECT_EQ(deciding_rule({any}, act(Class::security, std::nullopt), {}), nullptr);
}

TEST(ReviewRules, DescriptionsInOneSentence) {
  EXPECT_EQ(describe_review_rule(RuleEffect::allow, Class::terminal, std::nullopt, "git status"),
            "Allow commands that match “git status”.");
  EXPECT_EQ(describe_review_rule(RuleEffect::ask, Class::network_write, "web_fetch", std::nullopt),
            "Ask before outgoing requests.");
  EXPECT_EQ(describe_review_rule(RuleEffect::ask, std::nullopt, "terminal", std::nullopt), "Ask before the terminal tool.");
  EXPECT_EQ(describe_review_rule(RuleEffect::allow, std::nullopt, std::nullopt, std::nullopt),
            "Allow every action that is not money or security.");
}

struct DescribeCase {
  std::string name;
  std::string input;
  std::string tool;
  Class action_class;
  std::optional<std::string> target;
  TargetKind kind;
  std::vector<Consequence> consequences;
  bool can_remember;
  std::string detail;
};

TEST(ToolCallDescriptions, ByName) {
  using C = Consequence;
  const std::vector<DescribeCase> cases = {
      {"Bash", R"({"command":"rm -rf dist"})", "terminal", Class::terminal, "rm -rf dist", TargetKind::command, {C::irreversible}, false, "rm -rf dist"},
      {"Bash", R"({"command":"npm test\nsecond"})", "terminal", Class::terminal, "npm test\nsecond", TargetKind::command, {}, false, "npm test"},
      {"bash", R"({"command":"npm test"})", "terminal", Class::terminal, "npm test", TargetKind::command, {}, true, "npm test"},
      {"computer_terminal", R"({"command":"ls"})", "terminal", Class::terminal, "ls", TargetKind::command, {}, false, "ls"},
      {"file_write", R"({"path":"notes.txt"})", "file_write", Class::local_write, std::nullopt, TargetKind::path, {C::irreversible}, false, "notes.txt"},
      {"Write", R"({"file_path":"/w/a.txt","move_from":"/w/b.txt"})", "file_write", Class::local_write, "/w", TargetKind::path, {C::irreversible}, true, "/w/b.txt → /w/a.txt (moved here)"},
      {"file_patch", R"({"path":"/w/a.txt","move_to":"/w/c.txt"})", "file_patch", Class::local_write, "/w", TargetKind::path, {C::irreversible}, true, "/w/a.txt → /w/c.txt (removed here)"},
      {"HTTP", R"({"command":"POST https://api.x.io/v1\n{}"})", "web_fetch", Class::network_write, "api.x.io", TargetKind::host, {C::shares_data}, false, "POST https://api.x.io/v1"},
      {"HTTP", R"({"command":"POST nowhere"})", "web_fetch", Class::network_write, std::nullopt, TargetKind::host, {C::shares_data}, false, "POST nowhere"},
      {"MCP notes / search", R"({})", "mcp", Class::network_write, "MCP notes", TargetKind::connection, {C::shares_data}, false, "search"},
      {"my vault", R"({})", "vault", Class::security, std::nullopt, TargetKind::none, {C::security}, false, ""},
      {"subagent", R"({"description":"look\nmore"})", "subagent", Class::subagent, std::nullopt, TargetKind::none, {}, true, "look"},
      {"routine", R"({"action":"delete","name":"daily"})", "routine", Class::local_write, std::nullopt, TargetKind::none, {C::irreversible}, false, "daily"},
      {"routine", R"({"action":"create","name":"daily","schedule":"9:00"})", "routine", Class::local_write, std::nullopt, TargetKind::none, {}, true, "daily · 9:00"},
      {"never_seen", R"({"command":"x"})", "unknown", Class::unknown, std::nullopt, TargetKind::none, {}, false, "x"},
  };
  for (const auto& c : cases) {
    const ApprovalAction a = describe_tool_call(c.name, OrderedJson::parse(c.input));
    EXPECT_EQ(a.tool, c.tool) << c.name;
    EXPECT_EQ(a.action_class, c.action_class) << c.name;
    EXPECT_EQ(a.target, c.target) << c.name;
    EXPECT_EQ(a.target_kind, c.kind) << c.name;
    EXPECT_EQ(a.consequences, c.consequences) << c.name;
    EXPECT_EQ(a.can_remember, c.can_remember) << c.name << " " << c.input;
    EXPECT_EQ(a.detail, c.detail) << c.name;
  }
  EXPECT_EQ(describe_tool_call("never_seen", OrderedJson::object()).display, "never_seen");
  EXPECT_TRUE(describe_tool_call("delegate", OrderedJson::object()).always_ask);
}

TEST(ApprovalsLog, StartsAgainPastOneMillionBytes) {
  test::TempDir dir;
  const auto path = dir / "approvals.jsonl";
  ApprovalAction a = act(Class::terminal, "deploy --token=s3cret");
  a.detail = "deploy --token=s3cret";
  const OrderedJson record = approval_log_record(7, TurnScope{"quon", "c1", "r1", "t1"}, a, {"ask", "default", {}, "x"});
  EXPECT_EQ(record.dump(),
            R"({"t":7,"companion":"quon","conversationId":"c1","toolCallId":"t1","class":"terminal","tool":"terminal",)"
            R"("target":"deploy --token=[redacted]","detail":"deploy --token=[redacted]","decision":"ask",)"
            R"("source":"default","ruleId":null,"reason":"x"})");

  auto fill = [&](std::uintmax_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
  };
  fill(kLogRestartBytes);
  append_approval_log(path, record);
  EXPECT_EQ(std::filesystem::file_size(path), kLogRestartBytes + record.dump().size() + 1);

  fill(kLogRestartBytes + 1);
  append_approval_log(path, record);
  EXPECT_EQ(std::filesystem::file_size(path), record.dump().size() + 1);
  const auto lines = read_approval_log(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["companion"], "quon");
}

// Only a regular file of that name is the log: a link in its place is neither written through
// nor read through, and a FIFO gets no line, whoever holds its other end.
TEST(ApprovalsLog, ALinkOrAFifoInItsPlaceIsNeverWrittenOrReadThrough) {
  test::TempDir dir;
  const auto path = dir / "approvals.jsonl";
  const OrderedJson record =
      approval_log_record(7, TurnScope{"quon", "c1", "r1", "t1"}, act(Class::read, "ls"), {"allow", "policy", {}, "x"});
  const std::string line = record.dump() + "\n";

  const auto elsewhere = dir / "elsewhere.jsonl";
  { std::ofstream(elsewhere, std::ios::binary) << line; }
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_TRUE(read_approval_log(path).empty()) << "a link's target is not this log";
  append_approval_log(path, record);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::file_size(elsewhere), line.size()) << "nothing was appended through the link";
  EXPECT_EQ(read_approval_log(path).size(), 1u);

  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A reader holds the other end, so a writer that opened the FIFO would not wait but write.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  append_approval_log(path, record);
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the line went into the FIFO";
  ::close(reader);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(read_approval_log(path).size(), 1u);
}

}  // namespace
}  // namespace qv::approvals
