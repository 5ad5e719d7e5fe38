// Secure sign-in inside the process: which saved logins belong to a site, typed passwords
// hidden per companion for 900 s, the one pending request and its 300/60 s limits on a clock
// the test moves, the chat a turn answers, the tool's chat modes, a chat approval filling a
// saved login, and the window's submissions refused for each reason.
#include "app/vault/sign_in.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/platform/credentials.h"
#include "app/platform/session_lock.h"
#include "app/vault/service.h"
#include "app/vault/sign_in_sites.h"
#include "tests/support/temp_dir.h"
#include "tests/vault/vault_parts.h"

namespace qv::vault {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Records what the request slot does to its window. `shown` and `hidden` count calls, so a test
// can tell that a refused request never showed a window, while `size` keeps just the dimensions of
// the latest show().
struct CountingWindow final : SignInWindow {
  bool exists() const override { return true; }
  void show(int width, int height) override {
    ++shown;
    size = {width, height};
  }
  void hide_to_rest() override { ++hidden; }
  int shown = 0;
  int hidden = 0;
  std::pair<int, int> size;
};

// Builds an unsaved login: the id and revision are empty. An empty `password` leaves the key out
// of `fields` altogether instead of storing "", which is how a test gets a login that has a
// username but nothing to fill.
Item login(std::string website, std::string username, std::string password, std::string title = "site") {
  Item item{"", "login", std::move(title), "", {}, ""};
  item.fields["website"] = std::move(website);
  item.fields["username"] = std::move(username);
  if (!password.empty()) item.fields["password"] = std::move(password);
  return item;
}

// The ports a sign-in takes, answered by the test's functions; an unset one answers nothing.
struct SignInTestNames final : SignInNames {
  // Fixed to English because the tests compare the sign-in's sentences word for word.
  std::string language() const override { return "en"; }
  std::string companion_name(std::string_view) const override { return "Quon"; }
};

// Both functions are called without a check, so a test must set them before the port is used:
// calling an empty std::function throws std::bad_function_call. The methods are not coroutines
// themselves; they hand back the Task the function made.
struct SignInTestDesktop final : BotDesktop {
  std::function<Task<Result<DesktopCapture>>(std::string)> on_capture;
  std::function<Task<Result<void>>(std::string, std::string, std::string)> on_type;
  Task<Result<DesktopCapture>> capture(std::string companion_id) const override {
    return on_capture(std::move(companion_id));
  }
  Task<Result<void>> type(std::string companion_id, std::string username, std::string password) const override {
    return on_type(std::move(companion_id), std::move(username), std::move(password));
  }
};

// Like the desktop port, this one calls its functions unchecked, so a test that swaps in its own
// browser has to set both, even when it expects no request to reach the page.
struct SignInTestBrowser final : BotBrowser {
  std::function<Task<Result<OrderedJson>>(std::string, std::string, OrderedJson)> on_request;
  std::function<bool(std::string_view)> on_human_control;
  Task<Result<OrderedJson>> request(std::string companion_id, std::string operation, OrderedJson payload) const override {
    return on_request(std::move(companion_id), std::move(operation), std::move(payload));
  }
  bool human_control(std::string_view companion_id) const override { return on_human_control(companion_id); }
};

// Here an unset function is allowed and gives the empty answer: no route, no task, or an empty
// list. The fixture relies on this, as it sets just `on_running_reply`.
struct SignInTestRoutes final : ChatRoutes {
  std::function<std::optional<ChatRoute>(std::string_view)> on_running_reply;
  std::function<std::optional<LiveTask>(std::string_view)> on_live_task;
  std::function<std::vector<LiveTask>()> on_live_tasks;
  std::function<std::optional<std::string>(std::string_view)> on_scheduling_run;
  std::optional<ChatRoute> running_reply(std::string_view conversation_id) const override {
    return on_running_reply ? on_running_reply(conversation_id) : std::nullopt;
  }
  std::optional<LiveTask> live_task(std::string_view task_id) const override {
    return on_live_task ? on_live_task(task_id) : std::nullopt;
  }
  std::vector<LiveTask> live_tasks() const override { return on_live_tasks ? on_live_tasks() : std::vector<LiveTask>(); }
  std::optional<std::string> scheduling_run(std::string_view task_id) const override {
    return on_scheduling_run ? on_scheduling_run(task_id) : std::nullopt;
  }
};

// A channel reply runs in this conversation.
constexpr std::string_view kChatConversation = "chat-conversation";

// The tool's waits: each runs `pass` (which moves the fixture's clock) and then `during`.
class SignInWaitClock final : public TimeSource {
 public:
  SignInWaitClock(std::function<void(std::chrono::milliseconds)> pass, std::function<Task<void>()> during)
      : pass_(std::move(pass)), during_(std::move(during)) {}
  // Reads the real clock and steady() does too; just sleeping and waiting are faked. Code that
  // needs the moved time has to be given the fixture's `now` instead, as the vault and the request
  // slot are.
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return system_time().steady(); }
  // Returns without real time passing, so a 300 s time-out runs through at once. The clock moves
  // first and `during_` runs second, so whatever acts inside the wait sees the time at its end.
  // The cast drops parts of a millisecond: a sleep of 1,500,000 ns moves the clock by 1 ms.
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    pass_(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    co_await during_();
  }
  // The blocking form can only move the clock: it is no coroutine, so it has no way to await
  // `during_`.
  void wait(std::chrono::nanoseconds d) const override { pass_(std::chrono::duration_cast<std::chrono::milliseconds>(d)); }

