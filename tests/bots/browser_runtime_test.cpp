// The bot browser runtime against a real headless Chromium and loopback pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/bots/browser_bots.h"
#include "app/bots/browser_runtime.h"
#include "app/bots/device_uses.h"
#include "app/core/io_thread.h"
#include "app/platform/program_search.h"
#include "tests/support/fake_time.h"
#include "tests/support/https_proxy_peer.h"
#include "tests/support/loopback_client.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::bots {
namespace {

std::string chromium() { return platform::find_trusted_program("chromium").value_or(""); }

#define NEED_CHROMIUM()                                                         \
  if (chromium().empty()) GTEST_SKIP() << "chromium is not installed (apt-get install chromium)"

// Whether a process of the group, or one naming the profile folder, still runs (a zombie
// waiting for its reaper does not).
bool group_runs(pid_t group, const std::string& profile = "\n") {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (state == 'Z') continue;
    if (pgrp == group) return true;
    std::ifstream cmd(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(profile) != std::string::npos) return true;
  }
  return false;
}

// The group's end, polled: the kernel needs a moment to end every member after SIGKILL.
bool group_alive(pid_t group, const std::string& profile) {
  for (int i = 0; i < 500 && group_runs(group, profile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return group_runs(group, profile);
}

// The TCP ports that processes of the group listen on.
std::vector<std::string> listening_sockets(pid_t group) {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp != group) continue;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", ec)) {
      auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A" && inodes.contains(inode)) listening.push_back(local);
    }
  }
  return listening;
}

test::RawReply html(std::string body) {
  return test::RawReply::text(200, std::move(body), {{"Content-Type", "text/html; charset=utf-8"}});
}

// Every key's browser goes out through one proxy; the reads made on an I/O thread are counted.
class ProxyConnection final : public BrowserConnections {
 public:
  ProxyConnection(std::string proxy, std::optional<std::string> password, std::atomic<int>* io_reads = nullptr)
      : proxy_(std::move(proxy)), password_(std::move(password)), io_reads_(io_reads) {}
  std::vector<std::string> args_for(const std::string&) const override {
    count();
    return {"--proxy-server=" + proxy_};
  }
  std::optional<std::string> proxy_password(const std::string&) const override {
    count();
    return password_;
  }

 private:
  void count() const {
    if (io_reads_ != nullptr && on_io_thread()) ++*io_reads_;
  }
  std::string proxy_;
  std::optional<std::string> password_;
  std::atomic<int>* io_reads_;
};

class BrowserRuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }
  BrowserConfig config() {
    BrowserConfig c;
    c.program = chromium();
    c.profiles = dir_.path() / "browsers";
    c.time = &clock_;
    c.step_timeout = std::chrono::seconds(20);
    return c;
  }
  Result<OrderedJson> send(BrowserBots& bots, const std::string& key, std::string op, OrderedJson args) {
    return run([](BrowserBots& b, std::string k, std::string o, OrderedJson a) -> Task<Result<OrderedJson>> {
      auto session = co_await b.start_browser_runtime(k);
      if (!session) co_return std::move(session).error();
      co_return co_await (*session)->request("main", std::move(o), std::move(a));
    }(bots, key, std::move(op), std::move(args)));
  }

  // The browser of tests/support/unread_browser.py with `options`.
  BrowserConfig unread_browser(const std::string& options) {
    const auto program = dir_.path() / ("unread-browser-" + std::to_string(++programs_));
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nexec /usr/bin/python3 '" << test::source_path("tests/support/unread_browser.py").string()
             << "' " << options << " \"$@\"\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    BrowserConfig c = config();
    c.program = program;
    c.step_timeout = std::chrono::seconds(5);
    return c;
  }

  test::TempDir dir_;
  int programs_ = 0;
  test::FakeTime clock_{1'000'000};
  AsyncRuntime rt_{2, 1};
};

