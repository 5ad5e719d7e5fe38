// The loopback callback of a browser sign-in: which requests count as this sign-in's
// redirect, the result page, and the task over a real listener: foreign requests answered
// 400 while it keeps waiting, a decline, a code exchanged at a TLS token endpoint and
// stored, the head cap, the five-second head limit, the 300-second limit and a cancel, with
// the limits ended by the test instead of by time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "app/async/runtime.h"
#include "app/async/sockets.h"
#include "app/connectors/oauth_callback.h"
#include "app/connectors/oauth_sessions.h"
#include "app/core/random.h"
#include "app/platform/process.h"
#include "tests/connectors/entries.h"
#include "tests/support/loopback_client.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/sign_in_peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::connectors::oauth {
namespace {

using namespace std::chrono_literals;
using Kind = CallbackRequest::Kind;

// Every case below changes one thing against these three values: the Host header the request must
// carry, the state it must return, and the issuer that `iss`, if present, must equal after
// decoding.
const CallbackExpectation kExpected{"127.0.0.1:4711", "st-1", "https://auth.test"};

// `extra` holds whole header lines, each with its own CRLF, and replaces the default Host line
// instead of adding to it. Passing an empty string therefore gives a head with no Host at all.
std::string head(const std::string& target, const std::string& extra = "Host: 127.0.0.1:4711\r\n") {
  return "GET " + target + " HTTP/1.1\r\n" + extra + "\r\n";
}

TEST(OAuthCallback, OnlyThisSignInsRedirectCounts) {
  // The longest code accepted. The table tries exactly 8192 bytes, which pass, and one byte more,
  // which is rejected rather than cut short.
  const std::string code8192(8192, 'c');
  struct Case {
    const char* name;
    std::string head;
    Kind kind;
    // Empty for each kind but `code`, so the loop also proves that a rejected or declined request
    // hands no code on.
    std::string code;
  };
  // Values are decoded before they are compared: `st%2D1` matches `st-1`, and `a+b%2Fc` becomes `a
  // b/c`. A repeated `state`, `code` or `iss` is rejected even when both copies are equal and
  // right, while a repeated `error` still declines. A head without its closing blank line is read
  // like a whole one, which the cap test further down relies on.
  const std::vector<Case> cases = {
      {"the redirect with a code", head("/oauth/callback?state=st-1&code=abc"), Kind::code, "abc"},
      {"escapes and plus signs decoded", head("/oauth/callback?state=st%2D1&code=a+b%2Fc"), Kind::code, "a b/c"},
      {"the issuer named", head("/oauth/callback?state=st-1&code=abc&iss=https%3A%2F%2Fauth.test"), Kind::code, "abc"},
      {"a code of 8192 bytes", head("/oauth/callback?state=st-1&code=" + code8192), Kind::code, code8192},
      {"a code of 8193 bytes", head("/oauth/callback?state=st-1&code=" + code8192 + "c"), Kind::rejected, ""},
      {"an empty code", head("/oauth/callback?state=st-1&code="), Kind::rejected, ""},
      {"a code given twice", head("/oauth/callback?state=st-1&code=a&code=a"), Kind::rejected, ""},
      {"a site icon", head("/favicon.ico"), Kind::rejected, ""},
      {"a POST", "POST /oauth/callback?state=st-1&code=abc HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n\r\n", Kind::rejected, ""},
      {"a lower-case method", "get /oauth/callback?state=st-1&code=abc HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n\r\n",
       Kind::rejected, ""},
      {"no target", "GET\r\nHost: 127.0.0.1:4711\r\n\r\n", Kind::rejected, ""},
      {"a target starting //", head("//oauth/callback?state=st-1&code=abc"), Kind::rejected, ""},
      {"an absolute target", head("http://127.0.0.1:4711/oauth/callback?state=st-1&code=abc"), Kind::rejected, ""},
      {"another host", head("/oauth/callback?state=st-1&code=abc", "Host: localhost:4711\r\n"), Kind::rejected, ""},
      {"another port", head("/oauth/callback?state=st-1&code=abc", "Host: 127.0.0.1:4712\r\n"), Kind::rejected, ""},
      {"no Host header", head("/oauth/callback?state=st-1&code=abc", ""), Kind::rejected, ""},
      {"two Host headers", head("/oauth/callback?state=st-1&code=abc", "Host: 127.0.0.1:4711\r\nhost: 127.0.0.1:4711\r\n"),
       Kind::rejected, ""},
      {"a Host header in other case and padded", head("/oauth/callback?state=st-1&code=abc", "hOsT:   127.0.0.1:4711 \r\n"),
       Kind::code, "abc"},
      {"a wrong state", head("/oauth/callback?state=st-2&code=abc"), Kind::rejected, ""},
      {"the right state twice", head("/oauth/callback?state=st-1&state=st-1&code=abc"), Kind::rejected, ""},
      {"no state", head("/oauth/callback?code=abc"), Kind::rejected, ""},
      {"another issuer", head("/oauth/callback?state=st-1&code=abc&iss=https%3A%2F%2Fevil.test"), Kind::rejected, ""},
      {"the issuer twice", head("/oauth/callback?state=st-1&code=abc&iss=https%3A%2F%2Fauth.test&iss=https%3A%2F%2Fauth.test"),
       Kind::rejected, ""},
      {"an error with the right state", head("/oauth/callback?state=st-1&error=access_denied"), Kind::declined, ""},
      {"an error without a value, twice", head("/oauth/callback?state=st-1&error&error"), Kind::declined, ""},
      {"an error with a wrong state", head("/oauth/callback?state=st-9&error=access_denied"), Kind::rejected, ""},
      {"bytes that are not UTF-8", head("/oauth/callback?state=st-1&code=abc", "Host: 127.0.0.1:4711\r\nX: \xff\r\n"),
       Kind::rejected, ""},
      {"a head cut before its end", "GET /oauth/callback?state=st-1&code=abc HTTP/1.1\r\nHost: 127.0.0.1:4711", Kind::code,
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallbackRequest got = read_callback_request(c.head, kExpected);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.code, c.code);
  }

  SCOPED_TRACE("settings without an issuer take any single iss");
  CallbackExpectation any = kExpected;
  // With `kExpected` a foreign `iss` is rejected, as the case "another issuer" shows. Clearing the
  // field drops that comparison, while state and Host still have to match.
  any.issuer.clear();
  EXPECT_EQ(read_callback_request(head("/oauth/callback?state=st-1&code=abc&iss=https%3A%2F%2Fother.test"), any).kind,
            Kind::code);
}

TEST(OAuthCallback, TheReplyIsOneSelfContainedPage) {
  struct Case {
    Kind kind;
    std::string status_line;
    // The word `callback_page` writes into `data-state`. `callback_reply` must choose the same
    // word from the kind, or the two pages compared below differ.
    std::string state;
  };
  for (const auto& c : std::vector<Case>{{Kind::code, "HTTP/1.1 200 OK\r\n", "done"},
                                         {Kind::declined, "HTTP/1.1 200 OK\r\n", "declined"},
                                         {Kind::rejected, "HTTP/1.1 400 Bad Request\r\n", "rejected"}}) {
    SCOPED_TRACE(c.state);
    const std::string reply = callback_reply(c.kind);
    const std::string page = callback_page(c.state);
    // The whole reply is compared, so a header added, dropped or moved fails here. Content-Length
    // counts bytes, not characters, which matters because the page holds UTF-8 text such as "não".
    EXPECT_EQ(reply, c.status_line +
                         "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                         "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
    EXPECT_NE(page.find("data-state=\"" + c.state + "\""), std::string::npos);
    EXPECT_EQ(page.find("__STATE__"), std::string::npos);
  }
  const std::string page = callback_page("declined");
  // The page for one result carries the texts of the others too, in both languages: "You're all
  // set." is found in the declined page. The last entry is one string in two literals, so the
  // content policy has to appear in exactly this order.
  for (const char* text : {"Login recusado.", "Sign-in declined.", "You're all set.", "Este link não funcionou.",
                           "history.replaceState", "default-src 'none'; style-src 'unsafe-inline'; script-src "
                                                   "'unsafe-inline'; img-src data:"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

// The limits of the task, each ended when the test raises its signal.
struct Limits {
  // Signals are shared pointers because the function returned by `sleep()` keeps its own copies,
  // so they stay valid inside the task whatever happens to this struct.
  std::shared_ptr<StopSignal> head = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> deadline = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> never = std::make_shared<StopSignal>();
  // Stands in for a timer: the requested duration only selects which signal to wait for, and no
  // time is measured. One `head` signal serves every connection, so raising it ends all the head
  // limits running at that moment.
  CallbackSleep sleep() const {
    return [head = head, deadline = deadline, never = never](std::chrono::milliseconds d) -> Task<void> {
      // The two limits are told apart by value alone, so they must stay different durations. Any
      // other sleep waits on `never`, which no test raises.
      const StopSignal& signal = d == kCallbackLimit ? *deadline : d == kCallbackHeadLimit ? *head : *never;
      co_await signal.wait();
    };
  }
};

// The task gets pointers into this object, such as the one to `events`. A test must therefore see
// `ended()` return true before the fixture goes out of scope, since destroying `task` does not
// wait for the coroutine.
struct Callback {
  qv::test::TempAppDirs dirs;
  AsyncRuntime rt{2};
  test::ListedCredentials l;
  qv::test::RecordingSink events;
  Limits limits;
  ApiConnection connection;
  std::string attempt = "attempt-1";
  // The same signal goes into the sign-in registry and into the task's context. That is how
  // `cancel_sign_in`, which knows only the connection id, reaches the running task.
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();
  int port = 0;
  std::future<void> task;

  Callback() {
    // Sign-in errors and running sign-ins are looked up by connection id, so a fresh id keeps the
    // results of one test from showing up in another.
    connection.id = random_hex(16);
    connection.name = "Tasks";
    connection.kind = "openapi";
    connection.endpoint = "https://api.example.com/v1";
    connection.enabled = true;
    connection.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
    connection.auth = "oauth";
    Config config;
    config.authorization_url = "https://auth.test/authorize";
    config.client_id = "app";
    config.grant = "authorization_code";
    // With `none` the client has no secret to send, so the token request names it only by
    // `client_id` in the form.
    config.token_auth = "none";
    config.issuer = "https://auth.test";
    connection.oauth = config;
  }

  // Runs in a fixed order: the token address is set before the row is written, the sign-in is
  // registered before the task that ends it starts, and the port is known before the redirect
  // address is built from it.
  void start(const std::string& token_url = "https://auth.test/token", OAuthNetwork network = {}) {
    connection.oauth->token_url = token_url;
    EXPECT_TRUE(write_connection_row(connection).ok());
    SignIns().insert(connection.id, SignIn{attempt, cancel});
    auto listener = std::make_unique<asio::ip::tcp::acceptor>(rt.executor());
    // Port 0 lets the system pick a free port, so tests can run side by side. A failed ASSERT here
    // leaves only `start`, not the calling test, and `task` then has no state to wait on.
    ASSERT_FALSE(open_listener(*listener, {asio::ip::address_v4::loopback(), 0}));
    // Has to come before the context is built: `redirect()` reads `port`, and the listener is
    // moved away there.
    port = listener->local_endpoint().port();
    // State and verifier are fixed here so that tests can write matching redirects and check the
    // token form. The clock returns one constant, so nothing stored depends on when the test runs.
    CallbackContext context{connection, attempt, cancel, std::move(listener), "st-1", "verifier-1",
                            redirect(), fresh_stored_credential(*connection.oauth), l.credentials, &events,
                            std::move(network), Clock{[] { return std::uint64_t{1'900'000'000'000}; }}, limits.sleep(),
                            &rt};
    task = asio::co_spawn(rt.executor(), serve_oauth_callback(std::move(context)), asio::use_future);
  }
  // Meaningful only after `start`, since `port` is 0 until then. The token request must repeat
  // this address exactly as `redirect_uri`.
  std::string redirect() const { return "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // Blocks until the exchange is over, and sends the Host the task expects. A refusal of such a
  // request is therefore due to its target, not its Host.
  std::string get(const std::string& target) const {
    return qv::test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }
  // Returns as soon as the task finishes. The ten seconds only bound a failing run, so a task that
  // hangs fails the test instead of blocking it.
  bool ended() { return task.wait_for(10s) == std::future_status::ready; }
  std::size_t changes() {
    // The task emits events from the runtime's threads, so the list may be read only under the
    // sink's lock.
    std::lock_guard lock(events.mu);
    return std::count_if(events.events.begin(), events.events.end(),
                         [](const auto& e) { return e.first == "settings:connectors-changed"; });
  }
};

bool starts_with(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

// Tries a blocking connect, which needs no running `io_context`. A closed port sets `ec`, and a
// connection that succeeds is closed again on return.
bool listening(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

TEST(OAuthCallback, ForeignRequestsAreRefusedUntilTheRedirectDeclines) {
  Callback c;
  c.start();
  EXPECT_TRUE(starts_with(c.get("/favicon.ico"), "HTTP/1.1 400 Bad Request\r\n"));
  // An error with the wrong state must not count as a decline, or any local request could end the
  // sign-in.
  EXPECT_TRUE(starts_with(c.get("/oauth/callback?state=wrong&error=access_denied"), "HTTP/1.1 400 Bad Request\r\n"));
  // A zero wait only polls: after two refused requests the task must still be running.
  EXPECT_FALSE(c.task.wait_for(0s) == std::future_status::ready);
  const std::string declined = c.get("/oauth/callback?state=st-1&error=access_denied");
  EXPECT_TRUE(starts_with(declined, "HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(declined.find("data-state=\"declined\""), std::string::npos);
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), "Authorization was declined in the browser.");
  EXPECT_FALSE(sign_in_running(c.connection.id));
  // One event for the whole sign-in, so the two refused requests announced nothing.
  EXPECT_EQ(c.changes(), 1u);
  EXPECT_FALSE(listening(c.port)) << "the listener is closed";
}

TEST(OAuthCallback, ACodeIsExchangedWithTheVerifierAndStored) {
  Callback c;
  qv::test::TestCa ca;
  // The certificate has to name `auth.test`, because the client checks the host in the token
  // address, not the loopback address it really connects to.
  const auto issued = ca.issue({"auth.test"});
  qv::test::RawHttpServer token_server(
      [](const qv::test::RawRequest&) {
        return qv::test::RawReply::text(200, R"({"access_token":"at-1","token_type":"Bearer","refresh_token":"rt-1"})",
                                        {{"Content-Type", "application/json"}});
      },
      qv::test::RawTls{issued.cert_pem, issued.key_pem});
  OAuthNetwork network;
  // Any host resolves to loopback, so `auth.test` needs no DNS and its connection lands on the
  // server above.
  network.resolve = [](std::string, int) -> Task<Result<std::vector<std::string>>> {
    co_return std::vector<std::string>{"127.0.0.1"};
  };
  network.allow_loopback = true;
  network.client.proxy = platform::SystemProxy{};
  network.client.test.extra_trust_pem = ca.cert_pem();
  c.start("https://auth.test:" + std::to_string(token_server.port()) + "/token", network);
  const std::string done = c.get("/oauth/callback?state=st-1&code=the-code&iss=https%3A%2F%2Fauth.test");
  EXPECT_NE(done.find("data-state=\"done\""), std::string::npos);
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), std::nullopt);
  // A code is good for one exchange, so a second request, even with the same form, would be wrong.
  ASSERT_EQ(token_server.requests().size(), 1u);
  const auto form = qv::test::parse_form(token_server.requests()[0].body);
  // Pairs in a vector make order, repeats and extra fields count: a stray `client_secret` would
  // fail the comparison. The verifier is the one `start` put into the context.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"grant_type", "authorization_code"}, {"code", "the-code"}, {"redirect_uri", c.redirect()},
      {"code_verifier", "verifier-1"},      {"client_id", "app"}};
  EXPECT_EQ(form, expected);
  // Loads with the settings that `start` changed, token address included, because those are the
  // ones the credential was stored under.
  auto stored = load_stored_credential(c.l.credentials, c.connection.id, *c.connection.oauth);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(stored->access, "at-1");
  EXPECT_EQ(stored->refresh, "rt-1");
  EXPECT_EQ(c.changes(), 1u);
}

TEST(OAuthCallback, AHeadIsReadUpTo16384BytesAndNoFurther) {
  Callback c;
  c.start();
  // The redirect's head with a header that never ends: parsed once the cap is reached.
  std::string bytes = "GET /oauth/callback?state=st-1&error=access_denied HTTP/1.1\r\nHost: " + c.host() + "\r\nX-Pad: ";
  // Fills the unfinished header until the bytes sent equal the cap exactly. No blank line ever
  // comes, so only the cap, or the head limit the test controls, can end the read.
  bytes.resize(kMaxCallbackHeadBytes, 'p');
  auto exchange = std::async(std::launch::async, [&c, &bytes] { return qv::test::raw_exchange(c.port, bytes); });
  if (exchange.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the head was not read at its cap";
    // Reached only on failure: ending the head limit lets the task answer, so `exchange.get()`
    // below returns instead of hanging the run.
    c.limits.head->request();
  }
  const std::string answer = exchange.get();
  EXPECT_TRUE(starts_with(answer, "HTTP/1.1 200 OK\r\n")) << answer.substr(0, 80);
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), "Authorization was declined in the browser.");
}

TEST(OAuthCallback, ASilentClientIsAnswered400AfterFiveSecondsAndTheNextIsServed) {
  Callback c;
  c.start();
  auto silent = std::async(std::launch::async, [&c] { return qv::test::raw_exchange(c.port, ""); });
  // Nothing may arrive while the limit is still running. The short wait is real time, but a slow
  // machine can only make the check easier to pass, not fail it.
  EXPECT_EQ(silent.wait_for(200ms), std::future_status::timeout) << "answered before the head limit";
  c.limits.head->request();
  EXPECT_TRUE(starts_with(silent.get(), "HTTP/1.1 400 Bad Request\r\n"));
  // A raised signal stays raised. Without the reset the next connection's head limit would be over
  // the moment it began.
  c.limits.head->reset();
  EXPECT_TRUE(starts_with(c.get("/oauth/callback?state=st-1&error=x"), "HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(c.ended());
}

// Connections that never send a head, more of them than are read at once, keep the
// browser's redirect waiting for none of them: it is answered while they are still open,
// and they are closed unanswered once the sign-in has ended.
TEST(OAuthCallback, IdleConnectionsNeverHoldBackTheRedirect) {
  Callback c;
  c.start();
  std::vector<std::unique_ptr<qv::test::LoopbackClient>> idle;
  // Four more than the task reads at once, so the idle clients alone fill every place before the
  // redirect arrives.
  for (std::size_t i = 0; i < kMaxCallbackConnections + 4; ++i) {
    idle.push_back(std::make_unique<qv::test::LoopbackClient>(static_cast<std::uint16_t>(c.port)));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto redirect = std::async(std::launch::async, [&c] { return c.get("/oauth/callback?state=st-1&error=access_denied"); });
  if (redirect.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the redirect waited for the idle connections";
    c.limits.head->request();
  }
  const std::string answer = redirect.get();
  EXPECT_TRUE(starts_with(answer, "HTTP/1.1 200 OK\r\n")) << answer.substr(0, 40);
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), "Authorization was declined in the browser.");
  // Only the failure branch above raises this signal. If it is still down, the redirect was
  // answered without any idle client being timed out first.
  EXPECT_FALSE(c.limits.head->requested()) << "no head limit had to pass";
  // An empty read up to the close shows that these clients got no 400, unlike a silent client
  // whose head limit passes.
  for (auto& connection : idle) EXPECT_EQ(connection->read_all(), "");
}

TEST(OAuthCallback, TheSignInEndsAfterThreeHundredSeconds) {
  Callback c;
  c.start();
  // The answer proves the task is already serving when the deadline is raised, and that a refused
  // request does not stop the deadline from ending it.
  EXPECT_TRUE(starts_with(c.get("/favicon.ico"), "HTTP/1.1 400"));
  c.limits.deadline->request();
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), "OAuth sign-in timed out after five minutes.");
  EXPECT_FALSE(sign_in_running(c.connection.id));
  EXPECT_EQ(c.changes(), 1u);
  EXPECT_FALSE(listening(c.port));
}

