// The speech-model server against raw sockets and curl, with a loopback TLS hub that answers
// for the model hub's real host names.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/core/files.h"
#include "app/platform/sha256.h"
#include "app/speech/cache_server.h"
#include "app/speech/model_store.h"
#include "app/speech/voice_prefetch.h"
#include "tests/support/loopback_client.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The revision is part of the request path, of the hub's target and of the store folder, so the
// tests using it need it to match the catalogue's row exactly; with another revision the server
// answers 404 before asking the hub.
constexpr const char* kSileroRevision = "e71cae966052b992a7eca6b17738916ce0eca4ec";
// What a client asks for after the token. The store drops the owner and "resolve" from it, so the
// file ends up in silero-vad/<revision>/onnx/model.onnx under the root.
const std::string kSilero = std::string("onnx-community/silero-vad/resolve/") + kSileroRevision + "/onnx/model.onnx";
const std::vector<std::string> kHubHosts = {"huggingface.co", "hf.co", "cdn-lfs.hf.co", "cas-bridge.huggingface.co",
                                            "elsewhere.example"};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads the status at offset 9, just after "HTTP/1.1 ", so "HTTP/1.1 404 ..." gives 404. An answer
// with no complete head, such as the empty text of a connection closed unanswered, comes back with
// status 0 and empty strings, which no expected status equals.
Answer parse(const std::string& raw) {
  Answer a;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  return a;
}

class SpeechCache : public ::testing::Test {
 protected:
  // Starts the hub before the server because the download options need the hub's port. The hub's
  // handler goes through `this` and calls whatever `reply` holds at that moment, so a test can
  // swap the hub's behaviour between requests without a restart.
  void start(std::chrono::milliseconds io_timeout = 15s) {
    const auto cert = ca.issue(kHubHosts);
    hub = std::make_unique<test::RawHttpServer>([this](const test::RawRequest& r) { return reply(r); },
                                                test::RawTls{cert.cert_pem, cert.key_pem});
    SpeechCacheOptions options;
    options.root = root();
    options.download = test::options_for_hosts(ca, kHubHosts, hub->port());
    options.io_timeout = io_timeout;
    auto started = SpeechCacheServer::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message;
    server = std::move(*started);
    const std::string& url = server->base_url();
    token = url.substr(url.find('/', 7) + 1, 64);
    port = static_cast<std::uint16_t>(std::stoi(server->host().substr(10)));
  }
  void TearDown() override {
    // The hub goes first, so downloads it stalls end and the server's workers can be joined.
    hub.reset();
    server.reset();
  }

  fs::path root() const { return dirs.local() / "speech-models"; }
  // Builds a request that passes the token and host checks, so `extra` is what makes it fail. Each
  // header in `extra` must bring its own CR LF, since the final CR LF here is the blank line that
  // ends the head. A Host line in `extra` becomes a second one.
  std::string request(const std::string& method, const std::string& path, const std::string& extra = "") const {
    return method + " /" + token + "/" + path + " HTTP/1.1\r\nHost: " + server->host() + "\r\n" + extra + "\r\n";
  }
  // Opens a connection for each call and reads until the server closes it, so the text returned is
  // all that was sent, including nothing at all when the server hangs up without an answer.
  std::string raw(const std::string& bytes) const {
    test::LoopbackClient client(port);
    client.write(bytes);
    return client.read_all();
  }
  Answer send(const std::string& bytes) const { return parse(raw(bytes)); }
  // Reads the log afresh at each call; a log not yet written reads as an empty string.
  std::string log() const { return read_text(dirs.local() / "quonvelli.log"); }

  // Declared first and so destroyed last: the folders holding the store and the log outlive the
  // hub and the server.
  test::TempAppDirs dirs;
  test::TestCa ca;
  // A test that sets no reply of its own expects no download; should one happen, this error turns
  // into a refusal that its checks would notice.
  std::function<test::RawReply(const test::RawRequest&)> reply = [](const test::RawRequest&) {
    return test::RawReply::text(500, "no hub here");
  };
  std::unique_ptr<test::RawHttpServer> hub;
  std::unique_ptr<SpeechCacheServer> server;
  std::string token;
  std::uint16_t port = 0;
};