 private:
  std::function<void(std::chrono::milliseconds)> pass_;
  std::function<Task<void>()> during_;
};

// A real vault in a temporary folder, the request slot and the sign-in on one moved clock:
// every wait of the tool moves it by its length.
struct Fixture {
  // Member order matters here. Members are built from top to bottom and destroyed from bottom to
  // top, so the folder outlives the vault in it, and `sign_in`, declared last, goes before the
  // clock and the ports it points to.
  test::TempDir dir;
  AsyncRuntime runtime{1, 2};
  // Starts one hour past the clock's epoch, so the start differs from a default time_point.
  // ms_since_start() subtracts the same hour and has to change along with it.
  Steady::time_point now = Steady::time_point() + 1h;
  // The Unix time in milliseconds at the fixture's start. It stays fixed; the slot's wall clock
  // adds the time moved since, so after 300 s it reads 1,000,000 + 300,000 = 1,300,000.
  std::uint64_t wall = 1'000'000;
  // The clock lambdas read `now` through `this`, so moving `now` is enough to age the vault's
  // unlock and the pending request together, and a Fixture must stay at the address where it was
  // built.
  std::shared_ptr<Vault> vault = std::make_shared<Vault>(test_vault_parts(dir.path(), [this] { return now; }));
  std::shared_ptr<SecureLoginPending> pending =
      std::make_shared<SecureLoginPending>([this] { return wall + ms_since_start(); }, [this] { return now; });
  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();
  std::vector<std::pair<std::string, OrderedJson>> browser_calls;
  std::vector<std::pair<std::string, std::string>> typed;
  // The page's answer to "login_form". The tab, origin and submit address given here come back in
  // the payload of "login_fill", so a test that changes them changes what it should expect there.
  OrderedJson form = OrderedJson::parse(
      R"({"found":true,"fields":1,"secure":true,"origin":"https://example.com","topOrigin":"https://example.com","submitsTo":"https://example.com/session","tabId":"main"})");
  // Runs synchronously right after `now` has moved, for looking at the state or raising a stop.
  // Work that must be awaited, such as submit(), belongs in `during_wait`.
  std::function<void(Steady::duration)> on_wait;
  // Runs inside a wait of the tool, as the window's commands would beside it.
  std::function<Task<void>()> during_wait;
  SignInTestDesktop desktop;
  SignInTestBrowser browser;
  SignInTestRoutes routes;
  SignInWaitClock clock{[this](std::chrono::milliseconds d) {
                          now += d;
                          if (on_wait) on_wait(d);
                        },
                        [this]() -> Task<void> {
                          if (during_wait) co_await during_wait();
                        }};
  std::unique_ptr<SecureSignIn> sign_in;

  // Wires the sign-in to the fixture. `parts.time`, `parts.runtime` and the three ports are plain
  // pointers to members, so the fixture keeps ownership and has to outlive each tool call.
  Fixture() {
    pending->set_window(window);
    SignInParts parts;
    parts.vault = vault;
    parts.pending = pending;
    parts.names = std::make_shared<SignInTestNames>();
    parts.time = &clock;
    parts.runtime = &runtime;
    sign_in = std::make_unique<SecureSignIn>(std::move(parts));
    // Makes `kChatConversation` the one conversation with a chat behind it; a turn in another
    // conversation counts as asked at the computer. tool() picks between the two through
    // `from_chat`.
    routes.on_running_reply = [](std::string_view conversation_id) -> std::optional<ChatRoute> {
      if (conversation_id != kChatConversation) return std::nullopt;
      return ChatRoute{"telegram-1", "4242"};
    };
    desktop.on_capture = [](std::string) -> Task<Result<DesktopCapture>> { co_return DesktopCapture{"iVBOR", std::nullopt}; };
    desktop.on_type = [this](std::string, std::string user, std::string password) -> Task<Result<void>> {
      typed.emplace_back(std::move(user), std::move(password));
      co_return ok();
    };
    browser.on_human_control = [](std::string_view) { return false; };
    // Logs each operation before answering it, so `browser_calls` shows the order in which the
    // page was asked. `form` is read at the time of the call, so a test can replace it after the
    // fixture is built. Other operations report a finished sign-in.
    browser.on_request = [this](std::string, std::string op, OrderedJson payload) -> Task<Result<OrderedJson>> {
      browser_calls.emplace_back(op, payload);
      if (op == "login_form") co_return form;
      co_return OrderedJson::parse(R"({"status":"done","url":"https://example.com/home"})");
    };
    sign_in->ports() = {&desktop, &browser, &routes};
  }
  // Milliseconds the test has moved the clock, zero in a new fixture.
  std::uint64_t ms_since_start() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - (Steady::time_point() + 1h)).count());
  }
  // Starts the coroutine on the runtime and blocks the test's thread until it ends; an exception
  // thrown inside comes out of get(). Callbacks run on the runtime while the test waits here, so
  // what they wrote can be read once this returns.
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
  }
  // Unlocks before saving and leaves the vault unlocked. A test about a locked vault must
  // therefore lock it after its last save. The ASSERT leaves just this helper on failure, not the
  // calling test.
  void save(Item item) {
    vault->unlock().mark_unlocked();
    ASSERT_TRUE(vault->save(std::move(item)).ok());
  }
  // Runs one tool call to its end and returns the JSON text the model would get. With no `approve`
  // there is nobody to ask in the chat, and with no `stop` the call ends by an answer, a refusal
  // or its time-out.
  std::string tool(std::string name, OrderedJson args, bool from_chat = false, SignInApproval approve = {},
                   std::shared_ptr<StopSignal> stop = nullptr) {
    SignInCall call;
    call.companion_id = "quon";
    call.tool = std::move(name);
    call.arguments = std::move(args);
    call.conversation_id = from_chat ? kChatConversation : "desktop-conversation";
    call.run_id = "run-1";
    call.approve = std::move(approve);
    call.stop = std::move(stop);
    return run(sign_in->run_tool(std::move(call)));
  }
};

