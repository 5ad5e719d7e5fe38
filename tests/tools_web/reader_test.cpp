#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/async/async_mutex.h"
#include "app/core/json.h"
#include "app/tools/web/web.h"
#include "tests/support/limit_clock.h"
#include "tests/support/program_child.h"
#include "tests/tools_web/web_fixture.h"

namespace qv::tools::web {
namespace {

using namespace std::chrono_literals;
using qv::test::RawReply;
using qv::test::RawRequest;
using test_support::WebSite;

std::string path_of(const RawRequest& r) { return r.target.substr(0, r.target.find('?')); }

std::string words(std::size_t chars) {
  std::string out;
  while (out.size() < chars) out += "word ";
  out.resize(chars);
  return out;
}

class WebReaderTest : public ::testing::Test {
 protected:
  WebReaderTest()
      : site_([this](const RawRequest& r) { return route(r); }) {}

  RawReply route(const RawRequest& r) {
    const std::string p = path_of(r);
    const std::string self = "https://site.test:" + std::to_string(site_port());
    if (p == "/page")
      return RawReply::text(200,
                            "<html><head><title>The &amp; Title</title></head><body><nav>menu</nav><main><h1>Hi</h1>"
                            "<p>Body with <a href=\"/next\">a link</a>.</p></main></body></html>",
                            {{"Content-Type", "text/html; charset=utf-8"}});
    if (p == "/api") return RawReply::text(200, R"({"b":1,"a":[true]})", {{"Content-Type", "application/json"}});
    if (p == "/api-missing")
      return RawReply::text(404, R"({"error":"none"})", {{"Content-Type", "application/json; charset=utf-8"}});
    if (p == "/api-caps") return RawReply::text(404, R"({"error":"none"})", {{"Content-Type", "Application/JSON"}});
    if (p == "/gone") return RawReply::text(404, "<p>no</p>", {{"Content-Type", "text/html"}});
    if (p == "/busy") return RawReply::text(503, "down", {{"Content-Type", "text/plain"}});
    if (p == "/teapot") return RawReply::text(418, "tea", {{"Content-Type", "text/plain"}});
    if (p == "/to-private") return RawReply::redirect(302, "https://private.test/");
    if (p == "/to-mapped") return RawReply::redirect(301, "https://mapped.test/");
    if (p == "/to-metadata") return RawReply::redirect(307, "https://169.254.169.254/latest/meta-data");
    if (p == "/to-http") return RawReply::redirect(302, "http://other.test:" + std::to_string(site_port()) + "/plain");
    if (p == "/to-nowhere") return RawReply::text(302, "", {});
    if (p.starts_with("/loop")) return RawReply::redirect(302, "/loop" + std::to_string(p.size()));
    if (p == "/plain") return RawReply::text(200, "plain text", {{"Content-Type", "text/plain"}});
    if (p == "/long") return RawReply::text(200, words(40000), {{"Content-Type", "text/plain"}});
    if (p == "/pdf") return RawReply::text(200, "%PDF-1.7", {{"Content-Type", "application/pdf"}});
    if (p == "/untyped") return RawReply::text(200, "bytes", {});
    if (p == "/check")
      return RawReply::text(200, "<html><body><script>go()</script><p>One moment.</p></body></html>",
                            {{"Content-Type", "text/html"}});
    if (p == "/write" && r.method == "POST") return RawReply::text(201, "created it", {{"Content-Type", "text/plain"}});
    if (p == "/write-moved") return RawReply::redirect(302, self + "/write");
    if (p == "/drop") {
      RawReply dropped;
      dropped.drop();
      return dropped;
    }
    if (p == "/refused") return RawReply::text(403, "no", {{"Content-Type", "text/html"}});
    if (p == "/silent") return RawReply().stall();
    return RawReply::text(500, "unrouted");
  }

  int site_port() const { return port_; }

  Result<std::string> fetch(OrderedJson arguments, std::string method = "GET") {
    return test_support::run_on(rt_, fetch_public_page(services_, arguments, nullptr, std::move(method)));
  }
  std::string url(std::string_view path, std::string_view host = "site.test") const { return site_.url(host, path); }

  void SetUp() override {
    port_ = site_.port();
    services_ = site_.services();
  }

