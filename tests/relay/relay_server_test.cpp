// The relay server of this process against the real hook program and plain clients: what
// each kind of line gets back, what reaches the island, the waits of a permission request
// (shortened where a test waits them out) and the limits on connections and requests.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/approvals/commands.h"
#include "app/async/runtime.h"
#include "tests/hook/hook_process.h"
#include "tests/support/program_child.h"
#include "tests/relay/relay_support.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Fakes of the relay's ports, each answering through the function a case gives it.
struct RelayFakeMemory final : relay::HookMemory {
  // Called with no check for an empty function, so a case that installs this fake has to set it;
  // an unset std::function throws when called.
  std::function<Task<std::optional<std::string>>(Json)> turn;
  // May be left unset: revision() then reports no revision at all, as in the case that only
  // collects hook events.
  std::function<std::optional<std::uint64_t>()> read_revision;
  Task<std::optional<std::string>> harness_turn(Json message) const override { return turn(std::move(message)); }
  std::optional<std::uint64_t> revision() const override {
    return read_revision ? read_revision() : std::nullopt;
  }
};
struct RelayFakeStops final : relay::AgentStops {
  // Runs on the relay's side, not on the test's thread, so whatever it touches must be atomic or
  // locked. It may block, which one case uses to hold a Stop open.
  std::function<void(const OrderedJson&)> stopped;
  void agent_stopped(const OrderedJson& message) const override { stopped(message); }
};
struct RelayFakeUsage final : relay::PlanUsage {
  std::function<void(const std::string&, const Json&)> recorded;
  void record(const std::string& source, const Json& report) const override { recorded(source, report); }
};
struct RelayFakeBridge final : relay::CliBridge {
  // Returns a task, so a case can answer as a coroutine. The token arrives unchecked, and deciding
  // whether a turn is still running is left to this function.
  std::function<Task<OrderedJson>(std::string, std::string, Json)> asked;
  Task<OrderedJson> ask(std::string token, std::string method, Json params) const override {
    return asked(std::move(token), std::move(method), std::move(params));
  }
};

// Holds no line feed. A plain client has to append one to make it a whole line, while the hook
// program takes the text as its input just as it is.
const std::string kBash = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})";
// One single-choice and one multiSelect question, so that both forms of an answer can be tried on
// the same request.
const std::string kQuestion =
    R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[)"
    R"({"question":"Which colour?","options":[{"label":"Red"},{"label":"Blue"}]},)"
    R"({"question":"Which sizes?","multiSelect":true,"options":[{"label":"S"},{"label":"M"},{"label":"L"}]}]}})";

// Waits long enough that a slow machine does not end a request before the test acts on it. A test
// that wants a wait to run out shortens just that one; prompt_wait keeps its default.
relay::RelayTimings patient() {
  relay::RelayTimings t;
  t.ack_wait = 30s;
  t.decision_wait = 30s;
  t.read_wait = 30s;
  return t;
}

// The path of the hook program goes in front because the first element of an argument list names
// the program itself.
std::vector<std::string> hook_args(std::vector<std::string> args) {
  args.insert(args.begin(), hook_program().string());
  return args;
}

// The request id of the `count`-th request shown to the island.
std::string shown_request(InProcessRelay& relay, std::size_t count = 1) {
  // Blocks until that many events have come. A wait that runs out and an event with no request_id
  // both give an empty id, which callers assert against before they use it.
  auto shown = relay.wait_for_event("island:hook", count);
  if (!shown || !shown->contains("request_id")) return {};
  return (*shown)["request_id"].get<std::string>();
}

// Whether the request was logged as given up by its client.
bool logged_gone(const InProcessRelay& relay, const std::string& id) {
  // Looks once at the lines logged so far and does not wait. A false result therefore means
  // something only after the line that ends the request has been waited for.
  for (const auto& line : relay.log_lines())
    if (line.find("hook id=" + id + " answered elsewhere") != std::string::npos) return true;
  return false;
}