// Gives "" for a successful answer and also for text that is no JSON object: parsing with
// exceptions off yields a discarded value, which is_object() rejects. An expected error is
// therefore compared by its full sentence.
std::string error_text(const std::string& answer) {
  const Json parsed = Json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : "";
}

TEST(SignInSites, OriginsHostsAndSiteKeys) {
  struct OriginCase {
    std::string typed;
    std::optional<std::string> origin;
  };
  const std::vector<OriginCase> origins = {
      {"  example.com  ", "https://example.com"},
      {"\u00A0example.com\u3000\n", "https://example.com"},  // pasted: Unicode white space around it
      {"https://Login.Example.com:8443/path?q=1", "https://login.example.com:8443"},
      {"https://example.com:443/", "https://example.com"},
      {"10.0.0.5", "https://10.0.0.5"},
      {"http://example.com", std::nullopt},
      {"localhost", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://bob@example.com", std::nullopt},
      {"https://bob:pw@example.com", std::nullopt},
      {"", std::nullopt},
      {std::string(289, 'a') + ".example.com", std::nullopt},  // 301 bytes
      {std::string(288, 'a') + ".example.com", "https://" + std::string(288, 'a') + ".example.com"},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(sign_in_origin(c.typed), c.origin);
  }
  // The host keeps a port other than the default one, so services on two ports of one machine stay
  // apart. Text that is no URL gives an empty host rather than an error.
  EXPECT_EQ(site_host("https://example.com:8443/x"), "example.com:8443");
  EXPECT_EQ(site_host("https://example.com:443/x"), "example.com");
  EXPECT_EQ(site_host("not a url"), "");

  struct KeyCase {
    std::string saved, address;
    bool same;
  };
  const std::vector<KeyCase> keys = {
      {"example.com", "https://example.com", true},
      {"www.example.com", "https://example.com", true},
      {"https://example.com:443", "https://example.com", true},
      {" https://EXAMPLE.com/login ", "https://example.com/other", true},
      {"\u2003example.com\u00A0", "https://example.com", true},
      {"example.com:8443", "https://example.com", false},
      {"http://example.com", "https://example.com", false},
      {"mail.example.com", "https://example.com", false},
      {"example.org", "https://example.com", false},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.saved + " / " + c.address);
    EXPECT_EQ(login_site_key(c.saved, c.address), c.same);
  }
}

