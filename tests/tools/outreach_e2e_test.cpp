// The real quonvelli binary writes first to people: the companion's start_conversation call
// waits for the owner's card over the real IPC; allowed, the message goes out through a
// loopback WAHA (after its number check) or a real SMTP server, and the person becomes an
// approved guest with their consent on record; declined, nothing leaves and the log says so.
// message_contacts reaches known WhatsApp Cloud contacts at a loopback Graph API: text inside
// the reply window, an approved template outside it. A card shows direction controls written out.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/channel_peers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/mail_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReport = "Tell the owner what happened in the language of their request.";

struct Ask {
  const char* words;
  const char* tool;
  const char* arguments;  // "{connection}" stands for the WhatsApp Cloud connection's id
};
constexpr Ask kAsks[] = {
    {"invite ana", "start_conversation", R"({"connection":"whatsapp","reason":"The owner asked to welcome Ana, who signed up.",)"
                   R"("people":[{"to":"+55 (11) 99999-0000","name":"Ana","text":"Hi Ana, this is Quon for the shop.",)"
                   R"("consent":{"basis":"opted_in","evidence":"site sign-up form, 2026-11-02"}}]})"},
    {"invite bo", "start_conversation", R"({"connection":"Mail","reason":"The owner asked to reach Bo about order 4411.",)"
                  R"("people":[{"to":"Bo@Example.org","name":"Bo","text":"Hello Bo, about your order.",)"
                  R"("consent":{"basis":"customer","evidence":"order 4411"}}]})"},
    {"invite cy", "start_conversation", R"({"connection":"Mail","reason":"The owner asked to reach Cy.",)"
                  R"("people":[{"to":"cy@example.org","name":"Cy","text":"Hello Cy, reply stop to opt out.",)"
                  R"("consent":{"basis":"asked","evidence":"asked at the counter, 2026-12-01"}}]})"},
    {"invite dee", "start_conversation", R"({"connection":"Mail","reason":"The owner asked to reach Dee.",)"
                   R"("people":[{"to":"dee@example.org","name":"Dee \u202Egro.elpmaxe","text":"Hello Dee.",)"
                   R"("consent":{"basis":"asked","evidence":"asked by phone"}}]})"},
    {"tell them we open late", "message_contacts",
     R"({"reason":"The owner asked to tell the regulars the shop opens at 11.","messages":[)"
     R"({"contact":"{connection}/351912345678","text":"Hi Ana, we open at 11 today."},)"
     R"({"contact":"{connection}/351900000002","text":"Hi Bo","template":{"name":"opening_hours","language":"pt_PT",)"
     R"("parameters":["Bo","11:00"]}},)"
     R"({"contact":"{connection}/351900000002","text":"again"}]})"},
};

std::mutex connection_mu;
std::string cloud_connection;  // guarded by connection_mu

std::string with_connection(std::string text) {
  std::lock_guard lock(connection_mu);
  for (auto at = text.find("{connection}"); at != std::string::npos; at = text.find("{connection}"))
    text.replace(at, 12, cloud_connection);
  return text;
}

// A tool result after the last assistant message is echoed; otherwise the person's message
// names the call to make.
void script_provider(test::FakeProvider& peer) {
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const Json& messages = body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      const std::string role = it->value("role", "");
      if (role == "tool") return test::FakeProvider::chat_completion("tool said " + it->value("content", ""));
      if (role == "assistant") break;
    }
    auto first = messages.end();
    while (first != messages.begin() && std::prev(first)->value("role", "") != "assistant") --first;
    while (first != messages.end() && first->value("role", "") != "user") ++first;
    if (first != messages.end()) {
      const std::string text = (*first)["content"].dump();
      for (std::size_t i = 0; i < std::size(kAsks); ++i)
        if (text.find(kAsks[i].words) != std::string::npos)
          return test::FakeProvider::chat_tool_calls(
              {{fmt::format("call-{}-{}", i, request.body.size()), kAsks[i].tool, with_connection(kAsks[i].arguments)}});
    }
    return test::FakeProvider::chat_completion("nothing to do");
  });
}