// Runs the whole path for each case: the agent's input goes into the hook program, the relay shows
// the request, the test decides in place of the island, and the hook program prints what the agent
// will read.
TEST(RelayPermissions, TheIslandsDecisionBecomesTheAgentsAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string decision;
    std::optional<std::string> reason;
    // Can differ from the decision given: "no" is announced as "deny", and "always" becomes
    // "allow" when the request did not offer to remember.
    std::string announced;  // the word of remote-approval-resolved
    std::string out;        // what the hook program prints
  };
  const std::string with_suggestions =
      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"},)"
      R"("permission_suggestions":[{"type":"addRules"}]})";
  // In the denied case the reason's runs of blanks, tabs and line feeds shrink to single spaces
  // and its ends are trimmed, so "  not\tnow \n please " is printed as "not now please" behind the
  // fixed prefix.
  const std::vector<Case> cases = {
      {"allowed", {"--harness", "claude"}, kBash, "allow", std::nullopt, "allow",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n"},
      {"denied with a reason", {"--harness", "claude"}, kBash, "no", "  not\tnow \n please ", "deny",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Quonvelli: not now please"}}})"
       "\n"},
      {"always where the agent offers to remember", {"--harness", "claude"}, with_suggestions, "always", std::nullopt,
       "always",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules"}]}}})"
       "\n"},
      {"always without that is allow", {"--harness", "claude"}, kBash, "always", std::nullopt, "allow",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n"},
      {"Codex asks too", {"--harness", "codex"},
       R"({"hook_event_name":"PermissionRequest","session_id":"s1","cwd":"/work/api","tool_name":"shell","tool_input":{"command":["ls"]}})",
       "allow", std::nullopt, "allow",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh relay for each case, so that waiting for the first event and counting the events
    // cannot pick up what an earlier case left.
    InProcessRelay relay(patient());
    // The hook program runs beside the test from here on and blocks on its answer; its output is
    // collected by finish() after the decision.
    HookProcess hook(hook_args(c.args), c.input, hook_env(relay.runtime_dir()));
    const std::string id = shown_request(relay);
    ASSERT_FALSE(id.empty());
    // An id is the process id, a dash and a number, such as 4242-7. The relay runs inside this
    // process, so the first part must be the test's own pid; the number is taken over from the id
    // and not checked here.
    EXPECT_EQ(id, fmt::format("{}-{}", ::getpid(), id.substr(id.find('-') + 1)));
    const auto remote = relay.wait_for_event("remote-approval");
    ASSERT_TRUE(remote);
    EXPECT_EQ((*remote)["request_id"], id);
    EXPECT_EQ((*remote)["tool_name"], (*relay.wait_for_event("island:hook"))["tool_name"]);
    // Stands for the island having shown the request: it ends the wait for an acknowledgement and
    // starts the one for a decision.
    ASSERT_TRUE(relay.pending().acknowledge(id));
    approvals::resolve_remote_approval(relay.pending(), relay.events(), id, c.decision, c.reason);
    const auto result = hook.finish(30s);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    const auto resolved = relay.wait_for_event("remote-approval-resolved");
    ASSERT_TRUE(resolved);
    EXPECT_EQ((*resolved)["decision"], c.announced);
    EXPECT_TRUE(relay.wait_for_log("hook PermissionRequest id=" + id));
    EXPECT_TRUE(relay.wait_for_log("hook id=" + id + " answered"));
    EXPECT_FALSE(logged_gone(relay, id)) << "the hook program stayed for its answer";
    EXPECT_FALSE(relay.pending().contains(id));
    // The answer and the end of the wait could each announce the request as resolved. This is
    // counted after the "answered" line was logged and the request has left the pending ones.
    EXPECT_EQ(relay.count_events("remote-approval-resolved"), 1u) << "no expiry follows an answer";
  }
}

// Plain clients send the lines here, so the second one has to carry the quonvelli_can_remember
// mark itself, without a hook program to add anything.
TEST(RelayPermissions, OnlyARequestThatOffersToRememberMayBeAnsweredAlways) {
  InProcessRelay relay(patient());
  RelayLineClient plain(relay.socket());
  plain.write(kBash + "\n");
  RelayLineClient offered(relay.socket());
  offered.write(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","quonvelli_can_remember":true})" "\n");
  ASSERT_TRUE(relay.wait_for_event("island:hook", 2));
  for (const auto& id : relay.pending().ids()) {
    // Neither request is a companion action. The ids come in no order the test relies on, so it
    // checks just what holds for both.
    const auto marks = relay.pending().marks(id);
    ASSERT_TRUE(marks);
    EXPECT_FALSE(marks->companion_action);
  }
  // The events are read in place rather than through wait_for_event, so the list's own mutex is
  // held while the loop walks it.
  std::lock_guard lock(relay.events().mu);
  std::size_t remembered = 0;
  for (const auto& [name, payload] : relay.events().events) {
    if (name != "island:hook") continue;
    // The key must be missing, not false, on a request that cannot be remembered: an event that
    // has it is counted and must hold true. Of the two requests shown, exactly one may count.
    if (payload.contains("can_remember")) {
      ++remembered;
      EXPECT_EQ(payload["can_remember"], true);
      EXPECT_EQ(payload["quonvelli_can_remember"], true);
    }
  }
  EXPECT_EQ(remembered, 1u);
}

// Sends a wrong kind of answer, then a wrong label, then a right set, all to one request, which
// shows that the first two leave it pending and still answerable.
TEST(RelayPermissions, QuestionsAreAnsweredWithTheOfferedLabels) {
  InProcessRelay relay(patient());
  HookProcess hook(hook_args({"--harness", "claude"}), kQuestion, hook_env(relay.runtime_dir()));
  const std::string id = shown_request(relay);
  ASSERT_FALSE(id.empty());
  const auto marks = relay.pending().marks(id);
  // The marks are what later calls go by: this one says that the request takes labels rather than
  // a decision, and that it cannot be remembered.
  ASSERT_TRUE(marks && marks->question);
  EXPECT_FALSE(marks->can_remember);
  // A decision does not answer a question; a wrong label changes nothing.
  approvals::resolve_remote_approval(relay.pending(), relay.events(), id, "allow", std::nullopt);
  EXPECT_TRUE(relay.pending().contains(id));
  // Labels are compared exactly, so "red" does not match the offered "Red". One bad label refuses
  // the whole set, although "S" is a valid size.
  auto wrong = approvals::answer_hook_questions(relay.pending(), relay.events(), id,
                                                Json{{"Which colour?", "red"}, {"Which sizes?", "S"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Choose an offered answer for every question.");
  // Several choices for a multiSelect question are given as one string, with the labels joined by
  // a comma and a space.
  ASSERT_TRUE(approvals::answer_hook_questions(relay.pending(), relay.events(), id,
                                               Json{{"Which colour?", "Blue"}, {"Which sizes?", "S, L"}}));
  const auto result = hook.finish(30s);
  EXPECT_EQ(result.status, 0);
  // Parsing without exceptions turns unreadable output into a value that is no object, so the
  // assertion below can print what the hook program really wrote.
  const Json out = Json::parse(result.out, nullptr, false);
  ASSERT_TRUE(out.is_object()) << result.out;
  const Json& answers = out["hookSpecificOutput"]["decision"]["updatedInput"]["answers"];
  EXPECT_EQ(answers, (Json{{"Which colour?", "Blue"}, {"Which sizes?", "S, L"}}));
  EXPECT_EQ((*relay.wait_for_event("remote-approval-resolved"))["decision"], "answered");
}

// In each case the client is let go with nothing written, which leaves the question to the agent's
// own terminal. The log line tells which of the ways out was taken.
TEST(RelayPermissions, WithoutADecisionTheTerminalTakesOver) {
  struct Case {
    std::string name;
    relay::RelayTimings timings;
    // What the island does once the request has been shown; an empty function leaves the request
    // untouched.
    std::function<void(approvals::Pending&, ipc::EventSink&, const std::string&)> island;
    std::string log;
  };
  // Shortens one wait at a time. With 300 ms for the acknowledgement and 30 s for the decision, an
  // end that comes quickly can only be the first wait running out, and the other way round for the
  // second.
  auto timings = [](std::chrono::milliseconds ack, std::chrono::milliseconds decision) {
    relay::RelayTimings t = patient();
    t.ack_wait = ack;
    t.decision_wait = decision;
    return t;
  };
  // Whether the request was acknowledged decides the words for one given back: "not shown" before,
  // "released without a decision" after. A second acknowledgement is no decision either and ends
  // with the same line as a request nobody decided.
  const std::vector<Case> cases = {
      {"nobody shows it", timings(300ms, 30s), [](auto&, auto&, const std::string&) {},
       "island never acknowledged — terminal takes over"},
      {"shown, never decided", timings(30s, 300ms),
       [](approvals::Pending& p, ipc::EventSink&, const std::string& id) { p.acknowledge(id); },
       "timed out — terminal takes over"},
      {"shown twice", timings(30s, 30s),
       [](approvals::Pending& p, ipc::EventSink&, const std::string& id) {
         p.acknowledge(id);
         p.acknowledge(id);
       },
       "timed out — terminal takes over"},
      {"given back before it was shown", timings(30s, 30s),
       [](approvals::Pending& p, ipc::EventSink& e, const std::string& id) { approvals::release_hook_request(p, e, id); },
       "not shown — terminal takes over"},
      {"given back once shown", timings(30s, 30s),
       [](approvals::Pending& p, ipc::EventSink& e, const std::string& id) {
         p.acknowledge(id);
         approvals::release_hook_request(p, e, id);
       },
       "released without a decision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessRelay relay(c.timings);
    RelayLineClient client(relay.socket());
    client.write(kBash + "\n");
    const std::string id = shown_request(relay);
    ASSERT_FALSE(id.empty());
    c.island(relay.pending(), relay.events(), id);
    // An empty string means the relay closed the connection without a byte, which is how a client
    // learns that there is no decision.
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(relay.wait_for_log(fmt::format("hook id={} {}", id, c.log)));
    EXPECT_FALSE(logged_gone(relay, id)) << "the client was still there when the wait ended";
    bool expired = false;
    // Another resolved event may come before the expiry, so the events are taken as first, second
    // and so on until one says "expired" for this id. When the next one never comes the loop ends
    // and the expectation below fails.
    for (std::size_t n = 1; !expired; ++n) {
      auto resolved = relay.wait_for_event("remote-approval-resolved", n);
      if (!resolved) break;
      expired = (*resolved)["id"] == id && (*resolved)["decision"] == "expired";
    }
    EXPECT_TRUE(expired);
    EXPECT_FALSE(relay.pending().contains(id));
  }
}

TEST(RelayPermissions, AHookProgramThatGoesAwayEndsItsRequest) {
  // Gone before the island showed the request, and gone while the shown request waited for a
  // decision: either way its end is logged once, as answered elsewhere.
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "not yet acknowledged");
    InProcessRelay relay(patient());
    HookProcess hook(hook_args({"--harness", "claude"}), kBash, hook_env(relay.runtime_dir()));
    const std::string id = shown_request(relay);
    ASSERT_FALSE(id.empty());
    // Without the acknowledgement the kill lands in the first wait, with it in the second. Both
    // waits are 30 s long here, so it is the lost connection that ends the request and not a
    // timeout.
    if (acknowledged) {
      ASSERT_TRUE(relay.pending().acknowledge(id));
    }
    ::kill(hook.pid(), SIGKILL);
    (void)hook.finish(30s);
    EXPECT_TRUE(relay.wait_for_log("hook id=" + id + " answered elsewhere"));
    const auto resolved = relay.wait_for_event("remote-approval-resolved");
    ASSERT_TRUE(resolved);
    // Compares the whole object, so a field added to the expiry event fails here.
    EXPECT_EQ(*resolved, (Json{{"id", id}, {"decision", "expired"}}));
    EXPECT_FALSE(relay.pending().contains(id));
    // The island's side of the wait ended before the request was withdrawn: no line of its own.
    std::vector<std::string> ends;
    // Keeps the lines that start an end with "hook id=" and cuts off whatever the log puts before
    // it. The line that announced the request reads "hook PermissionRequest id=" and so does not
    // match.
    for (const auto& line : relay.log_lines())
      if (line.find("hook id=" + id + " ") != std::string::npos) ends.push_back(line.substr(line.find("hook id=")));
    EXPECT_EQ(ends, (std::vector<std::string>{"hook id=" + id + " answered elsewhere"}));
  }
}

TEST(RelayPermissions, TheThirtyThirdWaitingRequestIsDropped) {
  InProcessRelay relay(patient());
  // The clients are kept alive in this list because closing one would withdraw its request and
  // free a place among the 32.
  std::vector<std::unique_ptr<RelayLineClient>> waiting;
  for (int i = 0; i < 32; ++i) {
    waiting.push_back(std::make_unique<RelayLineClient>(relay.socket()));
    waiting.back()->write(kBash + "\n");
  }
  // All 32 must be registered before the next one is sent. Connections are handled side by side,
  // so otherwise a different request could be the one that finds no room.
  ASSERT_TRUE(relay.wait_for_event("island:hook", 32));
  ASSERT_EQ(relay.pending().size(), 32u);
  RelayLineClient dropped(relay.socket());
  dropped.write(kBash + "\n");
  EXPECT_EQ(dropped.read_to_end(), "");
  EXPECT_TRUE(relay.wait_for_log("hook PermissionRequest dropped: 32 pending"));
  EXPECT_EQ(relay.pending().size(), 32u);
  // The dropped request never reached the island, so nobody is asked about something that can no
  // longer be answered.
  EXPECT_EQ(relay.count_events("island:hook"), 32u);
  // The waiting ones are unaffected: one of them still gets its answer.
  const std::string id = shown_request(relay, 7);
  approvals::resolve_remote_approval(relay.pending(), relay.events(), id, "allow", std::nullopt);
  std::string got;
  // The seventh event need not belong to the seventh client, since the order of arrival is open.
  // Every client is therefore polled without blocking, for 2000 rounds with 10 ms between them,
  // about 20 s in all.
  for (int round = 0; round < 2000 && got.empty(); ++round) {
    for (auto& client : waiting) {
      pollfd p{client->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        got = client->read_to_end().value_or("");
        break;
      }
    }
    if (got.empty()) std::this_thread::sleep_for(10ms);
  }
  // A plain client gets the bare word and a line feed; the JSON that the agent reads is made from
  // it by the hook program.
  EXPECT_EQ(got, "allow\n");
  EXPECT_EQ(relay.pending().size(), 31u);
}

// Fills the relay with clients that write nothing, checks that one more is turned away, then ends
// one of them and checks that its place can be used again.
TEST(RelayConnections, TheSixtyFifthIsClosedAtOnce) {
  InProcessRelay relay(patient());
  std::vector<std::unique_ptr<RelayLineClient>> idle;
  for (std::size_t i = 0; i < relay::kMaxRelayConnections; ++i) {
    idle.push_back(std::make_unique<RelayLineClient>(relay.socket()));
    ASSERT_TRUE(idle.back()->connected());
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A client counts as connected once the system has queued it, which can be before the server has
  // accepted it. The test waits for the server's own count, or the extra client could still find
  // room.
  while (relay.server().open_connections() < relay::kMaxRelayConnections && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(relay.server().open_connections(), relay::kMaxRelayConnections);
  RelayLineClient extra(relay.socket());
  extra.write(R"({"hook_event_name":"Stop"})" "\n");
  // Closed long before the 30 s the idle ones are given to write.
  EXPECT_EQ(extra.read_to_end(20s), "");
  EXPECT_TRUE(relay.wait_for_log("relay connection dropped: too many open connections"));
  EXPECT_EQ(relay.server().open_connections(), relay::kMaxRelayConnections);
  // The extra client did write a valid Stop, so no event here means its line was never handled.
  EXPECT_EQ(relay.count_events("island:hook"), 0u);
  // Once one ends there is room again.
  idle.back()->write(R"({"hook_event_name":"Notification"})" "\n");
  // A Notification needs no answer, so the relay lets this client go at once, and that frees the
  // place.
  EXPECT_EQ(idle.back()->read_to_end(), "");
  ASSERT_TRUE(relay.wait_for_event("island:hook"));
  // It counts until its task has ended, a little after the client was let go.
  ASSERT_TRUE(test::eventually([&] { return relay.server().open_connections() < relay::kMaxRelayConnections; }));
  RelayLineClient later(relay.socket());
  later.write(R"({"hook_event_name":"SessionEnd"})" "\n");
  EXPECT_EQ(later.read_to_end(), "");
  EXPECT_TRUE(relay.wait_for_event("island:hook", 2));
}

TEST(RelayConnections, LinesThatAreNoMessageEndWithoutAReply) {
  relay::RelayTimings t = patient();
  // The client that writes nothing keeps its end open, so this wait has to run out before the
  // relay lets it go. 300 ms keeps that short.
  t.read_wait = 300ms;
  struct Case {
    std::string name;
    std::string bytes;
    bool close_after = false;
  };
  const std::vector<Case> cases = {
      {"an array", "[1,2]\n"},
      {"a bare string", "\"PermissionRequest\"\n"},
      {"not JSON", "hook_event_name=Stop\n"},
      {"nothing written", ""},
      {"a closed end without a line", "", true},
      {"2 MB without a line feed", std::string(2 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessRelay relay(t);
    RelayLineClient client(relay.socket());
    client.write(c.bytes);
    // Closes just the writing half: the relay sees the end of the input, while the client can
    // still read how the connection ends.
    if (c.close_after) ::shutdown(client.fd, SHUT_WR);
    EXPECT_EQ(client.read_to_end(), "");
    EXPECT_TRUE(relay.events().events.empty());
  }
}

// A request that is turned away for its content must leave no trace in the numbering: the requests
// before and after it get neighbouring numbers, so the first one being 4242-7 makes the next
// 4242-8.
TEST(RelayPermissions, AQuestionSetTheIslandCannotShowTakesNoNumber) {
  InProcessRelay relay(patient());
  RelayLineClient first(relay.socket());
  first.write(kBash + "\n");
  const std::string id = shown_request(relay);
  ASSERT_FALSE(id.empty());
  // Builds five questions, Q0 to Q4, with two options each and a comma before all but the first.
  std::string five = R"({"hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":[)";
  for (int i = 0; i < 5; ++i)
    five += fmt::format(R"({}{{"question":"Q{}?","options":[{{"label":"A"}},{{"label":"B"}}]}})", i ? "," : "", i);
  five += "]}}\n";
  RelayLineClient unshowable(relay.socket());
  unshowable.write(five);
  // Reading to the end before the next client writes makes certain that the refused set was dealt
  // with first; otherwise the numbers would prove nothing.
  EXPECT_EQ(unshowable.read_to_end(), "");
  RelayLineClient next(relay.socket());
  next.write(kBash + "\n");
  const std::string next_id = shown_request(relay, 2);
  const auto number = [](const std::string& s) { return std::stoull(s.substr(s.find('-') + 1)); };
  EXPECT_EQ(number(next_id), number(id) + 1);
  // Unlike the request that finds 32 others waiting, this one leaves no "dropped" line. A short
  // wait is enough, since the line would have come before the next request was shown.
  EXPECT_FALSE(relay.wait_for_log("dropped", 100ms));
}

TEST(RelayEvents, HookEventsReachTheIslandAndSharedMemoryAfterTheAgentIsLetGo) {
  std::mutex mu;
  std::vector<Json> remembered;
  std::promise<void> release_stop;
  // Shared because the function that waits on it is stored in a std::function, which needs a
  // copyable capture; a plain future can only be moved.
  auto released = release_stop.get_future().share();
  std::atomic<int> stops{0};
  // The functions set here refer to the locals above, which are declared before the relay and
  // therefore outlive it.
  InProcessRelay relay(patient(), [&](relay::RelayServices& s) {
    auto memory = std::make_shared<RelayFakeMemory>();
    memory->turn = [&](Json message) -> Task<std::optional<std::string>> {
      std::lock_guard lock(mu);
      remembered.push_back(std::move(message));
      co_return std::nullopt;
    };
    s.memory = memory;
    auto stopped = std::make_shared<RelayFakeStops>();
    // Holds the Stop open until the test lets it go, so that the test can see what the agent got
    // in the meantime.
    stopped->stopped = [&, released](const OrderedJson& message) {
      EXPECT_EQ(message["cwd"], "/work/api");
      released.wait();
      ++stops;
    };
    s.stops = stopped;
  });
  // Cursor's own event names, normalised by the hook program.
  const auto cursor = run_hook(hook_args({"--harness", "cursor"}),
                               R"({"hook_event_name":"postToolUse","conversation_id":"c1","tool_name":"Shell",)"
                               R"("workspace_roots":["/work/api"]})",
                               hook_env(relay.runtime_dir()));
  EXPECT_EQ(cursor.status, 0);
  EXPECT_EQ(cursor.out, "");
  const auto shown = relay.wait_for_event("island:hook");
  ASSERT_TRUE(shown);
  // The hook program turned postToolUse into PostToolUse, the conversation_id into session_id and
  // added the harness name; the relay passes these on.
  EXPECT_EQ((*shown)["hook_event_name"], "PostToolUse");
  EXPECT_EQ((*shown)["quonvelli_harness"], "cursor");
  EXPECT_EQ((*shown)["session_id"], "c1");
  EXPECT_TRUE(relay.wait_for_log("hook PostToolUse"));

  // A Stop: the agent is let go while the check-backs are still being woken.
  RelayLineClient stop(relay.socket());
  stop.write(R"({"hook_event_name":"Stop","cwd":"/work/api","quonvelli_harness":"codex"})" "\n");
  // The end of the connection arrives while the function above still waits for release_stop, so
  // the count of finished stops must be 0. If the relay served the stop first, this read could not
  // finish.
  EXPECT_EQ(stop.read_to_end(), "");
  EXPECT_EQ(stops.load(), 0);
  release_stop.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The lock is taken in an inner block so that it is free again during the sleep; the relay needs
  // it to add the second message.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (remembered.size() == 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Read as soon as the second message is in, so this relies on the Stop having been handed to the
  // check-backs before it went to shared memory.
  EXPECT_EQ(stops.load(), 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(remembered.size(), 2u);
  EXPECT_EQ(remembered[1]["hook_event_name"], "Stop");
  EXPECT_FALSE(relay.count_events("remote-approval") > 0);
}

// The relay may answer a prompt with context only if it came within the prompt wait and the store
// is still at the revision it was read from. Otherwise the client is let go with nothing and the
// prompt goes ahead.
TEST(RelayEvents, APromptGetsContextOnlyWhenItIsReadyAndCurrent) {
  struct Case {
    std::string name;
    std::chrono::milliseconds takes;
    bool store_changes;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"ready in time", 0ms, false, R"({"sharedMemoryContext":"the api uses tabs"})" "\n"},
      {"too late", 20s, false, ""},
      {"the store changed meanwhile", 0ms, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any starting number would do, as only a change counts: in the third case it goes from 4 to 5
    // while the context is being prepared.
    std::atomic<std::uint64_t> revision{4};
    relay::RelayTimings t = patient();
    // Far below the 20 s of the late case and well above the 0 ms of the others, so each case
    // falls clearly on one side.
    t.prompt_wait = 300ms;
    InProcessRelay relay(t, [&](relay::RelayServices& s) {
      auto memory = std::make_shared<RelayFakeMemory>();
      memory->read_revision = [&revision] { return std::optional<std::uint64_t>(revision.load()); };
      memory->turn = [&c, &revision](Json) -> Task<std::optional<std::string>> {
        if (c.takes > 0ms) co_await sleep_for(c.takes);
        // Raised before the context is returned, so that a comparison made afterwards finds a
        // different revision.
        if (c.store_changes) ++revision;
        co_return std::string("the api uses tabs");
      };
      s.memory = memory;
    });
    RelayLineClient client(relay.socket());
    client.write(R"({"hook_event_name":"UserPromptSubmit","prompt":"fix it"})" "\n");
    EXPECT_EQ(client.read_to_end(), c.reply);
  }
}

// A status line is neither shown nor answered. What is handed on is its source and the value of
// rate_limits, and a line without that value gives no report.
TEST(RelayEvents, StatusLinesHandOnOnlyTheirPlanUsage) {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> reports;
  InProcessRelay relay(patient(), [&](relay::RelayServices& s) {
    auto usage = std::make_shared<RelayFakeUsage>();
    usage->recorded = [&](const std::string& source, const Json& report) {
      std::lock_guard lock(mu);
      reports.emplace_back(source, report);
    };
    s.usage = usage;
  });
  // The reports are checked by position, so each connection must have ended, and its report be
  // recorded, before the next client starts. It also gives the bare line time to leave a wrong
  // report in first place.
  const auto wait_closed = [&relay] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (relay.server().open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  };
  {
    RelayLineClient bare(relay.socket());
    bare.write(R"({"quonvelli_kind":"statusline"})" "\n");
    EXPECT_EQ(bare.read_to_end(), "");
    wait_closed();
  }
  {
    RelayLineClient codex(relay.socket());
    codex.write(R"({"quonvelli_kind":"statusline","source":"codex","rate_limits":{"five_hour":{"used_percentage":12}}})" "\n");
    EXPECT_EQ(codex.read_to_end(), "");
    wait_closed();
  }
  // The real hook program's status line, whose source is left to the default. It forwards
  // fire and forget, so a loaded machine may lose one; a later refresh sends it again.
  const auto reported = [&] {
    std::lock_guard lock(mu);
    return reports.size() >= 2;
  };
  // At most ten refreshes, each followed by up to 2 s of waiting, and it stops as soon as the
  // second report is in.
  for (int refresh = 0; refresh < 10 && !reported(); ++refresh) {
    const auto line = run_hook(hook_args({"statusline"}),
                               R"({"model":{"display_name":"Opus"},"rate_limits":{"seven_day":{"utilization":0.5}}})",
                               hook_env(relay.runtime_dir()));
    EXPECT_EQ(line.status, 0);
    test::eventually(reported, 2s);
  }
  std::lock_guard lock(mu);
  // At least two rather than exactly two: a report that comes late can be joined by the one from
  // the next refresh.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, "codex");
  EXPECT_EQ(reports[0].second, Json::parse(R"({"five_hour":{"used_percentage":12}})"));
  // The hook program's line named no source, so the default "claude-code" is recorded. The model's
  // name is not part of the report.
  EXPECT_EQ(reports[1].first, "claude-code");
  EXPECT_EQ(reports[1].second, Json::parse(R"({"seven_day":{"utilization":0.5}})"));
  EXPECT_TRUE(relay.events().events.empty());
}

// The first line the server writes; the server keeps the connection until the client goes.
std::string read_reply_line(RelayLineClient& client) {
  // Collects pieces until a line feed is among them, since one reply may arrive in several reads.
  // Reading to the end would not do while the server waits for the client to go.
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos) {
    pollfd p{client.fd, POLLIN, 0};
    // The 20 s start anew for each piece. On a timeout, an error or a closed connection the caller
    // gets what has come so far, which then fails its comparison.
    if (::poll(&p, 1, 20000) <= 0) break;
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}

TEST(RelayEvents, BridgeRequestsReachTheirTurnOrHearItEnded) {
  // The test gives this relay no bridge, and the client hears the same words that the fake below
  // uses for a token it does not know.
  InProcessRelay ended(patient());
  RelayLineClient unknown(ended.socket());
  unknown.write(R"({"quonvelli_kind":"mcp","token":"ab12","method":"tools/list","params":{}})" "\n");
  EXPECT_EQ(read_reply_line(unknown), R"({"error":"This Quonvelli turn has ended."})" "\n");
  unknown.close();

  InProcessRelay running(patient(), [](relay::RelayServices& s) {
    auto bridge = std::make_shared<RelayFakeBridge>();
    bridge->asked = [](std::string token, std::string method, Json params) -> Task<OrderedJson> {
      OrderedJson reply = OrderedJson::object();
      if (token != "ab12") reply["error"] = "This Quonvelli turn has ended.";
      else reply["result"] = OrderedJson{{"method", method}, {"echo", params}};
      co_return reply;
    };
    s.bridge = bridge;
  });
  RelayLineClient known(running.socket());
  known.write(R"({"quonvelli_kind":"mcp","token":"ab12","method":"tools/call","params":{"name":"x"}})" "\n");
  EXPECT_EQ(read_reply_line(known), R"({"result":{"method":"tools/call","echo":{"name":"x"}}})" "\n");
  // The server lingers for the client to read, and ends once it is gone.
  EXPECT_EQ(running.server().open_connections(), 1u);
  known.close();
  EXPECT_TRUE(test::eventually([&] { return running.server().open_connections() == 0; }));
}

// A child process gives up root and connects as another user; it must be let go before its line is
// read. It reports through a pipe, since expectations made in a forked child would not reach this
// process.
TEST(RelayConnections, AProgramOfAnotherUserIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  InProcessRelay relay(patient());
  // Opened up so that the other user gets as far as the check on the connection itself.
  for (auto dir = relay.socket().parent_path(); dir != dir.root_path(); dir = dir.parent_path())
    ::chmod(dir.c_str(), 0755);
  ::chmod(relay.socket().c_str(), 0666);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string path = relay.socket().string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // The order matters: groups and group id are changed first, because once the user id is no
    // longer root the system refuses the other two. Exit codes 3 and 4 tell a failed change of
    // user from a failed connection.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    RelayLineClient client(path);
    if (!client.connected()) ::_exit(4);
    client.write(kBash + "\n");
    auto got = client.read_to_end(20s);
    // 'E' stands for an end with nothing written back; a reply of any kind and a read that timed
    // out both give 'X'.
    const char verdict = got && got->empty() ? 'E' : 'X';
    (void)!::write(report[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char verdict = 0;
  // This process has closed its own writing end by now, so a child that exits early makes the read
  // return 0 and the test fail, instead of blocking for good.
  EXPECT_EQ(::read(report[0], &verdict, 1), 1);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(verdict, 'E') << "closed with nothing written back";
  EXPECT_TRUE(relay.wait_for_log("relay connection refused"));
  // The line the child sent was a complete permission request, so had it been read there would be
  // one pending and events for the island.
  EXPECT_EQ(relay.pending().size(), 0u);
  EXPECT_TRUE(relay.events().events.empty());
}

}  // namespace
}  // namespace qv::test