TEST(SignInSites, HiddenSecretsPerCompanionForNineHundredSeconds) {
  Steady::time_point now = Steady::time_point() + 1h;
  HiddenSecrets secrets([&] { return now; });
  // The same value is recorded twice on purpose: the text below must still show one "[hidden]" for
  // each occurrence.
  secrets.record("quon", "pa\"ss\\word");
  secrets.record("quon", "pa\"ss\\word");
  secrets.record("quon", "plain-secret");
  // The password is pa"ss\word, and inside JSON it appears escaped as pa\"ss\\word. Both spellings
  // have to go, since tool output may carry the value either raw or as part of a JSON string.
  EXPECT_EQ(secrets.hide("quon", R"(typed plain-secret and {"v":"pa\"ss\\word"} raw pa"ss\word)"),
            R"(typed [hidden] and {"v":"[hidden]"} raw [hidden])");
  EXPECT_EQ(secrets.hide("other", "plain-secret"), "plain-secret") << "another companion's text keeps it";
  // The limit is exclusive: 899 s after recording the value is still hidden, at exactly 900 s it
  // is not. The hide() at 899 s does not restart the period, or the last check would still find it
  // hidden.
  now += 899s;
  EXPECT_EQ(secrets.hide("quon", "plain-secret"), "[hidden]");
  now += 1s;
  EXPECT_EQ(secrets.hide("quon", "plain-secret"), "plain-secret") << "after 900 s it is no longer hidden";
}

TEST(SignInSites, SavedLoginsAndSavingTypedValues) {
  Fixture f;
  // A new vault starts locked, and `first` reports that. It lets a caller tell "locked" from
  // "unlocked, but nothing saved for this site", which would both look like an empty list.
  EXPECT_EQ(saved_logins_for_site(*f.vault, "https://example.com").first, true) << "locked";
  f.save(login("www.example.com", "alice", "one", "Example"));
  f.save(login("example.com", "nopass", ""));
  f.save(login("example.org", "carol", "three"));
  auto [locked, saved] = saved_logins_for_site(*f.vault, "https://example.com");
  EXPECT_FALSE(locked);
  ASSERT_EQ(saved.size(), 1u) << "a login without a password and another site's are not offered";
  EXPECT_EQ(saved[0].title, "Example");
  EXPECT_EQ(saved[0].username, "alice");

  // A login is matched by site and username. Alice's exists, so its password and website are
  // rewritten and its title is kept; bob has none, so an item is added and titled with the host.
  // That makes 3 + 1 = 4 items.
  ASSERT_TRUE(save_sign_in(*f.vault, "https://example.com", "alice", "new-one").ok());
  ASSERT_TRUE(save_sign_in(*f.vault, "https://example.com", "bob", "bobs").ok());
  auto items = f.vault->file().load();
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 4u) << "alice's login is updated in place, bob's is added";
  // Counted so that a second alice entry, added beside the old one instead of replacing its
  // password, fails the test.
  int alice = 0;
  for (const auto& item : *items) {
    if (item.fields.count("username") && item.fields.at("username") == "alice") {
      ++alice;
      EXPECT_EQ(item.fields.at("password"), "new-one");
      EXPECT_EQ(item.fields.at("website"), "https://example.com");
      EXPECT_EQ(item.title, "Example");
    }
    if (item.fields.count("username") && item.fields.at("username") == "bob") {
      EXPECT_EQ(item.title, "example.com");
    }
  }
  EXPECT_EQ(alice, 1);
  f.vault->unlock().lock();
  EXPECT_EQ(save_sign_in(*f.vault, "https://example.com", "x", "y").error().message, kVaultLocked);
}