// A WAHA server with a linked session: it checks numbers and takes texts, with its API key.
struct Waha {
  std::mutex mu;
  std::vector<test::RawRequest> calls;  // guarded by mu
  std::unique_ptr<test::GatewayPeer> peer;

  Waha() {
    test::GatewayOptions options;
    options.http_reply = [this](const test::RawRequest& r) -> std::pair<int, std::string> {
      std::lock_guard lock(mu);
      calls.push_back(r);
      if (r.header("x-api-key") != "waha-key") return {401, R"({"message":"Unauthorized"})"};
      if (r.target == "/api/sessions/default") return {200, R"({"name":"default","status":"WORKING"})"};
      if (r.target.starts_with("/api/contacts/check-exists?phone=5511999990000&session=default"))
        return {200, R"({"numberExists":true,"chatId":"5511999990000@c.us"})"};
      if (r.target == "/api/sendText") return {201, "{}"};
      return {404, "{}"};
    };
    peer = std::make_unique<test::GatewayPeer>(std::vector<std::string>{},
                                               [](const std::string&) { return std::vector<std::string>{}; }, options);
  }
  std::string base() const { return "http" + peer->url("").substr(2); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method + " " + c.target);
    return out;
  }
  std::vector<Json> sent() {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& c : calls)
      if (c.target == "/api/sendText") out.push_back(Json::parse(c.body, nullptr, false));
    return out;
  }
};

std::string reply_text(const Json& answer) {
  if (!answer.contains("ok")) return answer.dump();
  return answer["ok"].value("text", "");
}

std::string saved_id(test::WsClient& settings, const Json& draft) {
  const Json saved = settings.call("channel_save", {{"draft", draft}}, 60s);
  EXPECT_TRUE(saved.contains("ok")) << saved.dump();
  return saved.contains("ok") ? saved["ok"].value("id", "") : "";
}

std::vector<std::string> rows(const test::ProgramHome& home, const std::string& sql) {
  std::vector<std::string> out;
  auto db = Db::open(home.data() / "Quonvelli" / "channels.db");
  EXPECT_TRUE(db);
  if (!db) return out;
  auto st = db->prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < st->column_count(); ++i) line += (i ? "|" : "") + st->text(i);
    out.push_back(std::move(line));
  }
  return out;
}

