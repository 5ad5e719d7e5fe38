// The interfaces of MCP tools: the content-security rules, the card's fields, the store, and
// the fetch after a tool call against the official MCP App example server and an SDK server
// that gets its interfaces wrong in each way it can.
#include "app/mcp/app_interfaces.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/mcp/client.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

namespace fs = std::filesystem;

// Starts the coroutine on the runtime's executor and blocks the test's own thread until it ends.
// get() hands back the result and rethrows whatever the task threw, so an exception fails the test
// that called.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Binary mode keeps the bytes unchanged, which the comparisons of stored documents need. A file
// that cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(McpAppCsp, DomainEntries) {
  struct Case {
    // Json and not a string, so that the table can also hold entries that are not text, such as 42
    // and null.
    Json entry;
    bool kept;
  };
  // Several rows come in pairs on either side of a limit. Port 65535 is kept and 65536 refused;
  // zeros in front are dropped before the range is judged, so 000443 is 443, while 00000 is 0 and
  // refused. A label of 63 letters is kept and one of 64 refused. Capitals are accepted in the
  // host but not in the scheme.
  const std::vector<Case> cases = {
      {"https://*.cdn-assets.acme.com", true},
      {"  https://latest.contest.io\t", true},  // "test" inside a label is fine
      {"https://ACME.com", true},
      {"wss://live.acme.com:65535", true},
      {"wss://live.acme.com:443", true},
      {"wss://live.acme.com:000443", true},  // leading zeros name the same port
      {"wss://live.acme.com:0000000000443", true},
      {"\u00a0https://acme.com\u3000", true},  // Unicode white space around it goes too
      {"https://shop.test", false},
      {"https://localhost:8443", false},
      {"https://printer.local", false},
      {"http://acme.com", false},
      {"HTTPS://acme.com", false},
      {"acme.com", false},
      {"https://10.0.0.1.nip.io", false},
      {"https://nip.io", false},
      {"https://app.sslip.io", false},
      {"wss://live.acme.com:0", false},
      {"wss://live.acme.com:00000", false},
      {"wss://live.acme.com:065536", false},
      {"wss://live.acme.com:65536", false},
      {"https://acme.com:", false},
      {"https://acme.com:44a", false},
      {"https://acme.com/path", false},
      {"https://acme.com/", false},
      {"https://acme.com?q=1", false},
      {"https://192.168.1.1", false},
      {"https://acme.com.", false},
      {"https://-acme.com", false},
      {"https://acme-.com", false},
      {"https://acme.c0m", false},
      {"https://acme.c", false},
      {"https://com", false},
      {"https://*.", false},
      {"https://" + std::string(64, 'a') + ".com", false},
      {"https://" + std::string(63, 'a') + ".com", true},
      {42, false},
      {nullptr, false},
  };
  // The entry is printed as JSON, so its quotes show the white space at either end and tell text
  // from other types.
  for (const auto& c : cases) EXPECT_EQ(accept_csp_domain(c.entry), c.kept) << c.entry.dump();
}

TEST(McpAppCsp, ListsAreSortedWithoutDuplicatesAndKeepTheFirst64) {
  // The loop adds s169 down to s100, 70 different names in falling order; then come a repeat of
  // s100 and an http entry that must be refused. Starting from 100 gives every number three
  // digits, so text order is also number order.
  Json many = Json::array();
  for (int i = 69; i >= 0; --i) many.push_back("https://s" + std::to_string(100 + i) + ".acme.com");
  many.push_back("https://s100.acme.com");
  many.push_back("http://s000.acme.com");
  const auto kept = sanitize_csp_domains(&many);
  // Sorting has to come before the cut to 64: s100 to s163 remain. Cutting the list as given would
  // keep s169 to s106 instead. The http entry would sort ahead of all the others, so the check of
  // the front would show it.
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "https://s100.acme.com");
  EXPECT_EQ(kept.back(), "https://s163.acme.com");
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  // A bare string is not taken as a list of one, even when the string is a domain that would be
  // accepted inside an array.
  const Json text = "https://acme.com";
  EXPECT_TRUE(sanitize_csp_domains(&text).empty());
  EXPECT_TRUE(sanitize_csp_domains(nullptr).empty());
  // White space is trimmed before duplicates are compared, so these four entries come down to two,
  // and the kept text is the trimmed one.
  const Json padded =
      Json::array({" wss://b.acme.com ", "wss://b.acme.com", "https://a.acme.com", "\u2003https://a.acme.com\u00a0"});
  EXPECT_EQ(sanitize_csp_domains(&padded), (std::vector<std::string>{"https://a.acme.com", "wss://b.acme.com"}));
}