  AsyncRuntime rt_{2, 1};
  int port_ = 0;
  WebSite site_;
  WebServices services_;
};

TEST_F(WebReaderTest, AnswersPagesAndApisInTheirShapes) {
  struct Case {
    const char* name;
    OrderedJson arguments;
    std::string method;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"html page", OrderedJson{{"url", url("/page")}}, "GET",
       R"({"content":"# Hi\nBody with [a link](https://site.test:)" + std::to_string(port_) +
           R"(/next) .","url":")" + url("/page") + R"(","title":"The & Title","untrusted":true})"},
      {"json api", OrderedJson{{"url", url("/api")}}, "GET",
       R"({"url":")" + url("/api") + R"(","method":"GET","status":200,"data":{"b":1,"a":[true]},"untrusted":true})"},
      {"json 404 stays an answer", OrderedJson{{"url", url("/api-missing")}}, "GET",
       R"({"url":")" + url("/api-missing") + R"(","method":"GET","status":404,"data":{"error":"none"},"untrusted":true})"},
      {"http read as https", OrderedJson{{"url", "http://site.test:" + std::to_string(port_) + "/plain"}}, "GET",
       R"({"content":"plain text","url":")" + url("/plain") + R"(","title":"","untrusted":true})"},
      {"redirect to http followed as https", OrderedJson{{"url", url("/to-http")}}, "GET",
       R"({"content":"plain text","url":")" + url("/plain", "other.test") + R"(","title":"","untrusted":true})"},
      {"write answered with text", OrderedJson{{"url", url("/write")}, {"body", {{"x", 1}}}}, "POST",
       R"({"url":")" + url("/write") + R"(","method":"POST","status":201,"data":"created it","untrusted":true})"},
      {"long page, first part", OrderedJson{{"url", url("/long")}}, "GET", ""},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.arguments, c.method);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    if (!c.answer.empty()) {
      EXPECT_EQ(*r, c.answer) << c.name;
    }
  }
}

