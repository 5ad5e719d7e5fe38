// The frames of MCP App interfaces: the frame request, the partition, the prepared document,
// the cache's life and size, the scheme's answers; and the whole road through the real
// program, from `mcp_app_frame` over the IPC to the frame loaded from `quonmcpapp:`.
#include "app/mcp/app_frames.h"

#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "app/mcp/app_interfaces.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An exact copy of the script that prepare_frame_document inserts, so a change there has to be
// repeated here. It posts the document's height on load and on each resize, but only when the
// height is not zero and differs from the last one sent.
constexpr std::string_view kScript =
    "<script>(()=>{let last=0;const send=()=>{const h=Math.ceil(document.documentElement.scrollHeight);if(h&&h!==last)"
    "{last=h;parent.postMessage({jsonrpc:'2.0',method:'ui/notifications/size-changed',params:{height:h,quonvelli:true}}"
    ",'*');}};addEventListener('load',send);new ResizeObserver(send).observe(document.documentElement);})();</script>";

const std::string kEmptyCsp = frame_csp_text({});

TEST(McpAppFrames, TheDocumentGetsItsPolicyAndScriptInItsHead) {
  // Pins the length, so that a slip in the copy above shows up here and not as a puzzling mismatch
  // in the documents below.
  ASSERT_EQ(kScript.size(), 339u);
  const std::string insertion = "<meta http-equiv=\"Content-Security-Policy\" content=\"a 'b' c\">" + std::string(kScript);
  // Both byte order marks are dropped and the head is found whatever its case or attributes. The
  // double quote in the policy disappears, because it would end the content attribute early. The
  // insertion comes before the title, so the policy is in force ahead of the document's own
  // content.
  EXPECT_EQ(prepare_frame_document("\xEF\xBB\xBF\xEF\xBB\xBF<HTML><HEAD lang=\"en\"><title>t</title>", "a 'b' \"c"),
            "<HTML><HEAD lang=\"en\">" + insertion + "<title>t</title>");
  EXPECT_EQ(prepare_frame_document("<p>no head</p>", "a 'b' c"),
            "<!DOCTYPE html><html><head>" + insertion + "</head><body><p>no head</p></body></html>");
  // "<header>" is no head: the policy never lands in the body.
  EXPECT_EQ(prepare_frame_document("<body><header>t</header></body>", "a 'b' c"),
            "<!DOCTYPE html><html><head>" + insertion + "</head><body><body><header>t</header></body></body></html>");
  // The name must end right after "head": a line break ends it, while the "ers" of "<headers/>"
  // does not.
  EXPECT_EQ(prepare_frame_document("<headers/><head\n><p>x", "a 'b' c"), "<headers/><head\n>" + insertion + "<p>x");
  EXPECT_EQ(prepare_frame_document("<head/><p>x", "a 'b' c"), "<head/>" + insertion + "<p>x");
  // A "<head" never closed is wrapped too.
  EXPECT_EQ(prepare_frame_document("<head", "a 'b' c"),
            "<!DOCTYPE html><html><head>" + insertion + "</head><body><head</body></html>");
}

TEST(McpAppFrames, PartitionsBelongToOneCompanionAndConnection) {
  const std::string p = app_frame_partition("quon", "mcp:notes");
  // The partition becomes a label of the frame's host name, so it has to stay short, lower-case
  // and free of punctuation.
  EXPECT_EQ(p.size(), 24u);
  EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(app_frame_partition("quon", "mcp:notes"), p);
  EXPECT_NE(app_frame_partition("nova", "mcp:notes"), p);
  EXPECT_NE(app_frame_partition("quon", "mcp:files"), p);
  // "a:b" + "c" and "a" + "b:c" read differently thanks to the length.
  EXPECT_NE(app_frame_partition("a:1", "mcp:x"), app_frame_partition("a", "1:mcp:x"));
}