TEST(OAuthCallback, ACancelEndsTheTaskAtOnceAndRecordsNothing) {
  Callback c;
  c.start();
  EXPECT_TRUE(cancel_sign_in(c.connection.id));
  ASSERT_TRUE(c.ended());
  // Unlike a decline or a timeout, a cancel leaves neither an error nor a change event.
  EXPECT_EQ(last_sign_in_error(c.connection.id), std::nullopt);
  EXPECT_EQ(c.changes(), 0u);
  EXPECT_FALSE(listening(c.port)) << "a later redirect reaches no listener";
}

// Headless Chromium on the pages the task answers, one browser language per address.
Json chromium_pages(const std::vector<std::string>& args) {
  const auto folder = qv::test::source_path("tests/support/clients");
  platform::SpawnOptions options;
  options.argv = {"node", (folder / "oauth_result_page.mjs").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = folder;
  auto ran = platform::run_process(std::move(options), "", 120s);
  EXPECT_TRUE(ran.ok() && ran->status.success()) << (ran.ok() ? ran->err : ran.error().message);
  if (!ran) return {};
  // With exceptions turned off, unreadable output becomes a discarded value that is not an object,
  // so the check below reports it together with both output streams.
  Json out = Json::parse(ran->out, nullptr, false);
  EXPECT_TRUE(out.is_object() && !out.contains("error")) << ran->out << ran->err;
  return out;
}

TEST(OAuthCallback, ABrowserShowsThePageInItsLanguageAndDropsTheQuery) {
  Callback c;
  c.start();
  const std::string base = "http://" + c.host() + "/oauth/callback";
  // The order matters: the stale state is refused and leaves the task listening, while the decline
  // ends it. The other way round the second page would find no listener.
  const Json out = chromium_pages({"en-US", base + "?state=stale&code=x", "pt-BR", base + "?state=st-1&error=access_denied"});
  ASSERT_TRUE(out.contains("pages") && out["pages"].size() == 2u) << out.dump();
  const Json& rejected = out["pages"][0];
  EXPECT_EQ(rejected["status"], 400);
  EXPECT_EQ(rejected["heading"], Json::array({"This link didn't work.\nNothing was connected."}));
  EXPECT_EQ(rejected["lang"], "en");
  const Json& declined = out["pages"][1];
  EXPECT_EQ(declined["status"], 200);
  EXPECT_EQ(declined["heading"], Json::array({"Login recusado.\nNada foi conectado."}));
  EXPECT_EQ(declined["paragraph"], Json::array({"Pode fechar esta aba e tentar de novo no Quonvelli."}));
  EXPECT_EQ(declined["lang"], "pt-BR");
  // The page was opened with `?state=st-1&error=access_denied`, and its script has to rewrite the
  // address to the bare path.
  EXPECT_EQ(declined["address"], base) << "the query with the code leaves the address bar";
  for (const auto& page : out["pages"]) EXPECT_EQ(page["complaints"], Json::array()) << page.dump();
  ASSERT_TRUE(c.ended());
  EXPECT_EQ(last_sign_in_error(c.connection.id), "Authorization was declined in the browser.");
}

}  // namespace
}  // namespace qv::connectors::oauth
