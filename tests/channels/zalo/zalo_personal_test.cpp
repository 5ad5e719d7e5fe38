// A personal Zalo account through a fake zca: a shell script that records its arguments,
// answers the login check while a marker file exists, names the account, and plays the
// listener's JSON lines from a file. The lines become messages, the replies "msg send" runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/channels/connections.h"
#include "app/channels/lifecycle.h"
#include "app/channels/zalo_personal/zca.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace zalo_personal;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

constexpr std::uint64_t kNow = 1'800'000'000;  // the fixture's clock, in seconds

// The fake zca: each run appends its arguments (split by U+001F) to args.log.
class FakeZca {
 public:
  FakeZca() {
    std::ofstream(script()) << "#!/bin/sh\n"
                               "d='" << dir_.path().string() << "'\n"
                               "for a in \"$@\"; do printf '%s\\037' \"$a\" >> \"$d/args.log\"; done\n"
                               "echo >> \"$d/args.log\"\n"
                               "[ \"$1\" = --profile ] && shift 2\n"
                               "case \"$1 $2\" in\n"
                               "  'auth status') [ -f \"$d/logged-in\" ] && exit 0; echo 'not logged in' >&2; exit 1 ;;\n"
                               "  'me info') cat \"$d/me.json\" 2>/dev/null; exit 0 ;;\n"
                               "  'listen -r') cat \"$d/lines\" 2>/dev/null; exec sleep 30 ;;\n"
                               "  'msg send') [ -f \"$d/send-fails\" ] && { cat \"$d/send-fails\" >&2; exit 3; }; exit 0 ;;\n"
                               "esac\n"
                               "exit 9\n";
    ::chmod(script().c_str(), 0700);
  }
  std::string script() const { return (dir_.path() / "zca").string(); }
  void log_in() { std::ofstream(dir_.path() / "logged-in") << "yes"; }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.path() / name) << text; }
  // Each run's arguments.
  std::vector<std::vector<std::string>> runs() const {
    std::ifstream in(dir_.path() / "args.log");
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::string arg;
      for (char c : line) {
        if (c == '\x1f') {
          args.push_back(std::move(arg));
          arg.clear();
        } else {
          arg += c;
        }
      }
      out.push_back(std::move(args));
    }
    return out;
  }
  std::vector<std::vector<std::string>> sends() const {
    std::vector<std::vector<std::string>> out;
    for (auto& run : runs()) {
      auto at = std::find(run.begin(), run.end(), "msg");
      if (at != run.end() && at + 1 != run.end() && *(at + 1) == "send") out.emplace_back(at + 2, run.end());
    }
    return out;
  }

 private:
  test::TempDir dir_;
};

ChannelSettings zca_settings(const FakeZca& zca, std::optional<std::string> profile = std::nullopt) {
  OrderedJson config{{"command", zca.script()}};
  if (profile) config["profile"] = *profile;
  return ChannelSettings{"zalo-personal", std::move(config), {}};
}