TEST(OutreachEndToEnd, TheOwnersCardDecidesWhetherAFirstMessageLeaves) {
  test::TempDir dir;
  test::TestCa ca;
  const std::string ca_file = (dir.path() / "ca.pem").string();
  std::ofstream(ca_file) << ca.cert_pem();
  test::DovecotPeer imap(ca, "quon@example.com", "secret");
  ASSERT_NE(imap.port(), 0) << imap.log();
  test::SmtpPeer smtp(ca, {});
  ASSERT_NE(smtp.port(), 0) << smtp.log();
  Waha waha;

  test::FakeProvider model;
  script_provider(model);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  auto p = test::start_with_gateway_key(home, "sk-loopback", false, {"SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(p.island);
  auto& settings = *p.settings;
  auto& island = *p.island;

  const std::string wa = saved_id(settings, {{"provider", "whatsapp"}, {"name", "Shop phone"}, {"companionId", "quon"},
                                             {"enabled", true}, {"config", {{"url", waha.base()}}},
                                             {"secrets", {{"api_key", "waha-key"}}}});
  const std::string mail = saved_id(
      settings, {{"provider", "email"}, {"name", "Mail"}, {"companionId", "quon"}, {"enabled", true},
                 {"config",
                  {{"address", "quon@example.com"}, {"imap_host", "localhost"}, {"imap_port", imap.port()},
                   {"smtp_host", "localhost"}, {"smtp_port", smtp.port()}}},
                 {"secrets", {{"password", "secret"}}}});
  ASSERT_FALSE(wa.empty());
  ASSERT_FALSE(mail.empty());
  ASSERT_TRUE(settings.call("channel_outreach_set", {{"companionId", "quon"}, {"mode", "ask"}}).contains("ok"));

  // Allowed: WAHA confirms the number, the text goes to the chat id it gave.
  const long long ana = island.send("chat_send", test::quon_chat_send_args("please invite ana"));
  auto card = island.next_event_named("approval-card", 60s);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["display"], "Write first to 1 person") << card->dump();
  EXPECT_EQ((*card)["tool"], "channel_outreach");
  EXPECT_EQ((*card)["class"], "network-write");
  EXPECT_EQ((*card)["consequences"], Json::array({"irreversible", "shares-data"})) << card->dump();
  EXPECT_EQ((*card)["canRemember"], false);
  EXPECT_EQ((*card)["reason"], "This operation is set to ask every time.");
  EXPECT_EQ((*card)["detail"],
            "The owner asked to welcome Ana, who signed up.\n\n\u2022 Ana \u00b7 +55 (11) 99999-0000 (WhatsApp): Hi Ana, "
            "this is Quon for the shop.\n  Consent: opted_in \u00b7 site sign-up form, 2026-11-02");
  EXPECT_TRUE(waha.sent().empty()) << "nothing leaves before the owner decides";
  ASSERT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})
                  .contains("ok"));
  EXPECT_EQ(reply_text(island.answer(ana, 60s)),
            fmt::format(R"(tool said {{"sent":1,"to":[{{"name":"Ana","contact":"{}/5511999990000@c.us"}}],"failed":[],)"
                        R"("skipped":[],"report":"{}"}})",
                        wa, kReport));
  const auto texts = waha.sent();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].value("chatId", ""), "5511999990000@c.us");
  EXPECT_EQ(texts[0].value("text", ""), "Hi Ana, this is Quon for the shop.");
  auto threads = island.next_event_named("channel-threads-changed", 10s);
  ASSERT_TRUE(threads);
  EXPECT_EQ(*threads, Json({{"companionId", "quon"}}));
  // The first message is the start of Ana's chat in the Studio, where her reply will land.
  const Json listed = island.call("channel_threads", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["chatKey"], "5511999990000@c.us");
  EXPECT_EQ(listed["ok"][0]["connectionId"], wa);
  EXPECT_EQ(listed["ok"][0]["role"], "guest");
  EXPECT_EQ(listed["ok"][0]["preview"], "Hi Ana, this is Quon for the shop.");
  EXPECT_EQ(listed["ok"][0]["canReply"], true);
  // Ana never wrote: Settings' people list shows her chat's last activity, as the directory does.
  const Json people = settings.call("channel_people");
  ASSERT_TRUE(people.contains("ok")) << people.dump();
  ASSERT_EQ(people["ok"].size(), 1u) << people.dump();
  EXPECT_EQ(people["ok"][0]["chatKey"], "5511999990000@c.us");
  EXPECT_EQ(people["ok"][0]["lastMessageAt"], listed["ok"][0]["updatedAt"]) << people.dump();
  EXPECT_TRUE(people["ok"][0]["lastMessageAt"].is_number()) << people.dump();

  // Ana is a guest now: a second invitation points to message_contacts without a card.
  EXPECT_EQ(reply_text(island.call("chat_send", test::quon_chat_send_args("invite ana again"), 60s)),
            fmt::format(R"(tool said {{"sent":0,"skipped":[{{"to":"+55 (11) 99999-0000","name":"Ana","why":"Already )"
                        R"(one of your contacts: use message_contacts with contact {}/5511999990000@c.us."}}],"report":"{}"}})",
                        wa, kReport));

  // Declined in the island, so nobody answered: nothing reaches the mail server, and the log
  // keeps the refusal.
  const long long bo = island.send("chat_send", test::quon_chat_send_args("please invite bo"));
  auto bo_card = island.next_event_named("approval-card", 60s);
  ASSERT_TRUE(bo_card);
  EXPECT_NE((*bo_card)["detail"].get<std::string>().find("\u2022 Bo \u00b7 Bo@Example.org (Email)"), std::string::npos);
  ASSERT_TRUE(island.call("approval_decline", {{"requestId", (*bo_card)["requestId"]}}).contains("ok"));
  const std::string declined = reply_text(island.answer(bo, 60s));
  EXPECT_NE(declined.find(R"("sent":0,"declined":"The approval expired before anyone answered. Nothing ran.")"),
            std::string::npos)
      << declined;

  // Allowed over e-mail: the message goes out through SMTP to the lower-cased address.
  const long long cy = island.send("chat_send", test::quon_chat_send_args("please invite cy"));
  auto cy_card = island.next_event_named("approval-card", 60s);
  ASSERT_TRUE(cy_card);
  ASSERT_TRUE(island.call("approval_decision", {{"requestId", (*cy_card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})
                  .contains("ok"));
  const std::string cy_answer = reply_text(island.answer(cy, 60s));
  EXPECT_NE(cy_answer.find(fmt::format(R"("sent":1,"to":[{{"name":"Cy","contact":"{}/cy@example.org"}}])", mail)),
            std::string::npos)
      << cy_answer;
  const std::string wire = smtp.wire();
  EXPECT_NE(wire.find("RCPT TO:<cy@example.org>"), std::string::npos) << wire;
  EXPECT_NE(wire.find("Hello Cy, reply stop to opt out."), std::string::npos) << wire;
  EXPECT_EQ(wire.find("bo@example.org"), std::string::npos) << wire;

  // A right-to-left override in what the card shows is written out, so the card cannot read
  // otherwise than what would be sent.
  const long long dee = island.send("chat_send", test::quon_chat_send_args("please invite dee"));
  auto dee_card = island.next_event_named("approval-card", 60s);
  ASSERT_TRUE(dee_card);
  const std::string dee_detail = (*dee_card)["detail"];
  EXPECT_NE(dee_detail.find("\u2022 Dee [U+202E]gro.elpmaxe \u00b7 dee@example.org (Email): Hello Dee."),
            std::string::npos)
      << dee_detail;
  EXPECT_EQ(dee_detail.find("\u202E"), std::string::npos) << dee_detail;
  ASSERT_TRUE(island.call("approval_decline", {{"requestId", (*dee_card)["requestId"]}}).contains("ok"));
  (void)island.answer(dee, 60s);
  EXPECT_EQ(p.program->stop(), 0);

  EXPECT_EQ(rows(home, "SELECT connection_id,sender_id,role,sender_name FROM channel_allowed ORDER BY sender_name"),
            (std::vector<std::string>{fmt::format("{}|5511999990000@c.us|guest|Ana", wa),
                                      fmt::format("{}|cy@example.org|guest|Cy", mail)}));
  EXPECT_EQ(rows(home, "SELECT chat_key,companion_id,address,how,evidence FROM channel_consent ORDER BY chat_key"),
            (std::vector<std::string>{"5511999990000@c.us|quon|+55 (11) 99999-0000|opted_in|site sign-up form, 2026-11-02",
                                      "cy@example.org|quon|cy@example.org|asked|asked at the counter, 2026-12-01"}));
  EXPECT_EQ(rows(home, "SELECT contact_name,status,reason FROM channel_outreach ORDER BY id"),
            (std::vector<std::string>{"Ana|sent|The owner asked to welcome Ana, who signed up.",
                                      "Bo|declined|The owner asked to reach Bo about order 4411.",
                                      "Cy|sent|The owner asked to reach Cy.",
                                      "Dee \u202Egro.elpmaxe|declined|The owner asked to reach Dee."}));
}

// Meta's Graph API: the number check of the save, and every message posted.
struct Meta {
  std::mutex mu;
  std::vector<Json> posted;  // guarded by mu
  test::RawHttpServer server{[this](const test::RawRequest& r) {
    if (r.method == "GET") return test::RawReply::text(200, R"({"display_phone_number":"+351 900"})");
    std::lock_guard lock(mu);
    if (r.header("authorization") == "Bearer meta-token") posted.push_back(Json::parse(r.body, nullptr, false));
    return test::RawReply::text(200, R"({"messages":[{"id":"wamid.out"}]})");
  }};
  std::vector<Json> messages() {
    std::lock_guard lock(mu);
    return posted;
  }
};

TEST(OutreachEndToEnd, KnownContactsGetTextInTheirWindowAndATemplateOutsideIt) {
  Meta meta;
  test::FakeProvider model;
  script_provider(model);
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  auto p = test::start_with_gateway_key(home, "sk-loopback", false,
                                        {"QUONVELLI_WHATSAPP_CLOUD_URL=" + meta.server.url("/v24.0")});
  ASSERT_TRUE(p.island);
  auto& island = *p.island;
  const std::string id = saved_id(
      *p.settings, {{"provider", "whatsapp-cloud"}, {"name", "Shop number"}, {"companionId", "quon"}, {"enabled", true},
                    {"config", {{"phone_number_id", "1098765"}, {"public_url", "https://shop.example"}}},
                    {"secrets", {{"access_token", "meta-token"}, {"app_secret", "meta-app-secret"}, {"verify_token", "v"}}}});
  ASSERT_FALSE(id.empty());
  {
    std::lock_guard lock(connection_mu);
    cloud_connection = id;
  }
  {
    auto db = channels::ChannelsStore().open_at(home.data() / "Quonvelli" / "channels.db");
    ASSERT_TRUE(db) << db.error().message;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(db->run("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES "
                        "(?1,'351912345678','guest','Ana'),(?1,'351900000002','guest','Bo')",
                        id));
    ASSERT_TRUE(db->run("INSERT INTO channel_inbound VALUES (?1,'351912345678',?2)", id, now - 60'000));
  }
  ASSERT_TRUE(p.settings->call("channel_outreach_set", {{"companionId", "quon"}, {"mode", "ask"}}).contains("ok"));

  const long long asked = island.send("chat_send", test::quon_chat_send_args("please tell them we open late"));
  auto card = island.next_event_named("approval-card", 60s);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["display"], "Message 2 people");
  EXPECT_EQ((*card)["detail"],
            "The owner asked to tell the regulars the shop opens at 11.\n\n\u2022 Ana (WhatsApp Cloud): Hi Ana, we open "
            "at 11 today.\n\u2022 Bo (WhatsApp Cloud): [template opening_hours] Bo \u00b7 11:00");
  EXPECT_TRUE(meta.messages().empty());
  ASSERT_TRUE(island.call("approval_decision", {{"requestId", (*card)["requestId"]}, {"decision", "allow"}, {"reason", nullptr}})
                  .contains("ok"));
  EXPECT_EQ(reply_text(island.answer(asked, 60s)),
            fmt::format(R"(tool said {{"sent":2,"to":["Ana","Bo"],"failed":[],"skipped":[{{"contact":"{}/351900000002",)"
                        R"("name":"Bo","why":"Listed twice; sent once."}}],"report":"{}"}})",
                        id, kReport));
  const auto posted = meta.messages();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["to"], "351912345678");
  EXPECT_EQ(posted[0]["type"], "text");
  EXPECT_EQ(posted[0]["text"]["body"], "Hi Ana, we open at 11 today.");
  EXPECT_EQ(posted[1]["to"], "351900000002");
  EXPECT_EQ(posted[1]["type"], "template");
  EXPECT_EQ(posted[1]["template"]["name"], "opening_hours");
  EXPECT_EQ(posted[1]["template"]["language"]["code"], "pt_PT");
  EXPECT_NE(posted[1].dump().find(R"("text":"11:00")"), std::string::npos) << posted[1].dump();
  // Each message is in its person's chat, where the reply will find it.
  const Json listed = island.call("channel_threads", {{"companionId", "quon"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::map<std::string, std::string> previews;
  for (const auto& t : listed["ok"]) previews[t.value("chatKey", "")] = t.value("preview", "");
  EXPECT_EQ(previews, (std::map<std::string, std::string>{
                          {"351912345678", "Hi Ana, we open at 11 today."},
                          {"351900000002", "[template opening_hours] Bo \u00b7 11:00"}}));
  EXPECT_EQ(p.program->stop(), 0);
  EXPECT_EQ(rows(home, "SELECT contact_name,status,text FROM channel_outreach ORDER BY id"),
            (std::vector<std::string>{"Ana|sent|Hi Ana, we open at 11 today.",
                                      "Bo|sent|[template opening_hours] Bo \u00b7 11:00"}));
}

}  // namespace
}  // namespace qv