// Which chat a turn answers: a running channel reply first, then the live background task
// its run names, then the live task its run scheduled; a desktop turn has none.
TEST(SignInChatRoute, ChannelRepliesAndTheBackgroundTasksOfAChat) {
  // The two routes differ in channel and chat, so a result shows which source supplied it, not
  // merely that one was found.
  const ChatRoute owner{"telegram-1", "4242"};
  const ChatRoute group{"matrix-2", "!room:example.org"};
  // Live tasks with the chat each belongs to. "t-room" is live but has no route, which must give
  // the same answer as no chat. std::less<> lets find() take a string_view without building a
  // string.
  const std::map<std::string, std::optional<ChatRoute>, std::less<>> live = {
      {"t-chat", owner}, {"t-room", std::nullopt}, {"t-check", group}, {"t-blank", owner}};
  // Which run scheduled each task. "t-done" appears here but not among the live tasks, so its run
  // must find nothing. "t-blank" has an empty scheduling run and a live route: without a check for
  // an empty run id, a turn with no run would match it and answer the owner's chat.
  const std::map<std::string, std::string, std::less<>> scheduled_by = {
      {"t-chat", "run-ack-chat"}, {"t-check", "run-ack-check"}, {"t-room", "run-ack-room"}, {"t-blank", ""},
      {"t-done", "run-ack-done"}};
  SignInTestRoutes sources;
  sources.on_running_reply = [&](std::string_view conversation_id) -> std::optional<ChatRoute> {
    if (conversation_id == "conv-telegram") return owner;
    return std::nullopt;
  };
  sources.on_live_task = [&](std::string_view task_id) -> std::optional<LiveTask> {
    auto it = live.find(task_id);
    if (it == live.end()) return std::nullopt;
    return LiveTask{it->first, it->second};
  };
  sources.on_live_tasks = [&] {
    std::vector<LiveTask> all;
    for (const auto& [id, route] : live) all.push_back({id, route});
    return all;
  };
  sources.on_scheduling_run = [&](std::string_view task_id) -> std::optional<std::string> {
    auto it = scheduled_by.find(task_id);
    if (it == scheduled_by.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string name;
    std::string conversation;
    std::string run;
    std::optional<ChatRoute> route;
  };
  // For "the running reply comes first" the two sources disagree: the conversation gives `owner`
  // and the run "background-t-check" gives `group`, so the result shows the order. The bare prefix
  // "background-" leaves an empty task id, which matches no task. "run-ack-check" goes the other
  // way round: the live tasks are searched for one scheduled by that run, and "t-check" leads to
  // `group`.
  const std::vector<Case> cases = {
      {"a channel turn", "conv-telegram", "run-7", owner},
      {"the running reply comes first", "conv-telegram", "background-t-check", owner},
      {"a desktop chat turn", "conv-desktop", "run-7", std::nullopt},
      {"a background task a chat handed over", "conv-desktop", "background-t-chat", owner},
      {"a background task of a group chat", "", "background-t-check", group},
      {"a room's background task", "conv-desktop", "background-t-room", std::nullopt},
      {"a background task no longer running", "conv-desktop", "background-t-done", std::nullopt},
      {"the bare prefix", "conv-desktop", "background-", std::nullopt},
      {"a run that scheduled a chat's task", "conv-desktop", "run-ack-check", group},
      {"a run that scheduled a room's task", "conv-desktop", "run-ack-room", std::nullopt},
      {"a run whose task has ended", "conv-desktop", "run-ack-done", std::nullopt},
      {"no run id", "conv-desktop", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secure_login_background_run(&sources, c.conversation, c.run), c.route);
  }
  EXPECT_EQ(secure_login_background_run(nullptr, "conv-telegram", "background-t-chat"), std::nullopt)
      << "nothing wired: no chat";
}

TEST(SignInRequests, OneRequestUntilItsDeadline) {
  Fixture f;
  SecureLoginRequest request;
  request.surface = "desktop";
  // The answer object is kept, since it is how the opener learns what became of its request once
  // the slot has moved on.
  auto first = f.pending->open(request, 300s, nullptr);
  ASSERT_TRUE(first.ok());
  const auto opened = f.pending->current();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id.size(), 32u);
  // Deadlines are given in wall-clock milliseconds for display, here 1,000,000 + 300,000, while
  // the slot measures them on the steady clock. The fixture moves both together.
  EXPECT_EQ(opened->expires_at, f.wall + 300'000);
  f.now += 299s;
  // One second before the deadline the slot is still taken. This refused open() leaves the window
  // alone, which is why `shown` ends at 2 after three attempts.
  EXPECT_EQ(f.pending->open(request, 60s, nullptr).error().message, kAnotherSignInOpen);
  f.now += 1s;
  // At exactly 300 s the old request counts as expired. Opening a new one closes the old answer
  // first, so whoever waits on it is released instead of waiting on a request that no longer
  // exists.
  auto second = f.pending->open(request, 60s, nullptr);
  ASSERT_TRUE(second.ok()) << "past its deadline the first request is replaced";
  EXPECT_EQ((*first)->state(), SignInAnswer::State::closed);
  EXPECT_EQ(f.pending->current()->expires_at, f.wall + 300'000 + 60'000);
  EXPECT_EQ(f.window->shown, 2);
  // finish() is given the id of the open request, stores the outcome in its answer and empties the
  // slot. The window is hidden this once; replacing the first request did not hide it.
  f.pending->finish(f.pending->current()->id, std::string(kCancelOutcome), nullptr);
  EXPECT_EQ((*second)->value(), kCancelOutcome);
  EXPECT_FALSE(f.pending->current());
  EXPECT_EQ(f.window->hidden, 1);
}

// The tool's time-out by where the person asked from, read from the request it opened.
TEST(SignInTool, ChatModesAndTheirLimits) {
  struct Case {
    std::string name;
    std::string tool;
    bool from_chat;
    bool unlocked;
    int logins;
    std::string error;
    // Empty when the call must return without opening a request at all, otherwise the time the
    // form stays open in milliseconds.
    std::optional<std::uint64_t> timeout_ms;
  };
  const std::string no_answer = "The user did not answer the sign-in form. Nothing was typed.";
  // At the computer the form stays open for 300 s, whether or not the vault is unlocked. From a
  // chat it gets 60 s, since the person has to walk over, and the error says why the chat could
  // not settle it. A locked vault is reported as such even though a login is saved, and with two
  // matching logins no form opens, because the user can name the account in the chat.
  const std::vector<Case> cases = {
      {"desktop at the computer", "computer_vm", false, true, 0, no_answer, 300'000},
      {"browser at the computer", "computer_browser", false, false, 0, no_answer, 300'000},
      {"desktop from a chat", "computer_vm", true, true, 1,
       "The user asked from a chat, and a desktop sign-in can only be answered at the computer. Nothing was typed. "
       "Tell them that now and ask them to answer the sign-in form there.",
       60'000},
      {"vault locked from a chat", "computer_browser", true, false, 1,
       "The user asked from a chat, and the vault is locked: it opens only at the computer, with the password of the "
       "Linux account, so the saved login for example.com could not be approved from the chat. Nothing was typed. Tell "
       "them that now: unlock the vault in Quonvelli on the computer, or answer the sign-in form there, then ask again.",
       60'000},
      {"no login from a chat", "computer_browser", true, true, 0,
       "The user asked from a chat, and no login for example.com is saved in the vault, so it could not be approved "
       "from the chat. Nothing was typed. Tell them that now: the sign-in form opens on the computer, so they can "
       "answer it there or save the login in the vault first.",
       60'000},
      {"several logins from a chat", "computer_browser", true, true, 2,
       "Several logins for example.com are saved in the vault. Ask the user which account (its username) to use, then "
       "call sign_in again with account set to it. Nothing was typed.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < c.logins; ++i) f.save(login("example.com", "user" + std::to_string(i), "pw"));
    // Set after the saves, because save() leaves the vault unlocked. The explicit unlock is needed
    // too: with no logins to save, nothing else would have opened it.
    if (c.unlocked) f.vault->unlock().mark_unlocked();
    else f.vault->unlock().lock();
    std::optional<std::uint64_t> expires;
    // The request is gone by the time the tool returns, so its deadline has to be picked up during
    // a wait. If the tool never waits with a request open, `expires` stays empty.
    f.on_wait = [&](Steady::duration) {
      if (auto r = f.pending->current()) expires = r->expires_at;
    };
    const std::string answer = f.tool(c.tool, OrderedJson{{"site", "example.com"}}, c.from_chat);
    EXPECT_EQ(error_text(answer), c.error) << answer;
    // The difference equals the time-out only because the request is opened before the clock
    // moves: for a chat 1,060,000 - 1,000,000 = 60,000. A wait added ahead of the opening would
    // show up here as a larger number.
    EXPECT_EQ(expires ? std::optional<std::uint64_t>(*expires - f.wall) : std::nullopt, c.timeout_ms);
    EXPECT_FALSE(f.pending->current()) << "no request stays open";
    EXPECT_EQ(f.window->shown, c.timeout_ms ? 1 : 0);
    if (c.timeout_ms) {
      // The desktop form is shown at 400 x 700 and the browser form at 400 x 500.
      EXPECT_EQ(f.window->size, (std::pair<int, int>{400, c.tool == "computer_vm" ? 700 : 500}));
    }
    EXPECT_TRUE(f.typed.empty());
  }
}

// Forms the window is never opened for.
TEST(SignInTool, FormsThatOpenNoRequest) {
  struct Case {
    std::string name;
    // The page may report `fields` as a count or as a list of field names, and both forms are
    // covered: the number 2 and a list naming "password" twice lead to the same refusal.
    std::string form;
    bool person_holds_control;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no form", R"({"found":false,"fields":[],"secure":true,"origin":"https://example.com"})", false,
       "This page has no sign-in form. Open the page with the username or password field, then call sign_in."},
      {"two password fields counted", R"({"found":true,"fields":2,"secure":true,"origin":"https://example.com"})",
       false, "This page has several password fields, so it is not a plain sign-in. Ask the user to take control."},
      {"two password fields listed",
       R"({"found":true,"fields":["username","password","password"],"secure":true,"origin":"https://example.com"})",
       false, "This page has several password fields, so it is not a plain sign-in. Ask the user to take control."},
      {"unencrypted", R"({"found":true,"fields":["username","password"],"secure":false,"origin":"http://example.com"})",
       false, "This page would send the password without encryption, so the form was not opened. Tell the user."},
      {"person holds the browser", R"({"found":true,"fields":1,"secure":true,"origin":"https://example.com"})", true,
       "The user has control of this browser. Wait for them to hand it back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.form = OrderedJson::parse(c.form);
    // Replaces the fixture's browser for this case. The ports hold a plain pointer, so this object
    // has to live until the tool call has returned.
    SignInTestBrowser browser;
    browser.on_human_control = [&](std::string_view) { return c.person_holds_control; };
    browser.on_request = [&](std::string, std::string op, OrderedJson) -> Task<Result<OrderedJson>> {
      f.browser_calls.emplace_back(op, OrderedJson());
      co_return f.form;
    };
    f.sign_in->ports().browser = &browser;
    EXPECT_EQ(error_text(f.tool("computer_browser", OrderedJson::object())), c.error);
    EXPECT_EQ(f.window->shown, 0);
    // While the person holds control the page is not even asked for its form. In the other cases a
    // single request is made, so a refused form is never followed by a fill.
    EXPECT_EQ(f.browser_calls.size(), c.person_holds_control ? 0u : 1u);
  }
}

TEST(SignInTool, AChatApprovalFillsTheChosenSavedLogin) {
  Fixture f;
  f.save(login("example.com", "Alice", "alices-secret"));
  f.save(login("example.com", "bob", "bobs-secret"));
  std::vector<std::string> asked;
  // Stands in for the approval in the chat: std::nullopt means approved, a string is the reason
  // for a refusal. It stays in a local variable for the whole call, because a lambda coroutine
  // reads its captures from the lambda object itself.
  SignInApproval approve = [&](std::string title, std::string text, std::string site,
                               OrderedJson args) -> Task<std::optional<std::string>> {
    asked = {title, text, site, args.dump()};
    co_return std::nullopt;
  };
  // The account is matched after trimming Unicode white space, dropping a leading "@" and ignoring
  // case, so " @ALICE " selects "Alice". Without it, two saved logins for one site would end in
  // the question which account to use.
  const std::string answer = f.tool("computer_browser", OrderedJson{{"account", "\u00A0 @ALICE \u3000"}}, true, approve);
  EXPECT_EQ(answer,
            R"({"fill":true,"state":"done","saved":false,"note":"The sign-in form was submitted and the page left it. The values were never shown to you. Verify the page with view. If it asks for a code, ask the user to take control.","url":"https://example.com/home"})");
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], "Sign in with a saved login");
  EXPECT_EQ(asked[1],
            "Sign in to example.com as Alice with the login saved in your vault. The password goes from the vault "
            "straight into the page and never passes through the chat.");
  EXPECT_EQ(asked[2], "example.com");
  // First the form is read, then it is filled. The fill repeats the tab, origin and submit address
  // from that reading, and carries the username as saved, not as typed in `account`.
  ASSERT_EQ(f.browser_calls.size(), 2u);
  EXPECT_EQ(f.browser_calls[1].first, "login_fill");
  EXPECT_EQ(f.browser_calls[1].second.dump(),
            R"({"tabId":"main","origin":"https://example.com","submitsTo":"https://example.com/session","password":"alices-secret","username":"Alice"})");
  // Filling a login also records its password for this companion, so later text that repeats it is
  // masked. The function takes no fixture: the record is shared by the process and can outlast
  // this test.
  EXPECT_EQ(hide_secret_values("quon", "echo alices-secret"), "echo [hidden]");
}

TEST(SignInTool, ARefusedChatApprovalAndAStoppedTurn) {
  {
    Fixture f;
    f.save(login("example.com", "alice", "pw"));
    // The refusal's own sentence becomes the tool's error unchanged, and no request is left
    // behind.
    SignInApproval refuse = [](std::string, std::string, std::string, OrderedJson) -> Task<std::optional<std::string>> {
      co_return std::string("The user declined.");
    };
    EXPECT_EQ(error_text(f.tool("computer_browser", OrderedJson::object(), true, refuse)), "The user declined.");
    EXPECT_FALSE(f.pending->current());
  }
  {
    Fixture f;
    auto stop = std::make_shared<StopSignal>();
    // The stop arrives inside the tool's first wait, when the request is already open. The tool
    // must notice it after the wait, report the stop instead of a time-out, free the slot and hide
    // the window.
    f.on_wait = [&](Steady::duration) { stop->request(); };
    EXPECT_EQ(error_text(f.tool("computer_vm", OrderedJson::object(), false, {}, stop)),
              "The turn was stopped. Nothing was typed.");
    EXPECT_FALSE(f.pending->current());
    EXPECT_EQ(f.window->hidden, 1);
  }
}

// The window's answers while the tool waits: each refusal leaves the request open, and the
// first usable one is typed and ends it.
TEST(SignInSubmit, RefusalsKeepTheRequestOpen) {
  Fixture f;
  f.save(login("example.org", "carol", "pw"));
  // The id is copied out, as the loaded list is a temporary that ends with this statement.
  std::string other_site_item = f.vault->file().load()->front().id;
  // Locked again for the submissions below, so that saving a typed login is refused as "locked".
  // Typing without saving needs no vault, which is why the last submission still succeeds.
  f.vault->unlock().lock();
  std::vector<std::pair<std::string, std::string>> answers;
  std::string ok_password, long_password;
  // Each step adds one two-byte character, giving 1,024 characters in 2,048 bytes, which must
  // pass. One more letter makes 1,025 characters in 2,049 bytes and is refused, so the limit
  // cannot be 1,024 bytes.
  for (int i = 0; i < 1024; ++i) ok_password += "\xc3\xa9";
  long_password = ok_password + "e";
  // Plays the window's part inside the tool's wait. It does nothing until a request is open, and a
  // filled `answers` keeps it from submitting a second time in a later wait.
  f.during_wait = [&]() -> Task<void> {
    auto request = f.pending->current();
    if (!request || !answers.empty()) co_return;
    // The order matters. The refusals come first because the last entry is accepted and ends the
    // request; anything after it would be "expired". Saving is asked for twice: without a site it
    // fails as "site", and with one it gets as far as the locked vault.
    const std::vector<Submission> submissions = {
        {"not-the-id", std::nullopt, std::nullopt, std::string("pw"), false, std::nullopt},
        {request->id, std::nullopt, std::nullopt, std::string(""), false, std::nullopt},
        {request->id, std::nullopt, std::string("u"), long_password, false, std::nullopt},
        {request->id, std::nullopt, std::string("u"), std::string("pw"), true, std::nullopt},
        {request->id, std::nullopt, std::string("u"), std::string("pw"), true, std::string("example.com")},
        {request->id, other_site_item, std::nullopt, std::nullopt, false, std::string("example.com")},
        {request->id, std::nullopt, std::string("u"), ok_password, false, std::nullopt},
    };
    for (const auto& s : submissions) {
      // submit() takes its argument by move and the list is const, so each entry is copied first.
      Submission copy = s;
      auto answered = co_await f.sign_in->submit(std::move(copy), nullptr);
      answers.push_back(std::move(answered));
    }
  };
  const std::string answer = f.tool("computer_vm", OrderedJson::object());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"expired", "closed"}, {"empty", "retry"}, {"long", "retry"}, {"site", "retry"},
      {"locked", "retry"},   {"vault", "retry"}, {"done", "closed"}};
  // Compared as a whole list, so a missing, extra or reordered answer fails as well as a wrong
  // one.
  EXPECT_EQ(answers, expected);
  EXPECT_EQ(answer,
            R"({"fill":true,"state":"typed","saved":false,"note":"The values were typed into the focused window and Return was pressed. They were never shown to you. Capture the desktop to see the result."})");
  // One entry proves that none of the refused submissions reached the desktop, and the long
  // password arrives complete.
  ASSERT_EQ(f.typed.size(), 1u);
  EXPECT_EQ(f.typed[0], (std::pair<std::string, std::string>{"u", ok_password}));
}

}  // namespace
}  // namespace qv::vault