// A hub answer with Content-Length (and any other headers), then the connection closed.
test::RawReply hub_body(std::string body, std::size_t declared,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The length is declared apart from the body so that a caller can make the two disagree: 1000
  // declared with 500 bytes sent is a cut download, with 1005 sent an overlong one.
  headers.insert(headers.begin(), {"Content-Length", std::to_string(declared)});
  test::RawReply r;
  r.send(test::raw_head(200, headers) + body).drop();
  return r;
}

// Most refused rows differ from an accepted one in a single part, which shows that each part
// counts. Case matters in repository and voice names, a revision of the right length but unknown
// is refused, and a query counts as part of the file name.
TEST(SpeechStore, TheCatalogueDecidesWhichFilesAreServed) {
  const std::string supertonic = "68d4d9420d0e0e51d14656e1ec5c9b091490b49e";
  const std::string kokoro = "1939ad2a8e416c0acfeecc08a694d14ef25f2231";
  struct Case {
    std::string owner, repo, revision, file;
    bool allowed;
  };
  // Voice names are judged per model: Q7 passes for Supertonic where f1 and F10 do not, and
  // pf_dora and F1 are each accepted or refused according to the repository they are asked from.
  const std::vector<Case> cases = {
      {"onnx-community", "silero-vad", kSileroRevision, "onnx/model.onnx", true},
      {"onnx-community", "Supertonic-TTS-2-ONNX", supertonic, "voices/Q7.bin", true},
      {"onnx-community", "Supertonic-TTS-2-ONNX", supertonic, "voices/f1.bin", false},
      {"onnx-community", "Supertonic-TTS-2-ONNX", supertonic, "voices/F10.bin", false},
      {"onnx-community", "Supertonic-TTS-2-ONNX", supertonic, "voices/pf_dora.bin", false},
      {"onnx-community", "Kokoro-82M-v1.0-ONNX", kokoro, "voices/pf_dora.bin", true},
      {"onnx-community", "Kokoro-82M-v1.0-ONNX", kokoro, "voices/F1.bin", false},
      {"onnx-community", "silero-vad", kSileroRevision, "onnx/model.onnx?x=1", false},
      {"onnx-community", "silero-vad", std::string(40, 'a'), "onnx/model.onnx", false},
      {"someone-else", "silero-vad", kSileroRevision, "onnx/model.onnx", false},
      {"onnx-community", "Silero-VAD", kSileroRevision, "onnx/model.onnx", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_speech_artifact(c.owner, c.repo, c.revision, c.file), c.allowed) << c.repo << " " << c.file;
}

// Folders directly under the root go unless their name is exactly a catalogue repository, so
// "Silero-VAD" is swept while "silero-vad" stays; this needs a file system that tells the two
// apart. Loose files such as notes.txt are left alone. Inside a kept model the finished file
// survives and its .part goes.
TEST(SpeechStore, PreparationSweepsRetiredModelsAndPartialFiles) {
  test::TempAppDirs dirs;
  const fs::path root = dirs.local() / "speech-models";
  const fs::path silero = root / "silero-vad" / kSileroRevision / "onnx";
  ASSERT_TRUE(write_file_atomic(root / "some-old-model" / "x.bin", "old"));
  ASSERT_TRUE(write_file_atomic(root / "Silero-VAD" / "x.bin", "old"));
  ASSERT_TRUE(write_file_atomic(root / "notes.txt", "mine"));
  ASSERT_TRUE(write_file_atomic(silero / "model.onnx", "done"));
  ASSERT_TRUE(write_file_atomic(silero / "model.onnx.part", "half"));
  auto prepared = prepare_speech_store(root);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_FALSE(fs::exists(root / "some-old-model"));
  EXPECT_FALSE(fs::exists(root / "Silero-VAD"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::exists(silero / "model.onnx"));
  EXPECT_FALSE(fs::exists(silero / "model.onnx.part"));
  // Preparation also creates the folders of models never downloaded, down to "onnx". Looping over
  // the catalogue itself covers a newly added model without a change here.
  for (const auto& row : speech_cache_models())
    EXPECT_TRUE(fs::is_directory(root / std::string(row.repo) / std::string(row.revision) / "onnx")) << row.repo;

  // A root that cannot be made is the start's failure.
  ASSERT_TRUE(write_file_atomic(dirs.local() / "blocked", "a file"));
  // An ordinary file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  auto blocked = prepare_speech_store(dirs.local() / "blocked" / "speech-models");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().message.starts_with("Could not create private speech cache: ")) << blocked.error().message;
}

// An empty result means the redirect may be followed. Hosts match whole or as a subdomain after a
// dot: "nothuggingface.co" fails although it ends in an approved name, and
// "huggingface.co.elsewhere.example" although it begins with one. A port does not matter, but the
// scheme has to be https.
TEST(SpeechStore, TheRedirectRuleKeepsDownloadsOnTheHubOverHttps) {
  struct Case {
    // Addresses already requested, the first one included: the seventh redirect is judged with 7
    // and passes, the eighth with 8 and is refused.
    std::size_t visited;
    std::string next;
    std::optional<std::string> refusal;
  };
  const std::string outside = "Model download redirected outside the approved HTTPS hosts";
  const std::vector<Case> cases = {
      {1, "https://huggingface.co/x", std::nullopt},
      {1, "https://cdn-lfs.hf.co:8443/x", std::nullopt},
      {7, "https://hf.co/x", std::nullopt},
      {8, "https://hf.co/x", "Too many model download redirects"},
      {1, "http://huggingface.co/x", outside},
      {1, "https://nothuggingface.co/x", outside},
      {1, "https://huggingface.co.elsewhere.example/x", outside},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_download_redirect(c.visited, c.next), c.refusal) << c.next;
}

// Where a request could be answered in two ways, the answer shows which check comes first: an
// OPTIONS for an unlisted file gets 404 and not the preflight's 204, so the catalogue is consulted
// before the method.
TEST_F(SpeechCache, RequestsAreRefusedInTheOrderOfTheirChecks) {
  start();
  const std::string origin = "Origin: http://tauri.localhost\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
    // True where the answer must name the caller's origin. An accepted origin gets the header even
    // on a 404 or 405, so the page can read the refusal; without an accepted origin the header
    // must be absent.
    bool cors;
  };
  const std::string head_of_silero = request("HEAD", kSilero);
  // Some rows look harmless and are still refused. A Content-Length of "00" counts as a body while
  // "0" does not, any Transfer-Encoding here is one even as "identity", and two Origin lines fail
  // although each origin is accepted when sent alone.
  const std::vector<Case> cases = {
      {"no token", "GET /" + kSilero + " HTTP/1.1\r\nHost: " + server->host() + "\r\n\r\n", 403, "Invalid capability.",
       false},
      {"wrong token", "GET /" + std::string(64, '0') + "/" + kSilero + " HTTP/1.1\r\nHost: " + server->host() + "\r\n\r\n",
       403, "Invalid capability.", false},
      {"host by name", "GET /" + token + "/" + kSilero + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
       403, "Host not allowed.", false},
      {"no host", "GET /" + token + "/" + kSilero + " HTTP/1.1\r\n\r\n", 403, "Host not allowed.", false},
      {"two hosts", request("GET", kSilero, "Host: " + server->host() + "\r\n"), 400, "Duplicate host.", false},
      {"foreign origin", request("GET", kSilero, "Origin: https://example.com\r\n"), 403, "Origin not allowed.", false},
      {"two allowed origins", request("GET", kSilero, origin + "Origin: http://localhost:1420\r\n"), 403,
       "Origin not allowed.", false},
      {"a body length", request("GET", kSilero, "Content-Length: 00\r\n"), 400, "Request bodies are not allowed.", false},
      {"a chunked body", request("GET", kSilero, "Transfer-Encoding: identity\r\n"), 400,
       "Request bodies are not allowed.", false},
      {"HTTP/1.0", "GET /" + token + "/" + kSilero + " HTTP/1.0\r\nHost: " + server->host() + "\r\n\r\n", 400,
       "Invalid HTTP request.", false},
      {"a fourth word", "GET /" + token + "/" + kSilero + " HTTP/1.1 more\r\nHost: " + server->host() + "\r\n\r\n", 400,
       "Invalid HTTP request.", false},
      {"a header without colon", request("GET", kSilero, "Broken\r\n"), 400, "Invalid header.", false},
      {"not UTF-8", request("GET", kSilero, "X-Name: \xff\xfe\r\n"), 400, "Invalid request encoding.", false},
      {"outside the catalogue", request("OPTIONS", "onnx-community/silero-vad/resolve/x/onnx/model.onnx", origin), 404,
       "Model artifact not allowed.", true},
      {"a query", request("GET", kSilero + "?download=1", origin), 404, "Model artifact not allowed.", true},
      {"not resolve", request("GET", "onnx-community/silero-vad/blob/" + std::string(kSileroRevision) + "/onnx/model.onnx"),
       404, "Model artifact not allowed.", false},
      {"a write", request("POST", kSilero, origin), 405, "Read-only endpoint.", true},
      {"a preflight", request("OPTIONS", kSilero, origin), 204, "", true},
      {"a zero length is no body", request("HEAD", kSilero, "Content-Length: 0\r\n"), 404, "Artifact is not cached.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = send(c.bytes);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Compares presence with the expected flag, so a header that appears where it should not fails
    // as well as one left out.
    EXPECT_EQ(a.head.find("Access-Control-Allow-Origin: http://tauri.localhost\r\n") != std::string::npos, c.cors)
        << a.head;
    // The blank line is part of the searched text, which pins this header as the last of the head,
    // on refusals too.
    EXPECT_NE(a.head.find("Access-Control-Allow-Private-Network: true\r\n\r\n"), std::string::npos);
  }
  EXPECT_TRUE(hub->requests().empty()) << "a refusal or a HEAD never reaches the hub";
}

TEST_F(SpeechCache, TheHeadIsCappedAt8192Bytes) {
  start();
  // Builds a HEAD request of exactly `total` bytes: it measures the request with an empty X-Pad
  // and fills the difference with letters. `total` must be at least the bare size, since the
  // unsigned subtraction would otherwise wrap to a huge count.
  auto padded = [&](std::size_t total) {
    const std::string bare = request("HEAD", kSilero, "X-Pad: \r\n");
    std::string extra = "X-Pad: " + std::string(total - bare.size(), 'a') + "\r\n";
    std::string out = request("HEAD", kSilero, extra);
    EXPECT_EQ(out.size(), total);
    return out;
  };
  // 404 is the normal answer for a file not in the store, so it proves that a head of exactly 8192
  // bytes was read and handled.
  EXPECT_EQ(send(padded(8192)).status, 404);
  EXPECT_EQ(raw(padded(8193)), "") << "one byte more gets no answer, even ending with CR LF CR LF";
  EXPECT_NE(log().find("Speech cache request failed (InvalidData)."), std::string::npos) << log();
}

// The connection ends without a status line, not with an error answer. The log is read as soon as
// it ends, so the server has to write its line before closing.
TEST_F(SpeechCache, AClientThatSendsNothingIsCutOffAtTheReadLimit) {
  start(300ms);
  test::LoopbackClient idle(port);
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_NE(log().find("Speech cache request failed (TimedOut)."), std::string::npos) << log();
}

TEST_F(SpeechCache, FourWorkersAndEightWaitingThenBusy) {
  // The hub takes each request and never finishes answering, which keeps the worker that sent it
  // occupied.
  reply = [](const test::RawRequest&) { return test::RawReply().stall(); };
  start(2s);
  // Four different files, so no artifact lock keeps one off the hub: every worker waits on it.
  const std::string whisper = "onnx-community/whisper-large-v3-turbo/resolve/360ebcde2559d60bb474678be3c1de9ef347d01a/";
  std::vector<std::unique_ptr<test::LoopbackClient>> slow;
  for (const char* file : {"config.json", "tokenizer.json", "generation_config.json", "tokenizer_config.json"}) {
    slow.push_back(std::make_unique<test::LoopbackClient>(port));
    slow.back()->write(request("GET", whisper + file));
  }
  // The queue may be filled only once all four workers are held at the hub. Earlier, a worker
  // still free could take one of the eight silent connections and leave room for the next caller.
  ASSERT_TRUE(hub->wait_for_requests(4, 10s));
  std::vector<std::unique_ptr<test::LoopbackClient>> waiting;
  // These connections send nothing; being open is enough to take a place. Four held and eight
  // waiting make twelve, so the thirteenth caller is the one turned away.
  for (int i = 0; i < 8; ++i) waiting.push_back(std::make_unique<test::LoopbackClient>(port));
  // A free worker would answer this HEAD with 404 as not cached, so 503 can only come from the
  // full queue.
  const Answer busy = send(request("HEAD", kSilero));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "Speech cache is busy.");
  // The hub notes a request before its reply runs, under the lock the wait above reads.
  EXPECT_EQ(hub->requests().size(), 4u) << "neither the waiting nor the refused one reached the hub";
}

// Two clients ask for the same file while it is absent. The first starts the download, the second
// arrives during it, and both must receive the whole body from a single hub request.
TEST_F(SpeechCache, AMissingFileIsDownloadedOnceThenServedFromTheStore) {
  std::string body;
  // 196,708 letters, more than one read is likely to carry. 65,536 is not a multiple of 26, so
  // blocks of that size start at different letters and a swapped or repeated one shows in the
  // comparison.
  for (int i = 0; i < 3 * 65'536 + 100; ++i) body.push_back(static_cast<char>('a' + i % 26));
  reply = [&](const test::RawRequest&) {
    test::RawReply r;
    // A pause in the middle keeps the first download running while the second request waits.
    r.send(test::raw_head(200, {{"Content-Length", std::to_string(body.size())},
                                {"ETag", "\"" + platform::sha256_hex(body) + "\""}}) +
           body.substr(0, 1000))
        .pause(300ms)
        .send(body.substr(1000))
        .drop();
    return r;
  };
  start();
  const fs::path stored = root() / "silero-vad" / kSileroRevision / "onnx" / "model.onnx";
  auto second = std::async(std::launch::async, [&] {
    // Waits until the hub has seen the first request; otherwise the two clients could arrive in
    // either order and the second might not meet a running download.
    EXPECT_TRUE(hub->wait_for_requests(1, 10s));
    return send(request("GET", kSilero));
  });
  const Answer first = send(request("GET", kSilero, "Origin: http://localhost:1420\r\n"));
  // The last piece goes out only after the stored file is in place.
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, body);
  EXPECT_NE(first.head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(first.head.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(first.head.find("Access-Control-Allow-Origin: http://localhost:1420\r\n"), std::string::npos);
  EXPECT_EQ(second.get().body, body);
  EXPECT_EQ(read_text(stored), body);
  EXPECT_FALSE(fs::exists(stored.string() + ".part"));

  // The same HEAD that gets 404 before a download now reports the stored size, with no body.
  const Answer head = send(request("HEAD", kSilero));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  // Two GETs and a HEAD have been answered by now, so one hub request means that the second GET
  // and the HEAD used the stored copy.
  ASSERT_EQ(hub->requests().size(), 1u);
  // The hub sees the catalogue path alone; the token of the local address is not passed on.
  EXPECT_EQ(hub->requests()[0].target, "/" + kSilero);
  EXPECT_FALSE(hub->requests()[0].header("User-Agent").has_value());

  // With curl, as a worker would fetch it.
  const std::string out = (dirs.root().path() / "curl.out").string();
  // base_url ends with a slash, so the path is appended as it is. The body goes to a file, which
  // leaves the three digits of the status as the command's only normal output.
  const std::string cmd = "curl -sS -o " + out + " -w '%{http_code}' " + server->base_url() + kSilero;
  FILE* p = ::popen(cmd.c_str(), "r");
  char code[8] = {0};
  ASSERT_NE(std::fgets(code, sizeof code, p), nullptr);
  ::pclose(p);
  EXPECT_STREQ(code, "200");
  EXPECT_EQ(read_text(out), body);
}

// The server is built by hand because start() routes the hub's names straight to the loopback hub.
// Here the options carry no such route, and the proxy is the way to reach it.
TEST_F(SpeechCache, HubDownloadsGoThroughTheSystemProxy) {
  reply = [](const test::RawRequest&) { return hub_body("through the proxy", 17); };
  const auto cert = ca.issue(kHubHosts);
  hub = std::make_unique<test::RawHttpServer>([this](const test::RawRequest& r) { return reply(r); },
                                              test::RawTls{cert.cert_pem, cert.key_pem});
  // Whatever name CONNECT asks for, the tunnel ends at the loopback hub. A plain request gets 500,
  // so a download that did not open a tunnel would fail the body check.
  test::RawHttpServer proxy([&](const test::RawRequest& r) {
    return r.method == "CONNECT" ? test::RawReply::tunnel(hub->port()) : test::RawReply::text(500, "no");
  });
  SpeechCacheOptions options;
  options.root = root();
  // TLS runs through the tunnel to the hub itself, so the server must trust the test authority
  // that issued the hub's certificate.
  options.download.test.extra_trust_pem = ca.cert_pem();
  options.download.proxy = platform::SystemProxy{"", proxy.url(""), proxy.url("")};
  auto started = SpeechCacheServer::start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message;
  server = std::move(*started);
  token = server->base_url().substr(server->base_url().find('/', 7) + 1, 64);
  port = static_cast<std::uint16_t>(std::stoi(server->host().substr(10)));
  const Answer a = send(request("GET", kSilero));
  EXPECT_EQ(a.body, "through the proxy");
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // The proxy learns the host and port; the file's path travels inside the encrypted tunnel.
  EXPECT_EQ(proxy.requests()[0].target, "huggingface.co:443");
}

// Failures known from the hub's head become an error status. Those found in the body come after
// the 200 has gone out, so the client can tell them only by receiving fewer bytes than the
// declared length.
TEST_F(SpeechCache, ABadHubAnswerLeavesTheStoreUntouched) {
  struct Case {
    const char* name;
    test::RawReply hub;
    int status;
    std::string body;  // the client's answer: a refusal's text, or what arrived of a cut body
  };
  const std::string declared(1000, 'd');
  // The "too long" length is one byte over 2 GiB. In the "short body" row 500 of 1000 bytes are
  // not yet the end, so they are passed on; in the two rows after it the piece that completes the
  // 1000 bytes is held back, and the client gets none.
  const std::vector<Case> cases = {
      {"hub 404", test::RawReply::text(404, "gone"), 404, "Model artifact does not exist."},
      {"hub 500", test::RawReply::text(500, "down"), 502, "Model host rejected the download."},
      {"no length", test::RawReply::chunked({"abc"}), 502, "Model artifact has invalid content length."},
      {"zero length", test::RawReply::text(200, ""), 502, "Model artifact has invalid content length."},
      {"too long", test::RawReply::text(200, "x", {{"Content-Length", "2147483649"}}), 502,
       "Model artifact has invalid content length."},
      {"short body", hub_body(declared.substr(0, 500), 1000), 200, declared.substr(0, 500)},
      // Every declared byte arrives, then more: the held-back last piece never goes out.
      {"long body", hub_body(declared + "extra", 1000), 200, ""},
      // The hub names the file's digest and the bytes differ: the last piece is never sent.
      {"digest mismatch", hub_body(declared, 1000, {{"X-Linked-Etag", "\"" + std::string(64, 'a') + "\""}}), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = [&](const test::RawRequest&) { return c.hub; };
    // One server serves all rows. Since no row may leave a file behind, each request has to go to
    // the hub again and meets that row's reply.
    if (!server) start();
    const Answer a = send(request("GET", kSilero));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    const fs::path stored = root() / "silero-vad" / kSileroRevision / "onnx" / "model.onnx";
    // Looked at right after the client's connection ends, so a failed download must have removed
    // its .part file by then.
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_FALSE(fs::exists(stored.string() + ".part"));
  }
}

TEST_F(SpeechCache, RedirectsAreFollowedOnlyWithinTheHubOverHttps) {
  struct Case {
    const char* name;
    int hops;              // redirects before the file
    std::string location;  // where each hop points, with %d for its number
    int status;
  };
  const std::vector<Case> cases = {
      {"seven redirects", 7, "https://huggingface.co/hop/%d", 200},
      {"eight redirects", 8, "https://huggingface.co/hop/%d", 502},
      {"a subdomain", 1, "https://cdn-lfs.hf.co/hop/%d", 200},
      {"plain http", 1, "http://huggingface.co/hop/%d", 502},
      {"another host", 1, "https://elsewhere.example/hop/%d", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    reply = [&](const test::RawRequest&) {
      // Numbers the hub's requests from 0. With seven hops, requests 0 to 6 are redirected and
      // request 7 gets the file, eight requests in all. The counter is atomic because the handler
      // does not run on the test's thread.
      const int n = seen++;
      if (n < c.hops) {
        std::string to = c.location;
        // Putting the number in gives each hop its own address, so a chain is stopped for its
        // length and not as a loop.
        to.replace(to.find("%d"), 2, std::to_string(n));
        return test::RawReply::redirect(302, to);
      }
      return hub_body("model", 5);
    };
    if (!server) start();
    const Answer a = send(request("GET", kSilero));
    EXPECT_EQ(a.status, c.status) << a.body;
    // The client gets one general text for each refused redirect; the rule's own reason is not in
    // the answer.
    EXPECT_EQ(a.body, c.status == 200 ? "model" : "Could not download model artifact. Check your network connection.");
    // A file left by a successful row would be served from the store in the next one, and the
    // hub's redirects would never be tried. Removing a file that is not there is no error.
    fs::remove(root() / "silero-vad" / kSileroRevision / "onnx" / "model.onnx");
  }
}

TEST_F(SpeechCache, TheVoicePrefetchStoresEveryVoiceFileThroughTheServer) {
  std::atomic<int> served{0};
  reply = [&](const test::RawRequest& r) {
    ++served;
    // Each file's content is its own request path, which gives a body that is not empty and a
    // length that matches.
    return hub_body(r.target, r.target.size());
  };
  start();
  std::vector<std::string> events;
  auto done = download_voice_model(server->base_url(), [&](const std::string& e) { events.push_back(e); });
  ASSERT_TRUE(done.ok()) << done.error().message;
  // One event for each of the 19 files, sent before the file is fetched with the count already
  // done, and then "ready". That is why the last file reads 18/19 and nothing reads 19/19.
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(events.front(), "config.json (0/19)");
  EXPECT_EQ(events[18], "voices/M5.bin (18/19)");
  EXPECT_EQ(events.back(), "ready");
  EXPECT_EQ(served.load(), 19);
  const fs::path folder = root() / "Supertonic-TTS-2-ONNX" / "68d4d9420d0e0e51d14656e1ec5c9b091490b49e";
  EXPECT_TRUE(fs::exists(folder / "voices" / "F3.bin"));
  EXPECT_TRUE(fs::exists(folder / "onnx" / "voice_decoder.onnx_data"));

  // A second prefetch reads the store only.
  events.clear();
  ASSERT_TRUE(download_voice_model(server->base_url(), [&](const std::string& e) { events.push_back(e); }).ok());
  EXPECT_EQ(served.load(), 19);
  EXPECT_EQ(events.back(), "ready");

  // A file the hub refuses stops the prefetch with the server's status.
  fs::remove(folder / "voices" / "M2.bin");
  reply = [](const test::RawRequest&) { return test::RawReply::text(500, "down"); };
  events.clear();
  auto refused = download_voice_model(server->base_url(), [&](const std::string& e) { events.push_back(e); });
  ASSERT_FALSE(refused.ok());
  // The hub said 500, but the prefetch talks to the local server and reports the 502 that server
  // made of it.
  EXPECT_EQ(refused.error().message, "The model host rejected voices/M2.bin (HTTP 502).");
  EXPECT_EQ(events.back(), "voices/M2.bin (15/19)");
}

}  // namespace
}  // namespace qv::speech