class FrameCacheTest : public ::testing::Test {
 protected:
  // The cache asks this function for the time, so a test ages its frames by moving `now` and never
  // sleeps.
  FrameCacheTest() : cache([this] { return now; }) {
    auto digest = store_mcp_app_document("<head></head><p>app</p>", dir.path());
    // Only EXPECT works here, since the fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(digest);
    sha = *digest;
  }
  FrameRequest request(std::string companion = "quon") const {
    // One https and one http address: only the first survives into the policy that the tests
    // expect.
    return {"mcp:notes", sha, Json::parse(R"({"connectDomains":["https://api.acme.com","http://x.acme.com"]})"),
            std::move(companion)};
  }
  std::string host(const AppFrame& frame) const { return frame.partition + ".localhost"; }

  test::TempDir dir;
  std::string sha;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  AppFrameCache cache;
};

TEST_F(FrameCacheTest, RequestsThatCannotOpenAFrame) {
  // Each case breaks one rule of a request that is otherwise good. The upper-case digest, for
  // instance, keeps its 64 characters, and the companion of 201 bytes is one over the longest
  // accepted below.
  const std::vector<std::pair<std::string, FrameRequest>> cases = {
      {"upper-case digest", {"mcp:notes", "A" + sha.substr(1), Json(), "quon"}},
      {"63-digit digest", {"mcp:notes", sha.substr(1), Json(), "quon"}},
      {"no such document", {"mcp:notes", std::string(64, '0'), Json(), "quon"}},
      {"empty companion", {"mcp:notes", sha, Json(), ""}},
      {"companion of 201 bytes", {"mcp:notes", sha, Json(), std::string(201, 'q')}},
      {"bad connector", {"mcp:no spaces", sha, Json(), "quon"}},
  };
  for (const auto& [name, r] : cases) {
    auto opened = cache.open(r, dir.path());
    ASSERT_FALSE(opened) << name;
    // The same sentence for each case, so the page cannot tell a malformed request from a missing
    // document.
    EXPECT_EQ(opened.error().message, "This interface is no longer available.") << name;
  }
  // The accepting side of the bounds: a companion of exactly 200 bytes, and an "api:" connector
  // with 32 characters.
  EXPECT_TRUE(cache.open({"api:" + std::string(32, 'a'), sha, Json(), std::string(200, 'q')}, dir.path()));
  // A stored file that is not UTF-8 cannot be shown.
  const std::string latin = std::string(64, 'b');
  // The byte E9 alone opens a longer UTF-8 sequence that never comes. The name has the form of a
  // digest, so the request gets past that check.
  std::ofstream(dir.path() / (latin + ".html")) << "\xE9";
  EXPECT_FALSE(cache.open({"mcp:notes", latin, Json(), "quon"}, dir.path()));
}

TEST_F(FrameCacheTest, AFrameIsServedOnItsOwnHostWithStrictHeaders) {
  auto frame = cache.open(request(), dir.path());
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->id.size(), 32u);
  const auto served = cache.serve("/" + frame->id, host(*frame));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "text/html; charset=utf-8");
  Csp csp;
  csp.connect_domains = {"https://api.acme.com"};
  // The http address from the request is gone. The sandbox part is only in the header, because
  // browsers ignore that directive in a meta element; the body's copy of the policy is therefore
  // the plain one.
  EXPECT_EQ(served.headers.at("Content-Security-Policy"),
            frame_csp_text(csp) + "; sandbox allow-scripts allow-same-origin");
  EXPECT_EQ(served.headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(served.headers.at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(served.body, prepare_frame_document("<head></head><p>app</p>", frame_csp_text(csp)));

  const std::string p = frame->partition;
  struct Case {
    std::string path, host;
    int status;
  };
  // Slashes around the id and a query do not matter, nor does the "quonmcpapp." prefix or the
  // host's case. The partition must match exactly: one character less or more, a port, or the
  // partition of another companion gives 404.
  const std::vector<Case> cases = {
      {"//" + frame->id + "//", "quonmcpapp." + p + ".localhost", 200},
      {frame->id, "QUONMCPAPP." + p + ".LOCALHOST", 200},
      {"/" + frame->id + "?reload=1", p + ".localhost", 200},
      {"/", p + ".localhost", 404},
      {"", p + ".localhost", 404},
      {"/" + frame->id, p.substr(1) + ".localhost", 404},
      {"/" + frame->id, p + "0.localhost", 404},
      {"/" + frame->id, p + ".localhost:8080", 404},
      {"/" + frame->id, "127.0.0.1", 404},
      {"/" + frame->id, app_frame_partition("nova", "mcp:notes") + ".localhost", 404},
      {"/" + std::string(32, 'f'), p + ".localhost", 404},
  };
  for (const auto& c : cases) {
    const auto answer = cache.serve(c.path, c.host);
    EXPECT_EQ(answer.status, c.status) << c.path << " on " << c.host;
    // A wrong host and an unknown id get the same empty answer, so a 404 does not reveal whether
    // the frame exists.
    if (c.status == 404) {
      EXPECT_TRUE(answer.body.empty());
      EXPECT_EQ(answer.headers.at("Cache-Control"), "no-store");
    }
  }
}

TEST_F(FrameCacheTest, TheOldestFrameGivesWayAndFramesLastTenMinutesUntilTheNextRequest) {
  std::vector<AppFrame> frames;
  // 32 frames fill the cache exactly, so the next one pushes out frames[0]. Serving that frame
  // just before does not save it: age counts from the opening, not from the last use.
  for (int i = 0; i < 32; ++i) frames.push_back(*cache.open(request(), dir.path()));
  EXPECT_EQ(cache.serve(frames[0].id, host(frames[0])).status, 200);
  frames.push_back(*cache.open(request(), dir.path()));
  EXPECT_EQ(cache.serve(frames[0].id, host(frames[0])).status, 404);
  EXPECT_EQ(cache.serve(frames[1].id, host(frames[1])).status, 200);

  // Eleven minutes on, nothing was swept yet; the next request sweeps them all.
  now += 11min;
  // Serving does not look at the age. Only open() sweeps, so a frame past its ten minutes still
  // loads until somebody opens another.
  EXPECT_EQ(cache.serve(frames[32].id, host(frames[32])).status, 200);
  const auto fresh = cache.open(request("nova"), dir.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(cache.serve(frames[32].id, host(frames[32])).status, 404);
  EXPECT_EQ(cache.serve(fresh->id, host(*fresh)).status, 200);
}

// ---- through the running program ----

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Answer get_frame(std::uint16_t port, const std::string& token, const std::string& target, const std::string& host) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  Answer out{static_cast<int>(res.result_int()), {}, res.body()};
  // Names are stored as the server wrote them, so lookups in this map are case-sensitive, and a
  // repeated header keeps its last value.
  for (const auto& field : res) out.headers[std::string(field.name_string())] = std::string(field.value());
  return out;
}

TEST(McpAppFramesInTheProgram, AChatOpensAFrameThatItsPageLoadsFromTheScheme) {
  test::ProgramHome home;
  // Stored before the program starts, in the data directory of the home it is given, so the
  // document is there when the request names its digest.
  auto digest = store_mcp_app_document("<html><head></head><body>clock</body></html>",
                                       home.data() / "Quonvelli" / "mcp-apps");
  ASSERT_TRUE(digest);
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  auto settings = program.connect("settings");
  ASSERT_TRUE(workspace && settings);
  const OrderedJson request = {{"connector", "mcp:clock"},
                               {"documentSha256", *digest},
                               {"csp",
                                {{"resourceDomains", {"https://cdn.acme.com"}},
                                 // Kept as written but for the white space around it, a port
                                 // with leading zeros included.
                                 {"connectDomains", {"\u00a0https://api.acme.com ", "wss://live.acme.com:000443"}}}},
                               {"companionId", "quon"}};
  // The very request that succeeds from the workspace below, so the refusal depends on the window
  // alone.
  const Json refused = settings->call("mcp_app_frame", {{"request", request}});
  EXPECT_EQ(refused.value("error", ""), "Only a chat can show a connector's interface.") << refused.dump();
  const Json missing = workspace->call("mcp_app_frame", {{"request", {{"connector", "mcp:clock"}}}});
  EXPECT_TRUE(missing.contains("error")) << missing.dump();

  // call_ordered keeps the reply's keys in the order sent, which the check on `keys` relies on.
  const OrderedJson opened = workspace->call_ordered("mcp_app_frame", {{"request", request}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::vector<std::string> keys;
  for (auto it = opened["ok"].begin(); it != opened["ok"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "partition"}));
  const std::string id = opened["ok"]["id"], partition = opened["ok"]["partition"];
  // The program must arrive at the same partition as a direct call with the same companion and
  // connector.
  EXPECT_EQ(partition, app_frame_partition("quon", "mcp:clock"));

  const std::string token = program.info()["schemeToken"];
  const auto frame = get_frame(program.port(), token, "/scheme/quonmcpapp/" + id, partition + ".localhost");
  ASSERT_EQ(frame.status, 200) << frame.body;
  EXPECT_EQ(frame.headers.at("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(frame.headers.at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(frame.headers.at("Cache-Control"), "no-store");
  Csp csp;
  csp.resource_domains = {"https://cdn.acme.com"};
  // The no-break space and the trailing blank are trimmed, while the port stays "000443" and is
  // not shortened to 443.
  csp.connect_domains = {"https://api.acme.com", "wss://live.acme.com:000443"};
  EXPECT_EQ(frame.headers.at("Content-Security-Policy"), frame_csp_text(csp) + "; sandbox allow-scripts allow-same-origin");
  EXPECT_TRUE(frame.body.starts_with("<html><head><meta http-equiv=\"Content-Security-Policy\"")) << frame.body;
  // The inserted policy and script lie between this ending and the beginning checked above, so the
  // stored document is otherwise unchanged.
  EXPECT_TRUE(frame.body.ends_with("</head><body>clock</body></html>")) << frame.body;
  // Another companion's host does not reach it.
  const auto other = get_frame(program.port(), token, "/scheme/quonmcpapp/" + id,
                               app_frame_partition("nova", "mcp:clock") + ".localhost");
  // The id and the token are the same as before; only the host differs, and that alone is enough
  // for a 404.
  EXPECT_EQ(other.status, 404);
  EXPECT_TRUE(other.body.empty());
}

}  // namespace
}  // namespace qv::mcp