// A loopback page opened with its address allowed; the reader gets the final address, the
// text, a script's value and a picture.
TEST_F(BrowserRuntimeTest, ReadsAnAllowedLoopbackPage) {
  NEED_CHROMIUM();
  test::RawHttpServer server([](const test::RawRequest& r) {
    if (r.target == "/start") return test::RawReply::redirect(302, "/page");
    return html("<html><head><title>Tide table</title></head><body><p>High water at 06:12</p></body></html>");
  });
  BrowserBots bots(config());
  const OrderedJson allow = OrderedJson::array({server.url("/")});
  auto opened = send(bots, "reader", "navigate", OrderedJson{{"url", server.url("/start")}, {"allowPrivate", allow}});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ((*opened)["url"], server.url("/page"));
  EXPECT_EQ((*opened)["title"], "Tide table");

  auto read = send(bots, "reader", "read", OrderedJson{{"kind", "text"}});
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ((*read)["text"], "High water at 06:12");

  auto value = send(bots, "reader", "evaluate", OrderedJson{{"expression", "[document.title, 6 * 7]"}});
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ((*value)["value"], R"(["Tide table",42])");

  auto failed = send(bots, "reader", "evaluate", OrderedJson{{"expression", "no_such_name()"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("The script failed: ReferenceError")) << failed.error().message;

  auto view = send(bots, "reader", "view", OrderedJson::object());
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ((*view)["text"], "High water at 06:12");
  EXPECT_TRUE((*view)["png"].get<std::string>().starts_with("iVBORw0KGgo"));  // the PNG signature in Base64

  auto session = bots.running("reader");
  ASSERT_TRUE(session);
  // DevTools runs over the pipe: no process of the browser listens on any port.
  EXPECT_TRUE(listening_sockets(session->process_group()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(session->profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without approval, a local address is refused by name, before and after a redirect, and a
// page's own request to a loopback server never arrives.
TEST_F(BrowserRuntimeTest, RefusesPrivateAddressesThatWereNotAllowed) {
  NEED_CHROMIUM();
  test::RawHttpServer inner([](const test::RawRequest&) { return html("<p>program's own server</p>"); });
  const std::string inner_origin = "http://127.0.0.1:" + std::to_string(inner.port());
  test::RawHttpServer outer([&](const test::RawRequest& r) {
    if (r.target == "/jump") return test::RawReply::redirect(302, inner.url("/secret"));
    return html("<p>outer</p><img src=\"" + inner.url("/pixel") + "\"><script>fetch('" + inner.url("/xhr") +
                "').catch(() => {})</script>");
  });
  BrowserBots bots(config());
  const OrderedJson allow_outer = OrderedJson::array({outer.url("/")});

  const std::string localhost_origin = "http://localhost:" + std::to_string(inner.port());
  struct Case {
    const char* name;
    std::string url;
    OrderedJson allow;
    std::string refused;
  } cases[] = {
      {"direct", inner.url("/secret"), OrderedJson::array(), inner_origin},
      {"redirect", outer.url("/jump"), allow_outer, inner_origin},
      {"localhost name", localhost_origin + "/", allow_outer, localhost_origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(bots, "bot", "navigate", OrderedJson{{"url", c.url}, {"allowPrivate", c.allow}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The browser refused a local or private address: " + c.refused + ".");
    EXPECT_EQ(refused_private_address(r.error().message).value_or(""), c.refused);
  }

  auto page = send(bots, "bot", "navigate", OrderedJson{{"url", outer.url("/")}, {"allowPrivate", allow_outer}});
  ASSERT_TRUE(page.ok()) << page.error().message;
  auto read = send(bots, "bot", "read", OrderedJson{{"kind", "text"}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["text"], "outer");
  EXPECT_TRUE(inner.requests().empty()) << inner.requests().front().target;

  // Once allowed, the same address opens.
  auto allowed = send(bots, "bot", "navigate",
                      OrderedJson{{"url", inner.url("/secret")}, {"allowPrivate", OrderedJson::array({inner_origin})}});
  ASSERT_TRUE(allowed.ok()) << allowed.error().message;
  EXPECT_EQ((*allowed)["url"], inner.url("/secret"));
}

// A turn that gives back its browser restarts the browser's idle clock: the browser stays
// for the whole idle limit after the turn's end, however long the turn took.
TEST_F(BrowserRuntimeTest, GivingBackTheBrowserRestartsItsIdleClock) {
  NEED_CHROMIUM();
  test::RawHttpServer server([](const test::RawRequest&) { return html("<p>x</p>"); });
  BrowserBots bots(config());
  DeviceUses uses;
  const BrowserUseEnds ends(&rt_, bots);
  uses.browsers().set_given_back(&ends);
  {
    BrowserUseGuard turn(uses, "bot");
    const OrderedJson allow = OrderedJson::array({server.url("/")});
    ASSERT_TRUE(send(bots, "bot", "navigate", OrderedJson{{"url", server.url("/")}, {"allowPrivate", allow}}).ok());
    clock_.advance(std::chrono::milliseconds(100'000));  // the turn goes on without the browser
  }
  const auto ended_at = static_cast<std::int64_t>(clock_.unix_ms());
  for (int i = 0; i < 500 && bots.running("bot")->last_use_ms() != ended_at; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(bots.running("bot")->last_use_ms(), ended_at);

  auto limit = [&uses](const std::string& key) { return uses.browser_idle_limit_secs(key); };
  clock_.advance(std::chrono::milliseconds(100'000));
  EXPECT_EQ(bots.close_idle(limit), 0u);
  clock_.advance(std::chrono::milliseconds(20'001));
  EXPECT_EQ(bots.close_idle(limit), 1u);
  bots.close_all();
}

// Idle browsers close by the injected clock; closing all leaves no process of any group.
TEST_F(BrowserRuntimeTest, IdleAndExitCloseEveryBrowserProcess) {
  NEED_CHROMIUM();
  test::RawHttpServer server([](const test::RawRequest&) { return html("<p>x</p>"); });
  BrowserBots bots(config());
  const OrderedJson allow = OrderedJson::array({server.url("/")});
  for (const char* key : {"a", "b", "c"})
    ASSERT_TRUE(send(bots, key, "navigate", OrderedJson{{"url", server.url("/")}, {"allowPrivate", allow}}).ok());
  ASSERT_EQ(bots.running_count(), 3u);
  const pid_t a = bots.running("a")->process_group();
  const pid_t b = bots.running("b")->process_group();
  const pid_t c = bots.running("c")->process_group();
  const std::string pa = bots.running("a")->profile().string(), pb = bots.running("b")->profile().string(),
                    pc = bots.running("c")->profile().string();

  auto limit = [](const std::string& key) -> std::uint32_t { return key == "b" ? 1'200 : 120; };
  clock_.advance(std::chrono::milliseconds(120'000));
  EXPECT_EQ(bots.close_idle(limit), 0u);  // exactly at the limit: still open
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bots.close_idle(limit), 2u);
  EXPECT_FALSE(group_alive(a, pa));
  EXPECT_FALSE(group_alive(c, pc));
  EXPECT_TRUE(group_runs(b, pb));
  EXPECT_EQ(bots.running_count(), 1u);

  bots.close_all();
  EXPECT_EQ(bots.running_count(), 0u);
  EXPECT_FALSE(group_alive(b, pb));
}

// A browser whose program has not come up yet is listed as starting, and one that never
// comes up leaves no entry behind.
TEST_F(BrowserRuntimeTest, ABrowserIsListedAsStartingUntilItsProgramAnswers) {
  const auto go = dir_.path() / "go";
  const auto program = dir_.path() / "slow-browser";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.02; done\nexit 1\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  BrowserConfig c = config();
  c.program = program;
  BrowserBots bots(c);
  auto started = asio::co_spawn(rt_.io(), bots.start_browser_runtime("slow"), asio::use_future);
  std::vector<BrowserBots::Listed> listed;
  for (int i = 0; i < 3000 && listed.empty(); ++i) {
    listed = bots.listed_browsers();
    if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, "slow");
  EXPECT_FALSE(listed[0].running);
  std::ofstream{go};
  EXPECT_FALSE(started.get().ok());
  EXPECT_TRUE(bots.listed_browsers().empty());
}

// An interrupt stops the running step; closing ends a waiting step and every later one with
// the reason.
TEST_F(BrowserRuntimeTest, InterruptAndCloseEndWaitingSteps) {
  NEED_CHROMIUM();
  // Counted apart from the other requests: the page's own ones (its icon) may come late, and
  // a stop sent before the step has begun would be cleared by the step's start.
  std::mutex mu;
  std::condition_variable hung_cv;
  int hangs = 0;
  test::RawHttpServer server([&](const test::RawRequest& r) {
    if (r.target == "/hang") {
      {
        std::lock_guard lock(mu);
        ++hangs;
      }
      hung_cv.notify_all();
      return test::RawReply::text(200, "").stall();
    }
    return html("<p>x</p>");
  });
  auto hung = [&](int n) {
    std::unique_lock lock(mu);
    return hung_cv.wait_for(lock, std::chrono::seconds(20), [&] { return hangs >= n; });
  };
  // The steps' own limit stays out of the way of a browser that is slow to send the request.
  BrowserConfig slow = config();
  slow.step_timeout = std::chrono::seconds(90);
  BrowserBots bots(slow);
  const OrderedJson allow = OrderedJson::array({server.url("/")});
  ASSERT_TRUE(send(bots, "bot", "navigate", OrderedJson{{"url", server.url("/")}, {"allowPrivate", allow}}).ok());
  auto session = bots.running("bot");
  ASSERT_TRUE(session);
  const OrderedJson hang = OrderedJson{{"expression", "fetch('/hang').then(() => new Promise(() => {}))"}};

  auto stopped = asio::co_spawn(rt_.io(), session->request("main", "evaluate", hang), asio::use_future);
  ASSERT_TRUE(hung(1));
  session->interrupt();
  auto r = stopped.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The step was stopped.");

  auto closed = asio::co_spawn(rt_.io(), session->request("main", "evaluate", hang), asio::use_future);
  ASSERT_TRUE(hung(2));
  bots.close_all();
  r = closed.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The workspace closed.");
  auto after = run(session->request("main", "read", OrderedJson::object()));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "The workspace closed.");
}

// A browser that stops reading its commands fails the step within the steps' limit, or,
// when the answers to its page's requests fill the pipe to it, is stopped within that limit
// with no step running. It is stopped either way, the key's lock goes to the next step, and
// that one gets a fresh browser.
TEST_F(BrowserRuntimeTest, ABrowserThatStopsReadingItsCommandsFailsTheStepAndIsStopped) {
  struct Case {
    const char* name;
    int flood;               // paused requests the page sends once it stops reading
    std::size_t expression;  // bytes of the script the stuck step runs; 0: no step runs
  };
  const std::vector<Case> cases = {
      {"the step's own command fills the pipe", 0, 1u << 20},
      {"answers to the page's requests fill the pipe", 3000, 0},
  };
  // The step the reader session's users run: under the key's lock.
  auto step = [](BrowserBots& bots, std::string expression) -> Task<Result<OrderedJson>> {
    auto lock = bots.browser_lock("reader");
    auto held = co_await lock->lock();
    OrderedJson arguments = OrderedJson::object();
    arguments["expression"] = std::move(expression);
    co_return co_await send_browser_request(bots, "reader", "evaluate", std::move(arguments));
  };
  auto check = [&](const Case& c) {
    BrowserBots bots(unread_browser("--flood " + std::to_string(c.flood)));
    ASSERT_TRUE(run(step(bots, "'stop reading'")).ok());
    auto first = bots.running("reader");
    ASSERT_TRUE(first);
    const pid_t group = first->process_group();

    if (c.expression != 0) {
      std::string script(c.expression, ' ');
      script += "'stuck'";
      auto stuck = asio::co_spawn(rt_.io(), step(bots, script), asio::use_future);
      const bool ended = stuck.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
      if (!ended) ::kill(-group, SIGKILL);  // the pipe breaks, so the test ends
      ASSERT_TRUE(ended) << "the step still waits for the browser to read its pipe";
      auto failed = stuck.get();
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(failed.error().message, "The browser stopped taking commands.");
    } else {
      for (int i = 0; i < 12000 && first->live(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const bool stopped = !first->live();
      if (!stopped) ::kill(-group, SIGKILL);  // the pipe breaks, so the test ends
      EXPECT_TRUE(stopped) << "the browser's page still waits for it to read its pipe";
    }
    EXPECT_FALSE(first->live());
    EXPECT_FALSE(group_alive(group, first->profile().string())) << "the browser that stopped reading still runs";

    auto next = asio::co_spawn(rt_.io(), step(bots, "'next'"), asio::use_future);
    ASSERT_EQ(next.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto fresh = next.get();
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_EQ(fresh->value("value", std::string()), "\"'next'\"");
    auto second = bots.running("reader");
    ASSERT_TRUE(second);
    EXPECT_NE(second->process_group(), group);
    bots.close_all();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A browser that ended by itself is replaced by a fresh one at the next step, and that one
// stays running: closing the ended one looks for the processes of its profile folder before
// the next one uses the folder.
TEST_F(BrowserRuntimeTest, TheNextStepAfterABrowserEndedRunsOnAFreshOne) {
  BrowserBots bots(unread_browser("--exit"));
  auto ended = send(bots, "bot", "evaluate", OrderedJson{{"expression", "'stop reading'"}});
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "The browser ended.");
  for (int i = 0; i < 4000 && bots.running("bot") != nullptr; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(bots.running("bot"), nullptr) << "the browser's end was not noticed";
  auto fresh = send(bots, "bot", "evaluate", OrderedJson{{"expression", "'fresh'"}});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  auto again = send(bots, "bot", "evaluate", OrderedJson{{"expression", "'again'"}});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->value("value", std::string()), "\"'again'\"");
  bots.close_all();
}

// A step the model asks for with members of another type reads them as absent: a tab that is
// not a text is the main tab, an operation that is not a text is refused as unknown, and the
// browser takes the next step.
TEST_F(BrowserRuntimeTest, WronglyTypedStepMembersReadAsAbsent) {
  struct Case {
    const char* name;
    OrderedJson request;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a numeric tab", OrderedJson{{"operation", "evaluate"}, {"tabId", 5}, {"expression", "'typed'"}}, true},
      {"a numeric operation", OrderedJson{{"operation", 5}, {"expression", "'typed'"}}, false},
  };
  BrowserBots bots(unread_browser(""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(browser_tool_call(bots, "bot", c.request, false));
    EXPECT_EQ(result.ok(), c.ok) << (result.ok() ? result->dump() : result.error().message);
    if (c.ok && result.ok()) {
      EXPECT_EQ(result->value("value", std::string()), "\"'typed'\"");
    }
  }
  auto next = send(bots, "bot", "evaluate", OrderedJson{{"expression", "'next'"}});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->value("value", std::string()), "\"'next'\"");
  bots.close_all();
}

// The sign-in requests on a loopback login form: the form is found, a fill on another site
// is refused, a right password signs in and a wrong one is reported with the field cleared.
TEST_F(BrowserRuntimeTest, FindsAndFillsALoginForm) {
  NEED_CHROMIUM();
  test::RawHttpServer server([](const test::RawRequest& r) {
    const std::string form =
        "<form method=post action=/login><input name=user type=email><input name=pass type=password>"
        "<button>Sign in</button></form>";
    if (r.method == "POST") {
      if (r.body.find("pass=hunter2") != std::string::npos)
        return html("<p>Welcome back</p>");
      return html("<p>Wrong password</p>" + form);
    }
    return html(form);
  });
  BrowserBots bots(config());
  const OrderedJson allow = OrderedJson::array({server.url("/")});
  const std::string origin = *address_origin(server.url("/"));
  ASSERT_TRUE(send(bots, "bot", "navigate", OrderedJson{{"url", server.url("/")}, {"allowPrivate", allow}}).ok());

  auto form = send(bots, "bot", "login_form", OrderedJson::object());
  ASSERT_TRUE(form.ok()) << form.error().message;
  EXPECT_EQ(form->dump(), R"({"found":true,"fields":["username","password"],"secure":false,"origin":")" + origin +
                              R"(","topOrigin":")" + origin + R"(","submitsTo":")" + origin + R"(","tabId":"main"})");

  struct Case {
    const char* name;
    std::string origin;
    std::string password;
    std::string status;
  } cases[] = {
      {"another site", "https://elsewhere.example", "hunter2", "next-site"},
      {"a wrong password", origin, "nope", "rejected"},
      {"the right password", origin, "hunter2", "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filled = send(bots, "bot", "login_fill",
                       OrderedJson{{"tabId", "main"}, {"origin", c.origin}, {"submitsTo", origin},
                                   {"password", c.password}, {"username", "ada@example.com"}});
    ASSERT_TRUE(filled.ok()) << filled.error().message;
    EXPECT_EQ((*filled)["status"], c.status);
    if (c.status == "rejected") {
      auto left = send(bots, "bot", "evaluate",
                       OrderedJson{{"expression", "document.querySelector('input[type=password]').value"}});
      ASSERT_TRUE(left.ok());
      EXPECT_EQ((*left)["value"], R"("")");
    }
  }
  auto read = send(bots, "bot", "read", OrderedJson{{"kind", "text"}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["text"], "Welcome back");
  std::vector<std::string> posts;
  for (const auto& r : server.requests())
    if (r.method == "POST") posts.push_back(r.body);
  ASSERT_EQ(posts.size(), 2u);  // the other site's fill sent nothing
  EXPECT_EQ(posts[1], "user=ada%40example.com&pass=hunter2");
}

// The value of a "--name=value" argument of the browser's first process (Chromium may have
// joined its arguments with spaces when it set its title).
std::string browser_arg(pid_t group, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(group) + "/cmdline");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(line.begin(), line.end(), '\0', ' ');
  std::istringstream args(line);
  std::string arg;
  while (args >> arg)
    if (arg.starts_with(name)) return arg.substr(name.size());
  return {};
}

// A page's WebSocket to a loopback server is refused until that address is allowed; the
// browser's way out serves no other program.
TEST_F(BrowserRuntimeTest, WebSocketsToLocalAddressesWaitForApproval) {
  NEED_CHROMIUM();
  test::RawHttpServer inner([](const test::RawRequest&) { return test::RawReply::text(400, ""); });
  test::RawHttpServer outer([](const test::RawRequest&) { return html("<p>outer</p>"); });
  const std::string port = std::to_string(inner.port());
  const std::string inner_origin = "http://127.0.0.1:" + port;
  BrowserBots bots(config());
  const OrderedJson allow_outer = OrderedJson::array({outer.url("/")});
  ASSERT_TRUE(send(bots, "bot", "navigate", OrderedJson{{"url", outer.url("/")}, {"allowPrivate", allow_outer}}).ok());
  auto open_socket = [&](const std::string& url) {
    const std::string script = "new Promise(r => { const s = new WebSocket('" + url +
                               "'); s.onopen = () => r('open'); s.onerror = () => r('error'); })";
    auto r = send(bots, "bot", "evaluate", OrderedJson{{"expression", script}});
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? (*r)["value"].get<std::string>() : std::string();
  };
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(open_socket("ws://" + host + ":" + port + "/ws"), R"("error")");
  }
  EXPECT_TRUE(inner.requests().empty()) << inner.requests().front().target;

  // Another program of this computer gets nothing from the browser's proxy.
  const pid_t group = bots.running("bot")->process_group();
  const std::string proxy = browser_arg(group, "--proxy-server=http://127.0.0.1:");
  ASSERT_FALSE(proxy.empty());
  test::LoopbackClient stranger(static_cast<std::uint16_t>(std::stoi(proxy)));
  ASSERT_TRUE(stranger.connected());
  stranger.write("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
  EXPECT_EQ(stranger.read_all(), "");
  EXPECT_TRUE(inner.requests().empty());

  auto allowed = send(bots, "bot", "navigate",
                      OrderedJson{{"url", outer.url("/")}, {"allowPrivate", OrderedJson::array({inner_origin})}});
  ASSERT_TRUE(allowed.ok()) << allowed.error().message;
  open_socket("ws://127.0.0.1:" + port + "/ws");
  ASSERT_TRUE(inner.wait_for_requests(1, std::chrono::seconds(10)));
  const auto arrived = inner.requests().front();
  EXPECT_EQ(arrived.target, "/ws");
  EXPECT_EQ(arrived.header("Upgrade").value_or(""), "websocket");
}

// Behind a SOCKS connection proxy the browser still goes out through the address check, so a
// page's WebSocket to this computer is refused there (Chromium alone would skip the proxy for
// loopback and connect).
TEST_F(BrowserRuntimeTest, WebSocketsBehindASocksConnectionAreChecked) {
  NEED_CHROMIUM();
  test::RawHttpServer inner([](const test::RawRequest&) { return test::RawReply::text(400, ""); });
  test::RawHttpServer outer([](const test::RawRequest&) { return html("<p>outer</p>"); });
  test::RawHttpServer socks([](const test::RawRequest&) { return test::RawReply::text(400, ""); });
  BrowserConfig c = config();
  const std::string socks_address = "socks5://127.0.0.1:" + std::to_string(socks.port());
  c.connections = std::make_shared<ProxyConnection>(socks_address, std::nullopt);
  BrowserBots bots(c);
  const OrderedJson allow_outer = OrderedJson::array({outer.url("/")});
  ASSERT_TRUE(send(bots, "bot", "navigate", OrderedJson{{"url", outer.url("/")}, {"allowPrivate", allow_outer}}).ok());
  const pid_t group = bots.running("bot")->process_group();
  EXPECT_FALSE(browser_arg(group, "--proxy-server=http://127.0.0.1:").empty());
  EXPECT_TRUE(browser_arg(group, "--proxy-server=socks5").empty());
  const std::string script = "new Promise(r => { const s = new WebSocket('ws://127.0.0.1:" +
                             std::to_string(inner.port()) + "/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); })";
  auto r = send(bots, "bot", "evaluate", OrderedJson{{"expression", script}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)["value"].get<std::string>(), R"("error")");
  EXPECT_TRUE(inner.requests().empty());
}

// Behind an https connection proxy too the browser goes out only through the address check,
// which signs in to the proxy over TLS: a public page is read through it while a page's
// WebSocket to this computer is refused; a wrong or missing password fails the page with the
// proxy's refusal, and no log line holds the password.
TEST_F(BrowserRuntimeTest, AnHttpsConnectionProxyIsReachedThroughTheAddressCheck) {
  NEED_CHROMIUM();
  test::TestCa ca;
  const std::string trust = (dir_.path() / "ca.pem").string();
  std::ofstream(trust) << ca.cert_pem();
  test::ScopedEnv trusted("SSL_CERT_FILE", trust);
  test::TempAppDirs app_dirs;
  test::RawHttpServer inner([](const test::RawRequest&) { return test::RawReply::text(400, ""); });
  test::RawHttpServer far([](const test::RawRequest&) {
    return html("<html><head><title>Far away</title></head><body><p>Through the proxy</p></body></html>");
  });
  const std::string password = "Proxy-Pass-5517";
  const test::TestCertificate cert = ca.issue({"localhost"});
  test::HttpsProxyPeer proxy(cert.cert_pem, cert.key_pem, "ann", password, far.port());
  const std::string proxy_address = "https://ann@localhost:" + std::to_string(proxy.port());

  // The connection file and the credential store are read on the blocking pool.
  std::atomic<int> reads_on_io_threads{0};
  auto browsers = [&](std::optional<std::string> saved) {
    BrowserConfig c = config();
    c.runtime = &rt_;
    c.connections = std::make_shared<ProxyConnection>(proxy_address, saved, &reads_on_io_threads);
    return std::make_unique<BrowserBots>(c);
  };
  {
    auto bots = browsers(password);
    auto opened = send(*bots, "signed-in", "navigate", OrderedJson{{"url", "http://93.184.215.14/page"}});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ((*opened)["title"], "Far away");
    auto read = send(*bots, "signed-in", "read", OrderedJson{{"kind", "text"}});
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ((*read)["text"], "Through the proxy");
    const auto asked = proxy.connects();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const auto& c) { return c.target == "93.184.215.14:80"; }));
    const pid_t group = bots->running("signed-in")->process_group();
    EXPECT_FALSE(browser_arg(group, "--proxy-server=http://127.0.0.1:").empty());
    EXPECT_TRUE(browser_arg(group, "--proxy-server=https").empty());
    const std::string script = "new Promise(r => { const s = new WebSocket('ws://127.0.0.1:" +
                               std::to_string(inner.port()) +
                               "/ws'); s.onopen = () => r('open'); s.onerror = () => r('error'); })";
    auto socket = send(*bots, "signed-in", "evaluate", OrderedJson{{"expression", script}});
    ASSERT_TRUE(socket.ok()) << socket.error().message;
    EXPECT_EQ((*socket)["value"].get<std::string>(), R"("error")");
    EXPECT_TRUE(inner.requests().empty());
  }

  const std::string refused = "The browser's connection proxy localhost:" + std::to_string(proxy.port()) +
                              " refused the sign-in: check the user name and password of the browser's connection.";
  struct Case {
    const char* key;
    std::optional<std::string> saved;
    std::string url;
  } cases[] = {
      {"wrong-page", "not-the-password", "http://93.184.215.14/page"},
      {"wrong-tunnel", "not-the-password", "https://93.184.215.14/"},
      {"none", std::nullopt, "http://93.184.215.14/page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto bots = browsers(c.saved);
    auto opened = send(*bots, c.key, "navigate", OrderedJson{{"url", c.url}});
    ASSERT_FALSE(opened.ok()) << opened->dump();
    EXPECT_EQ(opened.error().message, refused);
  }
  std::ifstream log_file(app_dirs.local() / "quonvelli.log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find("not-the-password"), std::string::npos) << log;
  EXPECT_EQ(reads_on_io_threads.load(), 0);
}

}  // namespace
}  // namespace qv::bots
