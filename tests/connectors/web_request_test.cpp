// Web-API calls of a companion, end to end against a scripted HTTPS peer with a test
// authority's certificate: authorisation before and after the approval, the credential in
// each authentication kind, redirects never followed, answers redacted in every form of
// the credential and cut only after redaction, and error answers cut to 500 characters.
#include "app/connector_calls/web_request.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connectors/connectors.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/byte_formats.h"
#include "tests/support/gate_asker.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::connector_calls {
namespace {

using namespace std::chrono_literals;
using connectors::ApiConnection;
using connectors::OperationTool;

// The slash, plus, space and quotes make the plain, percent-encoded and JSON-escaped writings of
// this token differ, so redacting one of them does not cover the others by accident.
constexpr std::string_view kToken = "tok/en+1 \"q\"";
constexpr std::size_t kLimit = kConnectorAnswerBytes;

// Keeps letters, digits and - . _ ~ and writes each other byte as % with two capital hex digits,
// so "pa ss/" becomes "pa%20ss%2F". The loop variable is unsigned because std::isalnum is
// undefined for negative values, which the bytes of é would be where char is signed.
std::string percent(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

TEST(ConnectorAnswers, ACredentialAcrossTheCutIsRedactedInEachForm) {
  const std::string credential = "user:pa ss/\"w+é";
  struct Case {
    std::string form_name;
    std::string form;
  };
  // Each row is one writing of the same credential. The password rows hold only the part after the
  // colon, which has to be redacted on its own because credential_forms is called with true for a
  // user:password pair.
  const std::vector<Case> cases = {
      {"as is", credential},
      {"percent-encoded", percent(credential)},
      {"base64", base64_encode(credential)},
      {"the basic password", "pa ss/\"w+é"},
      {"the basic password percent-encoded", percent("pa ss/\"w+é")},
      {"json-escaped", "user:pa ss/\\\"w+é"},
      // Longer than any plain form: found across the cut only when the reader reads past it
      // by the longest decoded writing.
      {"percent-encoded, small hex", test::each_byte(credential, "%{:02x}")},
      {"in hex with colons", test::each_byte(credential, "{:02X}:")},
  };
  const auto forms = credential_forms(credential, true);
  // Percent-encoding is the longest plain form here: the 16 bytes of the credential become 30. The
  // reader therefore keeps 40 * 30 = 1200 bytes beyond the limit, room enough for the 48 bytes
  // that the two hex rows take.
  ASSERT_EQ(answer_read_limit(forms), kLimit + 40 * percent(credential).size());
  for (const auto& c : cases) {
    // The form starts one byte before the cut, then five, then so far ahead that only its last
    // byte lies beyond the cut.
    for (std::size_t before : {std::size_t{1}, std::size_t{5}, c.form.size() - 1}) {
      SCOPED_TRACE(c.form_name + " with " + std::to_string(before) + " bytes before the cut");
      // What the reader keeps: the limit plus the longest writing, the body going on after it.
      std::string body(kLimit - before, '.');
      // The filler is dots, which occur in no form, so the credential is the only thing that can
      // be redacted and its position is known exactly.
      body += c.form;
      body.resize(answer_read_limit(forms), '.');
      const OrderedJson answer = OrderedJson::parse(connector_answer_text(200, body, true, forms, false));
      const std::string data = answer["data"].get<std::string>();
      EXPECT_TRUE(answer["truncated"].get<bool>());
      EXPECT_LE(data.size(), kLimit);
      // A cut made before redaction would leave just these leading bytes in the answer, too few to
      // be recognised as the credential.
      EXPECT_EQ(data.find(c.form.substr(0, before)), std::string::npos) << data.substr(data.size() - 20);
      // The replacement starts where the form started and is cut at the same limit. With 1 byte
      // before the cut "[" is left, with 5 "[reda", and with 10 or more the whole ten-character
      // "[redacted]".
      const std::size_t shown = std::min<std::size_t>(before, 10);
      EXPECT_EQ(data.substr(kLimit - before, shown), std::string("[redacted]").substr(0, shown));
    }
  }
}

TEST(ConnectorAnswers, AFormCutOffAtTheEndOfWhatWasReadIsDropped) {
  const std::string credential(40, 'k');
  const auto forms = credential_forms(credential, false);
  // Many whole tokens shrink the text, pulling a half-read one at the end below the cut.
  std::string body;
  while (body.size() + credential.size() + 1 < kLimit) body += credential + " ";
  // The last 20 bytes that the reader keeps are the first half of another token. Redaction turns
  // each 41 bytes of the filled part into 11, so this tail moves well below the limit and the
  // final cut no longer removes it. As half a token it equals no whole form, so it has to be
  // dropped for being an unfinished one.
  body.resize(answer_read_limit(forms) - 20, '.');
  body += credential.substr(0, 20);
  const OrderedJson answer = OrderedJson::parse(connector_answer_text(200, body, true, forms, false));
  const std::string data = answer["data"].get<std::string>();
  EXPECT_EQ(data.find("kkkk"), std::string::npos) << data.substr(data.size() - 40);
}

TEST(ConnectorAnswers, ACredentialWrittenAnotherWayIsRedacted) {
  const std::string credential = "user:pa ss/w+1";
  const std::string password = "pa ss/w+1";
  struct Case {
    std::string form_name;
    std::string shown;
  };
  // None of these texts contains the credential or one of its plain forms, so a search for fixed
  // strings would find nothing. The "id" in front of the base64 row shifts the groups of three
  // bytes: "use" is encoded on its own in the plain form, but here the groups are "idu" and "ser".
  // The zero-width space is invisible to a reader but splits the password's bytes.
  const std::vector<Case> cases = {
      {"every character as \\u", test::each_byte(credential, "\\u{:04x}")},
      {"percent-encoded, small hex", test::each_byte(credential, "%{:02x}")},
      {"the password in hex with colons", test::each_byte(password, "{:02X}:")},
      {"decimal character references", test::each_byte(credential, "&#{};")},
      {"base64 two bytes into a longer text", base64_encode("id" + credential)},
      {"a zero-width space inside the password", "pa ss/\u200bw+1"},
  };
  const auto forms = credential_forms(credential, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form_name);
    // The words around the credential show that only the secret is replaced. An answer redacted
    // from its start would also hide the writing but would fail the starts_with check.
    const OrderedJson answer = OrderedJson::parse(connector_answer_text(200, "saw " + c.shown + " here", false, forms, false));
    const std::string data = answer["data"].get<std::string>();
    EXPECT_EQ(data.find(c.shown), std::string::npos) << data;
    EXPECT_NE(data.find("[redacted]"), std::string::npos) << data;
    EXPECT_TRUE(data.starts_with("saw ")) << data;
  }
}

TEST(ConnectorAnswers, StatusesAndGraphqlErrorsMakeErrorAnswers) {
  struct Case {
    std::string why;
    int status;
    std::string body;
    bool graphql;
    std::string answer;
  };
  // An error answer has this key ahead of the status, and the rows compare whole strings, so the
  // order of the keys is tested as well.
  const std::string error = R"("error":"The API returned an error or redirect; redirects were not followed.")";
  const std::string long_text(600, 'x');
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  // The first row has "b" before "a" to show that the body's own key order survives. The row with
  // 600 characters reports truncated as true although the reader passed false, because the cut to
  // 500 happens while the answer is written. For GraphQL a 200 counts as an error only when the
  // errors list has entries.
  const std::vector<Case> cases = {
      {"a success keeps the parsed body", 200, R"({"b":1, "a":[2]})", false,
       R"({"status":200,"data":{"b":1,"a":[2]},"untrusted":true,"truncated":false})"},
      {"text that is no JSON is a string", 201, "plain words", false,
       R"({"status":201,"data":"plain words","untrusted":true,"truncated":false})"},
      {"a 404 with a short body", 404, R"({"message":"not here"})", false,
       "{" + error + R"(,"status":404,"data":{"message":"not here"},"untrusted":true,"truncated":false})"},
      {"a redirect", 302, "", false, "{" + error + R"(,"status":302,"data":"","untrusted":true,"truncated":false})"},
      {"a long error body is cut to 500 characters", 500, long_text, false,
       "{" + error + R"(,"status":500,"data":")" + std::string(500, 'x') +
           R"(… [cut]","untrusted":true,"truncated":true})"},
      {"graphql errors on 200", 200, R"({"errors":[{"message":"no"}],"data":null})", true,
       "{" + error + R"(,"status":200,"data":{"errors":[{"message":"no"}],"data":null},"untrusted":true,"truncated":false})"},
      {"an empty graphql errors list is a success", 200, R"({"errors":[],"data":{"a":1}})", true,
       R"({"status":200,"data":{"errors":[],"data":{"a":1}},"untrusted":true,"truncated":false})"},
      {"errors mean nothing outside graphql", 200, R"({"errors":[1]})", false,
       R"({"status":200,"data":{"errors":[1]},"untrusted":true,"truncated":false})"},
      // Read whole, an answer this deep would be written back level by level on the stack.
      {"an answer nested too deeply is a string", 200, deep, false,
       R"({"status":200,"data":")" + deep + R"(","untrusted":true,"truncated":false})"},
      {"so is a graphql answer", 200, R"({"errors":[],"data":)" + deep + "}", true,
       R"({"status":200,"data":"{\"errors\":[],\"data\":)" + deep + R"(}","untrusted":true,"truncated":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The list of forms is empty, so nothing is redacted and the texts differ only by status, body
    // and the GraphQL flag.
    EXPECT_EQ(connector_answer_text(c.status, c.body, false, {}, c.graphql), c.answer);
  }
}

// One program's worth of connector-call state: temp folders, companions.db with one
// companion, connectors.db with one connection to the scripted HTTPS peer, the credential
// store, and the approval gate whose cards the test answers.
struct CallRig {
  test::TempAppDirs dirs;
  test::TestCa ca;
  // Issued for the host name that the connection's endpoint uses, since TLS checks the certificate
  // against that name. It needs ca, which therefore has to be declared first.
  test::TestCertificate cert = ca.issue({"api.test"});
  std::function<test::RawReply(const test::RawRequest&)> reply = [](const test::RawRequest&) {
    return test::RawReply::text(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
  };
  // The handler looks up reply on every request, so a test can replace it after the rig is built.
  // It holds this, so a rig must stay where it was constructed, and reply is declared earlier so
  // that it outlives the server.
  test::RawHttpServer server{[this](const test::RawRequest& r) { return reply(r); },
                             test::RawTls{cert.cert_pem, cert.key_pem}};
  AsyncRuntime runtime{2, 1};
  companions::CompanionsStore companions;
  companions::Companion companion;
  // The rig and services.credentials share this one store, so a test that puts or removes a
  // credential here changes what the next call finds.
  std::shared_ptr<connectors::test::ListedStore> store = std::make_shared<connectors::test::ListedStore>();
  ApiConnection connection;
  approvals::ApprovalCards cards;
  approvals::Pending pending;
  settings::Shared shared;
  test::RecordingSink sink;
  approvals::GateServices gate;
  qv::test::GateAsker asker{gate};
  ConnectorCallServices services;

  CallRig() {
    std::filesystem::create_directories(dirs.data());
    connection.id = random_hex(16);
    connection.name = "Tracker";
    connection.kind = "openapi";
    connection.endpoint = fmt::format("https://api.test:{}/v1", server.port());
    connection.enabled = true;
    connection.document = OrderedJson::object();
    connection.auth = "bearer";
    // The row is written through a helper because gtest's ASSERT macros return from the function
    // and cannot stand in a constructor. A failure there ends only the helper, and the constructor
    // goes on.
    save_connection();
    store->put("connector-" + connection.id, std::string(kToken));
    companion = connectors::test::mira();
    // Access needs both this flag and the connection's id with its "api:" prefix in connector_ids.
    // Taking away either one leads to the same refusal.
    companion.mcp_tools = true;
    companion.connector_ids = {"api:" + connection.id};
    save_companion();

    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = &shared;
    gate.log_path = dirs.local() / "approvals.jsonl";
    gate.process_id = 7;
    services.companions = &companions;
    services.credentials = settings::Credentials(store);
    services.runtime = &runtime;
    services.gate = &asker;
    services.client.proxy = platform::SystemProxy{};
    // The call makes a real TLS handshake: the test authority is added to the trusted ones, and
    // connect_to sends api.test to the local server, so no name has to be resolved.
    services.client.test.extra_trust_pem = ca.cert_pem();
    services.client.test.connect_to = {{"api.test", server.port(), "127.0.0.1", 0}};
  }
  void save_connection() { ASSERT_TRUE(connectors::write_connection_row(connection).ok()); }
  void save_companion() {
    auto stored = companions::save_companion(companions, companion, companions::CompanionSettings{});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    // Keeps the record as the store returned it, so that a later change and save start from the
    // stored state.
    companion = std::move(stored).value();
  }

  // Builds an operation as a turn would hold it. Id and properties are worked out before method
  // and params are moved from, so these lines cannot be reordered. A parameter "limit" in "query"
  // becomes the property "query_limit", the name under which call arguments pass it.
  OperationTool tool(std::string method, std::string path, std::vector<connectors::ApiParameter> params = {}) {
    OperationTool t;
    t.tool_name = "connector_" + connection.id + "_op";
    t.operation.id = method == "GET" ? "listThings" : "changeThing";
    t.operation.method = std::move(method);
    t.operation.path = std::move(path);
    OrderedJson properties = OrderedJson::object();
    for (const auto& p : params) properties[p.location + "_" + p.name] = OrderedJson::object();
    t.operation.input_schema = {{"type", "object"}, {"properties", std::move(properties)}};
    t.operation.parameters = std::move(params);
    // A copy of the connection as it is now. Later changes to the rig's connection do not reach
    // it, which lets a test save a different record and have the call notice the difference.
    t.connection = std::make_shared<const ApiConnection>(connection);
    return t;
  }

  // Returns while the call is still running, so the test can answer an approval card in the
  // meantime. The coroutine works with the rig's services and sink, so the rig must live until the
  // future is ready.
  std::future<Result<std::string>> start(OperationTool t, OrderedJson args = OrderedJson::object()) {
    return asio::co_spawn(runtime.executor(),
                          send_connector_request(services, companion.id, std::move(t), std::move(args),
                                                 approvals::TurnScope{companion.id, "conv-1", "run-1", "call-1"}, &sink),
                          asio::use_future);
  }
  // For calls that need no approval. A write would block here, since the thread that should answer
  // its card is the one waiting.
  Result<std::string> call(OperationTool t, OrderedJson args = OrderedJson::object()) {
    return start(std::move(t), std::move(args)).get();
  }
  // Polls every 5 ms for up to 2000 rounds, about ten seconds, and returns an empty string if no
  // card came. It waits for the pending entry as well as the card, because resolve() works on that
  // entry and the two need not appear together.
  std::string wait_for_card() {
    for (int i = 0; i < 2000; ++i) {
      auto listed = cards.list();
      if (!listed.empty() && pending.size() > 0) return listed.back()["requestId"].get<std::string>();
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
};

TEST(ConnectorCalls, AReadIsSentWithItsCredentialAndAnsweredRedacted) {
  struct Case {
    std::string auth;
    std::string auth_name;
    std::string credential;
    std::function<bool(const test::RawRequest&)> carries;
  };
  const std::string token(kToken);
  // Each row checks the request as the server received it. In the query row the credential follows
  // the call's own parameter and its space is written as "+", unlike the %20 that percent() gives.
  const std::vector<Case> cases = {
      {"bearer", "", token, [&](const test::RawRequest& r) { return r.header("Authorization") == "Bearer " + token; }},
      {"header", "X-Api-Key", token, [&](const test::RawRequest& r) { return r.header("x-api-key") == token; }},
      {"basic", "", "me:" + token,
       [&](const test::RawRequest& r) { return r.header("Authorization") == "Basic " + base64_encode("me:" + token); }},
      {"query", "api_key", token,
       [&](const test::RawRequest& r) { return r.target == "/v1/things?limit=2&api_key=tok%2Fen%2B1+%22q%22"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    CallRig rig;
    rig.connection.auth = c.auth;
    rig.connection.auth_name = c.auth_name;
    // The changed record is saved before tool() copies it. Otherwise the copy and the saved row
    // would differ and the call would be refused as a changed connection.
    rig.save_connection();
    rig.store->put("connector-" + rig.connection.id, c.credential);
    // The API echoes the credential in three forms.
    rig.reply = [&](const test::RawRequest&) {
      // The base64 text encodes the whole credential, which for Basic is the same text as in the
      // Authorization header. The dump escapes the quotes in the raw copy, so that value arrives
      // JSON-escaped.
      const std::string body = OrderedJson{{"raw", c.credential},
                                           {"url", percent(c.credential)},
                                           {"b64", base64_encode(c.credential)}}.dump();
      return test::RawReply::text(200, body, {{"Content-Type", "application/json"}});
    };
    auto answer = rig.call(rig.tool("GET", "/things", {{"limit", "query", "", false, false}}),
                           OrderedJson{{"query_limit", 2}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer,
              R"({"status":200,"data":{"raw":"[redacted]","url":"[redacted]","b64":"[redacted]"},"untrusted":true,"truncated":false})");
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(c.carries(requests[0])) << requests[0].target;
    EXPECT_TRUE(requests[0].target.starts_with("/v1/things?limit=2")) << requests[0].target;
  }
}

TEST(ConnectorCalls, ALongAnswerIsCutAfterTheTokenAcrossTheCutIsRedacted) {
  CallRig rig;
  // The token begins four bytes before the cut, so "tok/" would be shown if the text were cut
  // first. Redacted first, the same four places hold "[red".
  std::string body(kLimit - 4, '.');
  body += std::string(kToken);
  body.resize(60'000, '.');
  rig.reply = [&](const test::RawRequest&) { return test::RawReply::text(200, body); };
  auto answer = rig.call(rig.tool("GET", "/big"));
  ASSERT_TRUE(answer) << answer.error().message;
  const OrderedJson parsed = OrderedJson::parse(*answer);
  EXPECT_TRUE(parsed["truncated"].get<bool>());
  const std::string data = parsed["data"].get<std::string>();
  EXPECT_EQ(data.size(), kLimit);
  EXPECT_EQ(data.substr(kLimit - 4), "[red");
  EXPECT_EQ(data.find("tok/"), std::string::npos);
}

TEST(ConnectorCalls, RedirectsAreAnsweredNotFollowed) {
  CallRig rig;
  rig.reply = [&](const test::RawRequest& r) {
    // The target is on the same server and would answer 200, so a followed redirect would show
    // both in the status and as a second request.
    if (r.target == "/v1/moved") return test::RawReply::redirect(302, rig.server.url("/elsewhere"));
    return test::RawReply::text(200, "followed");
  };
  auto answer = rig.call(rig.tool("GET", "/moved"));
  ASSERT_TRUE(answer) << answer.error().message;
  const OrderedJson parsed = OrderedJson::parse(*answer);
  EXPECT_EQ(parsed["status"], 302);
  EXPECT_EQ(parsed.begin().key(), "error");
  EXPECT_EQ(rig.server.requests().size(), 1u);
}

TEST(ConnectorCalls, RefusalsSendNothing) {
  struct Case {
    std::string why;
    std::function<void(CallRig&)> change;  // after the turn took its copy
    std::string refusal;
  };
  // The rows go through the checks in turn: the companion's access, then the saved connection
  // against the turn's copy, then the credential. Each change leaves the earlier checks satisfied,
  // so the refusal comes from the one it is meant for.
  const std::vector<Case> cases = {
      {"the companion lost the connection",
       [](CallRig& r) {
         r.companion.connector_ids.clear();
         r.save_companion();
       },
       "This companion no longer has access to this connector. No request was sent."},
      {"the companion lost connector tools",
       [](CallRig& r) {
         r.companion.mcp_tools = false;
         r.save_companion();
       },
       "This companion no longer has access to this connector. No request was sent."},
      {"the saved record was renamed",
       [](CallRig& r) {
         r.connection.name = "Renamed";
         r.save_connection();
       },
       "This connection changed or was disabled. Start a new turn. No request was sent."},
      {"the connection was disabled",
       [](CallRig& r) {
         r.connection.enabled = false;
         r.save_connection();
       },
       "This connection changed or was disabled. Start a new turn. No request was sent."},
      {"no stored credential", [](CallRig& r) { ASSERT_TRUE(r.store->remove("connector-" + r.connection.id).ok()); },
       "This connector needs a credential. Configure it in Settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CallRig rig;
    // Has to come before the change, since tool() copies the connection. Taken afterwards, the
    // copy would match the renamed record and the call would not be refused.
    OperationTool t = rig.tool("GET", "/things");
    c.change(rig);
    auto answer = rig.call(std::move(t));
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().message, c.refusal);
    EXPECT_EQ(rig.server.requests().size(), 0u);
  }

  CallRig denied;
  // Policies are keyed by operation id, and tool() gives a GET the id "listThings". The policy is
  // saved before the copy is taken, so the connection counts as unchanged and only the policy
  // refuses the call.
  denied.connection.policies = {{"listThings", "deny"}};
  denied.save_connection();
  auto answer = denied.call(denied.tool("GET", "/things"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "This tool is blocked for this companion. No request was sent.");

  CallRig basic;
  // The token stored by the constructor has no colon, so it cannot be split into a user name and a
  // password.
  basic.connection.auth = "basic";
  basic.save_connection();
  answer = basic.call(basic.tool("GET", "/things"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "For Basic authentication, enter username:password.");
  EXPECT_EQ(basic.server.requests().size(), 0u);
}

TEST(ConnectorCalls, AWriteWaitsForThePersonAndIsCheckedAgainAfterTheAnswer) {
  {
    CallRig rig;
    // Started and not called, because this thread has to answer the card before it may wait on the
    // future.
    auto pending = rig.start(rig.tool("POST", "/things"));
    const std::string id = rig.wait_for_card();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(rig.server.requests().size(), 0u);
    ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{"deny", {}, approvals::AnswerKind::answer}));
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "The connector operation was denied. No request was sent.");
    EXPECT_EQ(rig.server.requests().size(), 0u);
  }
  {
    // Access taken away while the card waits: the allowed call is still refused.
    CallRig rig;
    auto pending = rig.start(rig.tool("POST", "/things"));
    const std::string id = rig.wait_for_card();
    ASSERT_FALSE(id.empty());
    // The access check passed before the card was shown, so only a second check after the answer
    // can notice this change.
    rig.companion.connector_ids.clear();
    rig.save_companion();
    ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{"allow", {}, approvals::AnswerKind::answer}));
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "This companion no longer has access to this connector. No request was sent.");
    EXPECT_EQ(rig.server.requests().size(), 0u);
  }
  {
    // The counterpart to the two refusals above: with the same write, an "allow" and nothing
    // changed, exactly one request goes out.
    CallRig rig;
    auto pending = rig.start(rig.tool("POST", "/things"));
    const std::string id = rig.wait_for_card();
    ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{"allow", {}, approvals::AnswerKind::answer}));
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(rig.server.requests().size(), 1u);
    EXPECT_EQ(rig.server.requests()[0].method, "POST");
  }
}

TEST(ConnectorCalls, ASendFailureNamesNoCredential) {
  CallRig rig;
  rig.reply = [](const test::RawRequest&) { return test::RawReply{}.drop(); };
  auto answer = rig.call(rig.tool("GET", "/things"));
  ASSERT_FALSE(answer);
  // The message is compared whole, so no detail of the failed transfer, such as a header or an
  // address, can be added to it unnoticed.
  EXPECT_EQ(answer.error().message, "The connector request failed. Its credential was not included in diagnostics.");
}

}  // namespace
}  // namespace qv::connector_calls