TEST(McpAppCsp, PermissionsAndBorderFromTheInterfaceMetadata) {
  // An empty object and true both grant a permission; false and the text "yes" do not. The border
  // goes the other way: 0 is not the Boolean false, so the border stays on.
  const Json ui = Json::parse(
      R"({"permissions":{"camera":{},"microphone":true,"geolocation":false,"clipboardWrite":"yes"},"prefersBorder":0})");
  const auto granted = read_mcp_app_permissions(&ui);
  EXPECT_TRUE(granted.camera);
  EXPECT_TRUE(granted.microphone);
  EXPECT_FALSE(granted.geolocation);
  EXPECT_FALSE(granted.clipboard_write);
  EXPECT_TRUE(read_mcp_app_prefers_border(&ui));
  // Permissions given as an array, an empty permissions object, and metadata that is itself an
  // array all grant nothing.
  for (const char* text : {R"({"permissions":[true]})", R"({"permissions":{}})", "[]"}) {
    const Json other = Json::parse(text);
    const auto none = read_mcp_app_permissions(&other);
    EXPECT_FALSE(none.camera || none.microphone || none.geolocation || none.clipboard_write) << text;
  }
  EXPECT_FALSE(read_mcp_app_permissions(nullptr).camera);
  // The text "false", null and a missing member all leave the border on; the next case shows that
  // the Boolean false turns it off.
  for (const char* text : {R"({"prefersBorder":"false"})", R"({"prefersBorder":null})", "{}"}) {
    const Json other = Json::parse(text);
    EXPECT_TRUE(read_mcp_app_prefers_border(&other)) << text;
  }
  const Json off = Json::parse(R"({"prefersBorder":false})");
  EXPECT_FALSE(read_mcp_app_prefers_border(&off));
  EXPECT_TRUE(read_mcp_app_prefers_border(nullptr));
  // Each list is read by itself: frameDomains is a string here and comes out empty without
  // spoiling connectDomains beside it.
  const Json csp = Json::parse(R"({"csp":{"connectDomains":["https://api.acme.com"],"frameDomains":"https://x.acme.com"}})");
  const auto lists = read_mcp_app_csp(&csp);
  EXPECT_EQ(lists.connect_domains, (std::vector<std::string>{"https://api.acme.com"}));
  EXPECT_TRUE(lists.frame_domains.empty() && lists.resource_domains.empty() && lists.base_uri_domains.empty());
}

TEST(McpAppCards, LargeInputsAndResultsAreReplaced) {
  // The wrapping {"q":""} takes 8 bytes, so 65,529 letters make 65,537 bytes of JSON, one more
  // than fits. The size that counts is that of the dumped text, not of the string inside.
  const OrderedJson input = {{"q", std::string(65'529, 'a')}};
  ASSERT_EQ(input.dump().size(), 65'537u);
  const OrderedJson replaced = cap_interface_value(input, kMaxCardInputBytes);
  EXPECT_EQ(replaced.dump(),
            R"({"content":[{"type":"text","text":"This result is too large to show in the interface."}],"isError":false})");
  // One letter less gives exactly 65,536 bytes, which still fits and must come back unchanged.
  const OrderedJson fits = {{"q", std::string(65'528, 'a')}};
  EXPECT_EQ(cap_interface_value(fits, kMaxCardInputBytes), fits);
  // The replacement carries over the isError of the value it stands for, so a failed call still
  // shows as failed when its result is too large.
  const OrderedJson failed = {{"content", std::string(524'288, 'b')}, {"isError", true}};
  EXPECT_EQ(cap_interface_value(failed, kMaxCardResultBytes)["isError"], true);
  // An array has no isError member to carry over, so its replacement says false. Brackets and
  // quotes bring this one to 524,292 bytes.
  const OrderedJson big_list = OrderedJson::array({std::string(524'288, 'c')});
  EXPECT_EQ(cap_interface_value(big_list, kMaxCardResultBytes)["isError"], false);
}

TEST(McpAppFrames, ContentSecurityText) {
  // The whole text is compared, so even the space left before a semicolon by an empty list is part
  // of what is expected.
  EXPECT_EQ(frame_csp_text({}),
            "default-src 'none'; script-src 'self' 'unsafe-inline' ; style-src 'self' 'unsafe-inline' ; "
            "connect-src 'self' ; img-src 'self' data: blob: ; font-src 'self' data: ; media-src 'self' data: "
            "blob: ; worker-src 'self' blob:; frame-src 'none'; object-src 'none'; form-action 'none'; "
            "base-uri 'self'");
  // Resource domains are added to the script, style, image, font and media sources, connect
  // domains to connect-src alone. Frame and base domains behave differently: they replace the
  // 'none' and 'self' that stand there when the list is empty.
  Csp csp;
  csp.resource_domains = {"https://cdn.acme.com", "https://img.acme.com"};
  csp.connect_domains = {"wss://live.acme.com"};
  csp.frame_domains = {"https://embed.acme.com"};
  csp.base_uri_domains = {"https://acme.com"};
  EXPECT_EQ(frame_csp_text(csp),
            "default-src 'none'; script-src 'self' 'unsafe-inline' https://cdn.acme.com https://img.acme.com; "
            "style-src 'self' 'unsafe-inline' https://cdn.acme.com https://img.acme.com; connect-src 'self' "
            "wss://live.acme.com; img-src 'self' data: blob: https://cdn.acme.com https://img.acme.com; font-src "
            "'self' data: https://cdn.acme.com https://img.acme.com; media-src 'self' data: blob: "
            "https://cdn.acme.com https://img.acme.com; worker-src 'self' blob:; frame-src https://embed.acme.com; "
            "object-src 'none'; form-action 'none'; base-uri https://acme.com");
}

TEST(McpAppStore, ADocumentIsKeptOnceByItsDigest) {
  // Must exist before the first store, because a store without a folder argument writes below this
  // object's data folder.
  test::TempAppDirs dirs;
  auto first = store_mcp_app_document("abc");
  ASSERT_TRUE(first) << first.error().message;
  // The SHA-256 of the three bytes "abc" in lower-case hex, which is also the file's name without
  // its extension.
  EXPECT_EQ(*first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const fs::path file = dirs.data() / "mcp-apps" / (*first + ".html");
  EXPECT_EQ(read_file(file), "abc");
  // A second store of the same bytes finds the file and leaves it as it is.
  const auto written = fs::last_write_time(file);
  // With the write permission gone, a second store that opened the file for writing would normally
  // fail, and one that put a new file in its place would show in the time compared below.
  fs::permissions(file, fs::perms::owner_read);
  auto again = store_mcp_app_document("abc");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::last_write_time(file), written);
  std::vector<fs::path> files;
  // Listing the folder also shows that neither store left a temporary file next to the document.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) files.push_back(entry.path());
  EXPECT_EQ(files, (std::vector<fs::path>{file}));

  // The store's folder cannot be made where a file is in the way.
  test::TempDir blocked;
  // The unnamed stream is closed at the end of this statement, so the file is on disk before the
  // store tries to make a folder beneath it.
  std::ofstream(blocked.path() / "file") << "x";
  auto refused = store_mcp_app_document("abc", blocked.path() / "file" / "mcp-apps");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Could not prepare the MCP Apps store: ")) << refused.error().message;
}

// ---- the fetch after a tool call ----

class McpAppFetch : public ::testing::Test {
 protected:
  static ServerConfig node_server(std::vector<std::string> args) {
    ServerConfig c;
    c.command = test::node_program();
    c.args = std::move(args);
    return c;
  }
  // A failed connection is recorded here and returned as null. ASSERT cannot be used in a function
  // that returns a value, so each test has to check the pointer before using it.
  std::unique_ptr<McpClientSession> connect(std::vector<std::string> args) {
    auto session = run(rt, connect_mcp_server(node_server(std::move(args)), {}, {}));
    EXPECT_TRUE(session) << session.error().message;
    return session ? std::move(session).value() : nullptr;
  }
  // The default result is an empty object, which has no isError and so counts as a tool call that
  // succeeded. The server name "ui" is what the log lines searched for below begin with, after
  // "MCP App".
  static InterfaceCall call_of(std::string uri, OrderedJson result = OrderedJson::object()) {
    InterfaceCall call;
    call.companion_id = "quon";
    call.connector = "mcp:ui";
    call.server_name = "ui";
    call.tool_name = "show";
    call.tool.resource_uri = std::move(uri);
    call.arguments = OrderedJson::object();
    call.result = std::move(result);
    return call;
  }
  // Reads the whole log afresh at each call, so it also holds the lines written earlier in the
  // same test.
  std::string log() const { return read_file(dirs.local() / "quonvelli.log"); }

  // Declared before the runtime so that it is destroyed after it: the folders are still there
  // while the runtime shuts down.
  test::TempAppDirs dirs;
  AsyncRuntime rt{2};
};

TEST_F(McpAppFetch, TheExampleAppsInterfaceBecomesACard) {
  auto session = connect(test::vanillajs_stdio_args());
  ASSERT_TRUE(session);
  auto tools = run(rt, session->list_tools());
  ASSERT_TRUE(tools) << tools.error().message;
  std::optional<McpAppTool> app;
  std::string name;
  // Both assignments belong to the if, joined by the comma, so the name always goes with the
  // metadata. If several tools had an interface, the last would be used.
  for (const auto& tool : *tools)
    if (auto meta = read_mcp_app_meta(tool)) app = meta, name = tool.value("name", "");
  ASSERT_TRUE(app);
  auto called = run(rt, session->call_tool(name, OrderedJson::object()));
  ASSERT_TRUE(called) << called.error().message;

  InterfaceCall call = call_of(app->resource_uri, *called);
  call.tool = *app;
  call.tool_name = name;
  // Longer than the card's limit for a name; the check below expects the first 80 of these 100
  // letters.
  call.server_name = std::string(100, 'n');
  // The tool itself was called with an empty object. These arguments are 65,537 bytes as JSON, one
  // too many, so the card must hold the replacement, recognised below by its isError member.
  call.arguments = {{"q", std::string(65'529, 'a')}};
  auto card = run(rt, fetch_mcp_app_interface(*session, call, Clock{}));
  // The result is printed with the log because a refused fetch writes its reason there.
  ASSERT_TRUE(card) << log();
  EXPECT_EQ(card->id.size(), 32u);
  EXPECT_EQ(card->companion_id, "quon");
  EXPECT_EQ(card->connector, "mcp:ui");
  EXPECT_EQ(card->server_name, std::string(80, 'n'));
  EXPECT_EQ(card->tool_name, name);
  EXPECT_EQ(card->resource_uri, app->resource_uri);
  // The server's result as it sent it, its members in their order.
  EXPECT_EQ(card->tool_result.dump(), called->dump());
  EXPECT_EQ(card->tool_input["isError"], false);
  EXPECT_GT(card->at, 0u);
  // The server's own document, byte for byte.
  const std::string served = read_file(test::clients_path(
      "node_modules/@modelcontextprotocol/server-basic-vanillajs/dist/mcp-app.html"));
  // The file is looked up by the digest on the card, so this checks both the stored bytes and that
  // the card points to them.
  EXPECT_EQ(read_file(dirs.data() / "mcp-apps" / (card->document_sha256 + ".html")), served);
}

TEST_F(McpAppFetch, EachWayAnInterfaceCanBeWrong) {
  auto session = connect(test::sdk_server_args("ui-resources"));
  ASSERT_TRUE(session);
  struct Case {
    std::string which;
    std::string failure;   // empty: a card
    std::string document;  // of the card
  };
  // The "exact" document is 2 × 1024 × 1024 = 2,097,152 bytes and still gets a card, so the limit
  // itself is allowed.
  const std::vector<Case> cases = {
      {"text", "", "<p>text</p>"},
      {"blob", "", "<p>blob</p>"},
      {"no-mime", "", "<p>no type</p>"},
      {"empty-uri", "", "<p>empty</p>"},
      {"exact", "", std::string(2'097'152, 'a')},
      {"elsewhere", "The connector did not return its interface.", ""},
      {"unpadded", "The interface is not valid base64.", ""},
      {"latin1", "The interface is not UTF-8 text.", ""},
      {"json", "The connector's interface is not an HTML document.", ""},
      {"short-type", "The connector's interface is not an HTML document.", ""},
      {"over", "The connector's interface is larger than 2 MB.", ""},
      {"missing", "The connector's interface could not be read.", ""},
  };
  // All the cases share one session, so a refused interface must leave the connection usable for
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    auto card = run(rt, fetch_mcp_app_interface(*session, call_of("ui://t/" + c.which), Clock{}));
    if (c.failure.empty()) {
      ASSERT_TRUE(card) << log();
      EXPECT_EQ(read_file(dirs.data() / "mcp-apps" / (card->document_sha256 + ".html")), c.document);
    } else {
      EXPECT_FALSE(card);
      EXPECT_NE(log().find("MCP App ui: " + c.failure), std::string::npos) << log();
    }
  }

  // The resource item's own metadata is read before the tool's.
  InterfaceCall call = call_of("ui://t/text");
  // Set to differ from the item's metadata on purpose. The item wins as a whole: the border is
  // off, and the tool's geolocation is not merged into the item's permissions.
  call.tool.meta = {{"ui", {{"prefersBorder", true}, {"permissions", {{"geolocation", true}}}}}};
  auto card = run(rt, fetch_mcp_app_interface(*session, call, Clock{}));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->csp.connect_domains, (std::vector<std::string>{"https://api.acme.com"}));
  EXPECT_TRUE(card->csp.resource_domains.empty());
  EXPECT_TRUE(card->permissions.camera && card->permissions.microphone && !card->permissions.geolocation);
  EXPECT_FALSE(card->prefers_border);
  // Without it, the tool's.
  call = call_of("ui://t/no-mime");
  // No border is named here, so the card falls back to having one.
  call.tool.meta = {{"ui", {{"permissions", {{"geolocation", true}}}}}};
  card = run(rt, fetch_mcp_app_interface(*session, call, Clock{}));
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->permissions.geolocation);
  EXPECT_TRUE(card->prefers_border);
}

TEST_F(McpAppFetch, AFailedToolGetsNoInterfaceAndASlowOneIsGivenUp) {
  auto session = connect(test::sdk_server_args("ui-resources"));
  ASSERT_TRUE(session);
  // A failed tool is passed over silently, unlike a refused interface, so the log must not grow by
  // a single byte.
  const std::size_t before = log().size();
  EXPECT_FALSE(run(rt, fetch_mcp_app_interface(*session, call_of("ui://t/text", {{"isError", true}}), Clock{})));
  EXPECT_EQ(log().size(), before);
  // The same call with isError false gets its card, so it is the member's value that decides and
  // not its presence.
  EXPECT_TRUE(run(rt, fetch_mcp_app_interface(*session, call_of("ui://t/text", {{"isError", false}}), Clock{})));

  // A clock that moves a second at each reading passes the 30 seconds at once.
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  // The lambda holds the shared pointer, so copies of the clock advance one counter, and the
  // atomic lets runtime threads read it. fetch_add returns the old value: the readings are
  // 1,000,000, then 1,001,000, and the 31st is 30,000 ms after the first.
  Clock stepping{.now_ms = [now] { return now->fetch_add(1000); }};
  EXPECT_FALSE(run(rt, fetch_mcp_app_interface(*session, call_of("ui://t/stall"), stepping)));
  EXPECT_NE(log().find("MCP App ui: The connector's interface did not load in time."), std::string::npos) << log();
}

}  // namespace
}  // namespace qv::mcp