TEST(ZaloPersonalRules, ListenerLinesAndTheOwnId) {
  const struct {
    std::string output;
    std::optional<std::string> id;
  } own[] = {
      {R"({"data":{"uid":12345}})", "12345"},
      {R"( {"userId":"u-me","uid":"other"} )", "u-me"},
      {R"({"data":{"userId":""}})", std::nullopt},
      {R"({"data":[1]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& tc : own) {
    SCOPED_TRACE(tc.output);
    EXPECT_EQ(zalo_personal_own_id(tc.output), tc.id);
  }

  const struct {
    std::string label;
    std::string line;
    std::optional<std::string> id;
    std::uint64_t date;
    std::string sender, name;
  } lines[] = {
      {"plain", R"({"type":0,"threadId":"t1","content":" hi ","msgId":"m1","timestamp":1800000001,)"
                R"("metadata":{"isGroup":false,"fromId":"u-ana","senderName":" Ana "}})",
       "m1", 1'800'000'001, "u-ana", "Ana"},
      {"group flag", R"({"threadId":"g1","content":"hi","metadata":{"isGroup":true}})", std::nullopt, 0, "", ""},
      {"group by type", R"({"type":1,"threadId":"g1","content":"hi"})", std::nullopt, 0, "", ""},
      {"not a group whatever the type", R"({"type":1,"threadId":"t2","content":"hi","metadata":{"isGroup":false}})",
       "t2:0", 0, "t2", "t2"},
      {"milliseconds, no ids", R"({"threadId":42,"content":"hi","timestamp":"1800000002500"})", "42:1800000002500",
       1'800'000'002, "42", "42"},
      {"cliMsgId", R"({"threadId":"t3","content":"hi","cliMsgId":77,"timestamp":"+12"})", "77", 12, "t3", "t3"},
      {"odd timestamp", R"({"threadId":"t4","content":"hi","timestamp":" 12"})", "t4:0", 0, "t4", "t4"},
      {"own id", R"({"threadId":"t5","content":"hi","metadata":{"fromId":12345}})", std::nullopt, 0, "", ""},
      {"isSelf", R"({"threadId":"t6","content":"hi","isSelf":true})", std::nullopt, 0, "", ""},
      {"a sticker", R"({"threadId":"t7","content":{"sticker":1}})", std::nullopt, 0, "", ""},
      {"no thread", R"({"content":"hi"})", std::nullopt, 0, "", ""},
      {"not json", "zca: listening", std::nullopt, 0, "", ""},
  };
  for (const auto& tc : lines) {
    SCOPED_TRACE(tc.label);
    auto m = zalo_personal_parse_message(tc.line, std::string("12345"));
    ASSERT_EQ(m.has_value(), tc.id.has_value());
    if (!m) continue;
    EXPECT_EQ(m->id, *tc.id);
    EXPECT_EQ(m->date, tc.date);
    EXPECT_EQ(m->sender_id, tc.sender);
    EXPECT_EQ(m->sender_name, tc.name);
    EXPECT_EQ(m->text, "hi");
  }
}

class ZaloPersonalTest : public test_support::ChannelFixture {
 protected:
  ZaloPersonalTest() {
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(20ms); };
    EXPECT_TRUE(add_zalo_personal_channel(state).ok());
  }
  ~ZaloPersonalTest() override {
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }
  std::string send(ChannelSettings settings, std::string thread, std::string text) {
    auto sent = run_on(runtime, zalo_personal_send(&runtime, std::move(settings), std::move(thread), std::move(text)));
    return sent ? std::string() : sent.error().message;
  }
  std::string status() { return state.status.get(kConn).value_or(""); }

  FakeZca zca;
};

TEST_F(ZaloPersonalTest, RepliesRunMsgSendPieceByPiece) {
  const std::string long_text = std::string(2000, 'a') + "b";
  const struct {
    std::string label;
    std::optional<std::string> profile;
    std::string thread, text, failure, expected;
    std::vector<std::vector<std::string>> runs;
  } cases[] = {
      {"two pieces", std::nullopt, "t1", long_text, "", "", {{"t1", std::string(2000, 'a')}, {"t1", "b"}}},
      {"a reply that looks like an option", "work", "t1", "  -rf everything ", "", "",
       {{"--", "t1", "-rf everything"}}},
      {"a thread that looks like one", std::nullopt, "-t1", "hi", "", "The Zalo chat identifier was invalid.", {}},
      {"nothing to say", std::nullopt, "t1", "   ", "", "", {}},
      {"refused, silently", std::nullopt, "t1", "hi", "\n", "zca could not send the reply: no details", {{"t1", "hi"}}},
      {"refused", std::nullopt, "t1", "hi", std::string(200, 'e'),
       "zca could not send the reply: " + std::string(160, 'e'), {{"t1", "hi"}}},
  };
  std::size_t before = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    zca.write("send-fails", tc.failure);
    if (tc.failure.empty()) std::filesystem::remove(std::filesystem::path(zca.script()).parent_path() / "send-fails");
    EXPECT_EQ(send(zca_settings(zca, tc.profile), tc.thread, tc.text), tc.expected);
    const auto sends = zca.sends();
    ASSERT_EQ(sends.size() - before, tc.runs.size());
    for (std::size_t i = 0; i < tc.runs.size(); ++i) EXPECT_EQ(sends[before + i], tc.runs[i]);
    if (tc.profile && !tc.runs.empty()) {
      const auto run = zca.runs().back();
      ASSERT_GE(run.size(), 2u);
      EXPECT_EQ(run[0], "--profile");
      EXPECT_EQ(run[1], *tc.profile);
    }
    before = sends.size();
  }
  const std::string missing = zca.script() + "-missing";
  EXPECT_EQ(send(ChannelSettings{"zalo-personal", {{"command", missing}}, {}}, "t1", "hi"),
            "Quonvelli could not start " + missing + ". Install zca-cli from https://www.npmjs.com/package/zca-cli and enter its path.");
}

TEST_F(ZaloPersonalTest, TheListenerStartsOnceLoggedInAndItsMessagesAreAnswered) {
  allow("u-ana", "owner");
  zca.write("me.json", R"({"data":{"uid":12345}})");
  const auto line = [](std::string id, std::string text, std::uint64_t at) {
    return R"({"threadId":"t-ana","content":")" + text + R"(","msgId":")" + id + R"(","timestamp":)" +
           std::to_string(at) + R"(,"metadata":{"isGroup":false,"fromId":"u-ana","senderName":"Ana"}})" + "\n";
  };
  const std::string own = R"({"threadId":"t-ana","content":"mine","msgId":"m-own","timestamp":)" +
                          std::to_string(kNow + 2) + R"(,"metadata":{"isGroup":false,"fromId":12345}})" + "\n";
  const std::string group = R"({"threadId":"g","content":"x","metadata":{"isGroup":true}})" "\n";
  zca.write("lines", "zca: listening\n" + line("m-old", "before", kNow - 10) + line("m1", "Hi Quon", kNow + 1) +
                         line("m1", "Hi Quon", kNow + 1) + group + own + line("m2", "again", (kNow + 3) * 1000));
  connection("zalo-personal", Json{{"command", zca.script()}}.dump());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return status() == "Not logged in to Zalo. Run zca auth login in a terminal."; }, 20s))
      << status();
  auto shown = state.display.get(kConn);
  ASSERT_TRUE(shown && shown->note);
  EXPECT_FALSE(shown->qr);
  EXPECT_TRUE(shown->note->starts_with("In a terminal, run: zca auth login")) << *shown->note;

  zca.log_in();
  ASSERT_TRUE(test::eventually([&] { return zca.sends().size() >= 2; }, 20s)) << status() << log_text();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(zca.sends(), (std::vector<std::vector<std::string>>{{"t-ana", "Hello from Quon."}, {"t-ana", "Hello from Quon."}}));
  EXPECT_EQ(turns_seen().size(), 2u);
  shown = state.display.get(kConn);
  EXPECT_TRUE(!shown || !shown->note) << "a successful login check takes the instructions away";
  EXPECT_EQ(status(), "Connected");
  auto st = load_connection_state(state.store, kConn);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["since"], kNow);
  EXPECT_EQ((*st)["seen"].dump(), R"(["m-old","m1","m2"])") << "an old message is recorded and never answered";
  EXPECT_NE(log_text().find("Zalo personal listener started"), std::string::npos);
  bool listened = false;
  for (const auto& run : zca.runs()) listened |= run == std::vector<std::string>{"listen", "-r", "-k"};
  EXPECT_TRUE(listened);
}

TEST_F(ZaloPersonalTest, AnEndedListenerIsStartedAgain) {
  // zca that is logged in but whose listener ends at once.
  zca.log_in();
  const std::string script = zca.script() + "-ends";
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = listen ] && exit 0\nexit 0\n";
  ::chmod(script.c_str(), 0700);
  connection("zalo-personal", Json{{"command", script}}.dump());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return log_text().find("Zalo personal channel unavailable: The zca listener stopped; restarting.") != std::string::npos; }, 20s))
      << status();
}

}  // namespace
}  // namespace qv::channels
