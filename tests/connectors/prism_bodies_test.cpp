// Request bodies checked by a real validator: each operation of an OpenAPI description goes
// through a companion's call to Prism's validating mock of the same description, which
// answers 422 to a request its schema rejects. JSON, form, multipart, text and byte bodies;
// a body past the size cap is refused before anything is sent.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/approvals/gate.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/operation_request.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/connectors.h"
#include "app/connectors/request_body.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::connector_calls {
namespace {

const char* const kDescription = R"({
  "openapi": "3.0.3",
  "info": {"title": "Bodies", "version": "1"},
  "paths": {
    "/json": {"post": {"operationId": "sendJson",
      "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "object",
        "required": ["name", "count"], "additionalProperties": false,
        "properties": {"name": {"type": "string"}, "count": {"type": "integer", "minimum": 1}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "json"}}}}}}},
    "/form": {"post": {"operationId": "sendForm",
      "requestBody": {"required": true, "content": {"application/x-www-form-urlencoded": {"schema": {"type": "object",
        "required": ["name"], "properties": {"name": {"type": "string"}, "size": {"type": "integer"}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "form"}}}}}}},
    "/upload": {"post": {"operationId": "sendUpload",
      "requestBody": {"required": true, "content": {"multipart/form-data": {"schema": {"type": "object",
        "required": ["title", "file"], "properties": {"title": {"type": "string"},
        "file": {"type": "string", "format": "binary"}}}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "upload"}}}}}}},
    "/note": {"post": {"operationId": "sendNote",
      "requestBody": {"required": true, "content": {"text/plain": {"schema": {"type": "string", "minLength": 3}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "text"}}}}}}},
    "/blob": {"put": {"operationId": "sendBlob",
      "requestBody": {"required": true, "content": {"application/octet-stream": {"schema": {"type": "string",
        "format": "binary"}}}},
      "responses": {"200": {"description": "ok", "content": {"application/json": {"example": {"ok": "bytes"}}}}}}}
  }
})";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Prism's validating mock of one description on a port it picks, read from its log.
class PrismMock {
 public:
  explicit PrismMock(std::string_view description) {
    const auto doc = dir_.path() / "api.json";
    std::ofstream(doc) << description;
    const std::string out = (dir_.path() / "out.log").string();
    std::vector<std::string> argv = {test::node_program(),
                                     test::clients_path("node_modules/@stoplight/prism-cli/dist/index.js"),
                                     "mock", "-p", "0", "-h", "127.0.0.1", doc.string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(o, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string seen = read_file(out);
      if (std::regex_search(seen, m, listening)) {
        port_ = std::stoi(m[1]);
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrismMock() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string log() const { return read_file(dir_.path() / "out.log"); }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

struct PrismRig {
  test::TempAppDirs dirs;
  PrismMock prism{kDescription};
  AsyncRuntime runtime{2, 1};
  companions::CompanionsStore companions;
  companions::Companion companion;
  connectors::ApiConnection connection;
  approvals::ApprovalCards cards;
  approvals::Pending pending;
  settings::Shared shared;
  test::RecordingSink sink;
  approvals::GateServices gate;
  ConnectorCallServices services;

  PrismRig() {
    std::filesystem::create_directories(dirs.data());
    connection.id = random_hex(16);
    connection.name = "Bodies";
    connection.kind = "openapi";
    connection.endpoint = fmt::format("http://127.0.0.1:{}", prism.port());
    connection.enabled = true;
    connection.document = OrderedJson::parse(kDescription);
    connection.auth = "none";
    // Writes need no person here: each is allowed by the saved policy.
    for (const char* id : {"sendJson", "sendForm", "sendUpload", "sendNote", "sendBlob"})
      connection.policies[id] = "allow";
    EXPECT_TRUE(connectors::write_connection_row(connection).ok());
    companion.name = "Mira";
    companion.color = "#C8D2FC";
    companion.expression = "surprised";
    companion.theme = "luna";
    companion.provider = "anthropic";
    companion.mcp_tools = true;
    companion.connector_ids = {"api:" + connection.id};
    auto stored = companions::save_companion(companions, companion, companions::CompanionSettings{});
    EXPECT_TRUE(stored.ok());
    if (stored) companion = std::move(stored).value();
    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = &shared;
    gate.events = &sink;
    gate.log_path = dirs.local() / "approvals.jsonl";
    services.companions = &companions;
    services.credentials = settings::Credentials(std::make_shared<connectors::test::ListedStore>());
    services.runtime = &runtime;
    services.gate = &gate;
    services.client.proxy = platform::SystemProxy{};
  }

  connectors::OperationTool tool(std::string_view id) {
    auto listed = connectors::list_connector_operations(connection);
    EXPECT_TRUE(listed) << listed.error().message;
    for (auto& t : *listed)
      if (t.operation.id == id) return t;
    ADD_FAILURE() << "no operation " << id;
    return {};
  }
  Result<std::string> call(std::string_view id, const OrderedJson& args) {
    return asio::co_spawn(runtime.executor(), send_connector_request(services, companion.id, tool(id), args, std::nullopt),
                          asio::use_future)
        .get();
  }
};

TEST(PrismBodies, EachMediaTypeIsAcceptedOrRejectedByTheValidator) {
  PrismRig rig;
  ASSERT_GT(rig.prism.port(), 0) << rig.prism.log();
  struct Case {
    std::string why;
    std::string operation;
    std::string arguments;
    int status;
  };
  const std::vector<Case> cases = {
      {"json", "sendJson", R"({"body":{"name":"a","count":2}})", 200},
      {"json the schema rejects", "sendJson", R"({"body":{"name":"a","count":0}})", 422},
      {"json with an extra member", "sendJson", R"({"body":{"name":"a","count":2,"x":1}})", 422},
      {"form", "sendForm", R"({"body":{"name":"a b&c","size":3}})", 200},
      {"form without its required field", "sendForm", R"({"body":{"size":3}})", 422},
      {"multipart with an upload", "sendUpload",
       R"({"body":{"title":"report","file":{"data":"aGVsbG8=","filename":"r.txt","content_type":"text/plain"}}})", 200},
      {"text", "sendNote", R"({"body":"some words"})", 200},
      {"text too short for the schema", "sendNote", R"({"body":"ab"})", 422},
      {"bytes", "sendBlob", R"({"body":"AAEC/w=="})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto answer = rig.call(c.operation, OrderedJson::parse(c.arguments));
    ASSERT_TRUE(answer) << answer.error().message;
    const OrderedJson parsed = OrderedJson::parse(*answer);
    EXPECT_EQ(parsed["status"], c.status) << *answer;
    EXPECT_EQ(parsed.contains("error"), c.status != 200) << *answer;
  }
}

TEST(PrismBodies, MultipartBoundariesAreRandomAndBodiesPastTheCapAreNotSent) {
  PrismRig rig;
  auto first = build_operation_request(rig.tool("sendUpload").operation, rig.connection,
                                       OrderedJson::parse(R"({"body":{"title":"t","file":{"data":""}}})"));
  auto second = build_operation_request(rig.tool("sendUpload").operation, rig.connection,
                                        OrderedJson::parse(R"({"body":{"title":"t","file":{"data":""}}})"));
  ASSERT_TRUE(first && second);
  const std::regex type("multipart/form-data; boundary=quonvelli-[0-9a-f]{48}");
  EXPECT_TRUE(std::regex_match(first->headers.back().value, type)) << first->headers.back().value;
  EXPECT_NE(first->headers.back().value, second->headers.back().value);

  const std::string big(connectors::kRequestBodyLimit, 'a');
  auto json = rig.call("sendJson", OrderedJson{{"body", {{"name", big}, {"count", 1}}}});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "The request body exceeds its size limit.");
  auto text = rig.call("sendNote", OrderedJson{{"body", big + "a"}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The request body exceeds its size limit.");
  // The argument's JSON text, quotes included, is what must fit.
  const std::string fits(connectors::kRequestBodyLimit - 2, 'a');
  auto at_cap = build_operation_request(rig.tool("sendNote").operation, rig.connection, OrderedJson{{"body", fits}});
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body, fits);
}

}  // namespace
}  // namespace qv::connector_calls