TEST_F(WebReaderTest, RefusesAndExplainsWhatItCannotRead) {
  const std::string other = "The other attempts also failed — the companion browser is not available in this build; "
                            "the model provider could not read it either: this provider has no hosted reader.";
  struct Case {
    const char* name;
    OrderedJson arguments;
    std::string method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an address", OrderedJson{{"url", "site.test/page"}}, "GET", "Provide a valid public HTTPS URL."},
      {"head over http", OrderedJson{{"url", "http://site.test/page"}}, "HEAD",
       "Only public HTTPS pages without embedded credentials can be read."},
      {"redirect to a private host", OrderedJson{{"url", url("/to-private")}}, "GET",
       "Local and private web addresses cannot be read."},
      {"redirect to a mapped loopback", OrderedJson{{"url", url("/to-mapped")}}, "GET",
       "Local and private web addresses cannot be read."},
      {"redirect to link-local", OrderedJson{{"url", url("/to-metadata")}}, "GET",
       "Local and private web addresses cannot be read."},
      {"redirect without location", OrderedJson{{"url", url("/to-nowhere")}}, "GET", "Web page redirect has no location."},
      {"endless redirects", OrderedJson{{"url", url("/loop")}}, "GET", "Web page redirected too many times."},
      {"write redirected", OrderedJson{{"url", url("/write-moved")}}, "POST",
       "API write redirected; no redirect was followed. Read the resource before retrying."},
      {"gone", OrderedJson{{"url", url("/gone")}}, "GET",
       "This page is gone (HTTP 404 Not Found). Check the address, or search for the page that replaced it."},
      {"json type in capitals", OrderedJson{{"url", url("/api-caps")}}, "GET",
       "This page is gone (HTTP 404 Not Found). Check the address, or search for the page that replaced it."},
      {"teapot", OrderedJson{{"url", url("/teapot")}}, "GET", "Web page returned HTTP 418 I'm a teapot."},
      {"refused, no fallback", OrderedJson{{"url", url("/refused")}}, "GET",
       "This site refused a plain reader (HTTP 403 Forbidden): it wants a real browser session. Open the page with "
       "computer_browser, or read a mirror or another source. " + other},
      {"unavailable, no fallback", OrderedJson{{"url", url("/busy")}}, "GET",
       "The site failed to answer (HTTP 503 Service Unavailable). Retrying right away will most likely fail the same "
       "way; try another source. " + other},
      {"pdf", OrderedJson{{"url", url("/pdf")}}, "GET",
       "This response (application/pdf) is not readable text, and the model provider could not read it: this provider "
       "has no hosted reader."},
      {"no content type", OrderedJson{{"url", url("/untyped")}}, "GET",
       "This response () is not readable text, and the model provider could not read it: this provider has no hosted "
       "reader."},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.arguments, c.method);
    ASSERT_FALSE(r.ok()) << c.name << ": " << *r;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

TEST_F(WebReaderTest, StopsAtSixRequestsAndNeverSendsToARefusedRedirect) {
  auto looped = fetch(OrderedJson{{"url", url("/loop")}});
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(site_.requests().size(), 6u);
  auto refused = fetch(OrderedJson{{"url", url("/to-private")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(site_.requests().size(), 7u);  // only the first hop reached a server
}

TEST_F(WebReaderTest, PagesLongTextsByCharacters) {
  auto first = fetch(OrderedJson{{"url", url("/long")}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto a = parse_ordered_json_or_discarded(*first);
  EXPECT_EQ(a["content"].get<std::string>().size(), 18000u);
  EXPECT_EQ(a["total_chars"], 40000);
  EXPECT_EQ(a["next_offset"], 18000);
  auto last = fetch(OrderedJson{{"url", url("/long")}, {"offset", 36000}});
  ASSERT_TRUE(last.ok());
  auto b = parse_ordered_json_or_discarded(*last);
  EXPECT_EQ(b["content"].get<std::string>().size(), 4000u);
  EXPECT_EQ(b["total_chars"], 40000);
  EXPECT_FALSE(b.contains("next_offset"));
  auto beyond = fetch(OrderedJson{{"url", url("/long")}, {"offset", 50000}});
  ASSERT_TRUE(beyond.ok());
  auto c = parse_ordered_json_or_discarded(*beyond);
  EXPECT_EQ(c["content"], "");
  EXPECT_EQ(c["total_chars"], 40000);
}

TEST_F(WebReaderTest, KeepsThePlainReadOfABotCheckWhenNoFallbackReadsIt) {
  auto r = fetch(OrderedJson{{"url", url("/check")}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(parse_ordered_json_or_discarded(*r)["content"], "One moment.");
  auto lines = site_.log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "web fetch kept the plain read: the companion browser is not available in this build; the model provider "
            "could not read it either: this provider has no hosted reader");
}

TEST_F(WebReaderTest, SendsTheReadersHeadersAndTheJsonBody) {
  ASSERT_TRUE(fetch(OrderedJson{{"url", url("/write")}, {"body", {{"k", "v"}}}}, "POST").ok());
  auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"k":"v"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/html, text/plain");
  EXPECT_EQ(requests[0].header("accept-language"), "en-US,en;q=0.9,pt-BR;q=0.8");
  EXPECT_NE(requests[0].header("user-agent").value_or("").find("Chrome/140.0.0.0"), std::string::npos);
}

// A scripted reader session: always there, its requests answered by the test and its lock a
// real one that another read may hold.
struct ReaderTestBrowser final : BrowserReader {
  std::function<Task<Result<OrderedJson>>(std::string, std::string, OrderedJson)> on_send;
  mutable AsyncMutex reader_lock;
  mutable std::optional<AsyncMutex::Guard> held;
  bool available() const override { return true; }
  Task<Result<OrderedJson>> send(std::string session, std::string operation, OrderedJson arguments) const override {
    return on_send(std::move(session), std::move(operation), std::move(arguments));
  }
  Task<void> lock() const override { held.emplace(co_await reader_lock.lock()); }
  void unlock() const override { held.reset(); }
  Task<void> sleep(std::chrono::milliseconds pause) const override {
    std::lock_guard lock(pauses_mu);
    pauses.push_back(pause);
    co_return;
  }
  mutable std::mutex pauses_mu;
  mutable std::vector<std::chrono::milliseconds> pauses;  // guarded by pauses_mu
};

// The companion browser is not part of this build; a scripted one plays its part here. A
// page it lands on passes the same public-address check as a plain read, and a read that
// finds the reader session busy waits for it instead of giving up on the browser.
TEST_F(WebReaderTest, TheBrowserFallbackKeepsToPublicAddressesAndWaitsForTheReaderSession) {
  auto browser = std::make_shared<ReaderTestBrowser>();
  std::mutex mu;
  std::vector<std::string> operations;  // guarded by mu
  std::string landing = "https://private.test/after-redirect";
  browser->on_send = [&](std::string, std::string operation, OrderedJson) -> Task<Result<OrderedJson>> {
    std::lock_guard lock(mu);
    operations.push_back(operation);
    if (operation == "navigate") co_return OrderedJson{{"url", landing}};
    co_return OrderedJson{{"text", "The page as the browser shows it."}};
  };
  const auto sent = [&] {
    std::lock_guard lock(mu);
    return operations;
  };
  services_.browser = browser;

  const std::string head = "This site refused a plain reader (HTTP 403 Forbidden): it wants a real browser session. "
                           "Open the page with computer_browser, or read a mirror or another source. The other "
                           "attempts also failed — ";
  auto landed_private = fetch(OrderedJson{{"url", url("/refused")}});
  ASSERT_FALSE(landed_private.ok());
  EXPECT_EQ(landed_private.error().message,
            head + "the browser could not open it either: Local and private web addresses cannot be read.; the model "
                   "provider could not read it either: this provider has no hosted reader.");
  EXPECT_EQ(sent(), std::vector<std::string>{"navigate"});  // nothing was read from the private page
  EXPECT_FALSE(browser->held.has_value()) << "the lock is given back on a failed read";

  landing = url("/refused");
  const std::string through_browser = R"({"content":"The page as the browser shows it.","url":")" + url("/refused") +
                                      R"(","title":"","untrusted":true,"via":"browser"})";
  auto read = fetch(OrderedJson{{"url", url("/refused")}});
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, through_browser);

  // Another read holds the session: this one waits its turn, touching nothing meanwhile, and
  // reads through the browser once the other lets go.
  std::optional<AsyncMutex::Guard> other(test_support::run_on(rt_, browser->reader_lock.lock()));
  const std::size_t before = sent().size();
  std::optional<Result<std::string>> waited;
  std::thread reading([&] { waited.emplace(fetch(OrderedJson{{"url", url("/refused")}})); });
  const bool queued = test::eventually([&] { return browser->reader_lock.waiting() == 1; }, 20s);
  const std::size_t while_waiting = sent().size();
  other.reset();
  reading.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(while_waiting, before);
  ASSERT_TRUE(waited && waited->ok()) << (waited ? waited->error().message : std::string("no answer"));
  EXPECT_EQ(**waited, through_browser);
}

// The browser reads a page it opened at most four times, a second and a half apart, and takes
// the first readable text.
TEST_F(WebReaderTest, TheBrowserReadsAnOpenedPageFourTimesASecondAndAHalfApartAtMost) {
  struct Case {
    std::string name;
    std::function<std::string(int read)> text;
    int reads;
    std::optional<std::string> error;  // none: the browser's text answers
  };
  const std::vector<Case> cases = {
      {"no text ever", [](int) { return std::string("  "); }, 4,
       "the browser opened it, but the page shows no readable text or stays behind a human check"},
      {"text on the third read", [](int n) { return n < 3 ? std::string() : std::string("Read at last."); }, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto browser = std::make_shared<ReaderTestBrowser>();
    std::mutex mu;
    int reads = 0;  // guarded by mu
    browser->on_send = [&](std::string, std::string operation, OrderedJson) -> Task<Result<OrderedJson>> {
      std::lock_guard lock(mu);
      if (operation == "navigate") co_return OrderedJson{{"url", url("/refused")}};
      co_return OrderedJson{{"text", c.text(++reads)}};
    };
    services_.browser = browser;
    auto r = fetch(OrderedJson{{"url", url("/refused")}});
    std::lock_guard lock(mu);
    EXPECT_EQ(reads, c.reads) << c.name;
    {
      std::lock_guard paused(browser->pauses_mu);
      EXPECT_EQ(browser->pauses, std::vector<std::chrono::milliseconds>(static_cast<std::size_t>(c.reads - 1), 1500ms))
          << c.name;
    }
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message.find("The other attempts also failed — " + *c.error +
                                       "; the model provider could not read it either: this provider has no hosted reader."),
                std::string::npos)
          << c.name << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_NE(r->find("Read at last."), std::string::npos) << c.name << ": " << *r;
    }
  }
}

// A transport error names the host, never the address with its query.
TEST_F(WebReaderTest, TransportErrorsCarryNoQuery) {
  auto r = fetch(OrderedJson{{"url", url("/drop?key=sk-VERY-SECRET")}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message.starts_with("Could not read web page: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("sk-VERY-SECRET"), std::string::npos) << r.error().message;
}

// A page that is never answered, read or written to, ends at the reader's 20 seconds,
// measured on the client's clock.
TEST_F(WebReaderTest, APageThatNeverAnswersEndsAfterTwentySeconds) {
  for (const std::string method : {"GET", "POST"}) {
    const std::size_t before = site_.requests().size();
    qv::test::LimitClock clock([&] { return site_.requests().size() > before; });
    services_.client.test.clock = &clock.time;
    auto r = fetch(OrderedJson{{"url", url("/silent")}}, method);
    ASSERT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.error().message, "Could not read web page: The request to site.test took longer than 20 seconds and was stopped.")
        << method;
    EXPECT_EQ(site_.requests().size(), before + 1) << method;
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{20s}) << method;
  }
}

}  // namespace
}  // namespace qv::tools::web
