// Yuanbao pushes and replies: JSON and protobuf bodies read into their message, which pushes
// become inbound messages (groups only when the bot is mentioned), the seen ids, and sends
// through the App ID's live connection: pieces of 1200 characters each confirmed, the chat
// keys refused, and the lookups of a connection that is not there, on an injected clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/channels/yuanbao/messages.h"
#include "app/channels/yuanbao/protocol.h"
#include "app/channels/yuanbao/runner.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
using namespace yuanbao;
namespace {

using namespace std::chrono_literals;

std::string pb_text(std::uint64_t n, std::string_view v) {
  std::string out;
  pb_write_bytes(out, n, v);
  return out;
}

std::string pb_number(std::uint64_t n, std::uint64_t v) {
  std::string out;
  pb_write_varint_field(out, n, v);
  return out;
}

std::string pb_element(std::string_view type, std::string_view text, std::string_view data = {}) {
  std::string content = pb_text(1, text);
  if (!data.empty()) content += pb_text(4, data);
  return pb_text(13, pb_text(1, type) + pb_text(2, content));
}

std::string mention(std::string_view user, std::string_view text) {
  return Json{{"elem_type", 1002}, {"user_id", user}, {"text", text}}.dump();
}

TEST(YuanbaoPushes, JsonAndProtobufBodiesAreRead) {
  const std::string json = Json{{"callback_command", "C2C.CallbackAfterSendMsg"},
                                {"From_Account", "u1"},
                                {"from_account", ""},
                                {"nick_name", "Ana"},
                                {"MsgKey", "k-1"},
                                {"MsgTime", 1700000000},
                                {"MsgBody", Json::array({{{"MsgType", "TIMTextElem"}, {"MsgContent", "not json"}},
                                                         {{"msg_type", 5}, {"msg_content", {{"text", "skipped"}}}},
                                                         {{"msg_type", "TIMTextElem"}, {"msg_content", R"({"text":"parsed"})"}}})}}
                               .dump();
  auto push = yuanbao_handle_push(json);
  ASSERT_TRUE(push);
  EXPECT_EQ(push->from_account, "u1") << "an empty string does not count";
  EXPECT_EQ(push->sender_nickname, "Ana");
  EXPECT_EQ(push->message_id, "k-1");
  EXPECT_EQ(push->time, 1700000000u);
  ASSERT_EQ(push->elements.size(), 2u);
  EXPECT_EQ(push->elements[0].text, "not json");
  EXPECT_EQ(push->elements[1].text, "parsed");
  EXPECT_FALSE(yuanbao_handle_push("{broken"));

  struct Case {
    std::string name, body, id;
  };
  const std::string base = pb_text(2, "u1") + pb_number(10, 1700000000123) + pb_element("TIMTextElem", "hi");
  const std::vector<Case> cases{
      {"field 12", base + pb_text(11, "eleven") + pb_text(12, "twelve"), "twelve"},
      {"field 11", base + pb_text(11, "eleven"), "eleven"},
      {"random and seq", base + pb_number(8, 5) + pb_number(9, 7), "u1:5:7"},
      {"random alone", base + pb_number(8, 5), "u1:5:0"},
      {"random zero", base + pb_number(8, 0) + pb_number(9, 7), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = yuanbao_handle_push(c.body);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->message_id, c.id);
    EXPECT_EQ(read->time, 1700000000123u);
    ASSERT_EQ(read->elements.size(), 1u);
    EXPECT_EQ(read->elements[0].text, "hi");
  }
  EXPECT_FALSE(yuanbao_handle_push("\x0b"));
  EXPECT_TRUE(yuanbao_handle_push("")) << "an empty body is a push with no fields";

  RecentIds seen;
  EXPECT_TRUE(yuanbao_seen_check(seen, "u1:5:7"));
  EXPECT_FALSE(yuanbao_seen_check(seen, "u1:5:7"));
  EXPECT_TRUE(yuanbao_seen_check(seen, ""));
  EXPECT_TRUE(yuanbao_seen_check(seen, "")) << "an id-less push is never kept, so a repeat is answered again";
}

TEST(YuanbaoPushes, GroupsAnswerOnlyMentionsOfTheBotAndRecallsAreIgnored) {
  const auto push = [](std::string group, std::vector<YuanbaoElement> elements, std::string command = "C2C.Send",
                       std::string from = "u1") {
    return YuanbaoPush{command, from, " ", group, "m", 0, std::move(elements)};
  };
  const YuanbaoElement hello{"TIMTextElem", "  hello  ", ""};
  struct Case {
    std::string name;
    YuanbaoPush push;
    std::optional<std::string> chat, text;
  };
  const std::vector<Case> cases{
      {"direct", push("", {hello}), "direct:u1", "hello"},
      {"group without a mention", push("g1", {hello}), std::nullopt, std::nullopt},
      {"group mentioning the bot", push("g1", {{"TIMCustomElem", "", mention("bot-1", "@Quon")}, hello}), "group:g1", "hello"},
      {"another person's mention", push("", {{"TIMCustomElem", "", mention("u9", " @Bo ")}, hello}), "direct:u1", "@Bo hello"},
      {"other custom element", push("", {{"TIMCustomElem", "", R"({"elem_type":1003,"text":"x"})"}, hello}), "direct:u1", "hello"},
      {"full-width slash", push("", {{"TIMTextElem", "\xef\xbc\x8fnew", ""}}), "direct:u1", "/new"},
      {"recalled", push("", {hello}, "C2C.CallbackAfterMsgWithDraw"), std::nullopt, std::nullopt},
      {"recall", push("", {hello}, "Group.Recall"), std::nullopt, std::nullopt},
      {"the bot's own", push("", {hello}, "C2C.Send", "bot-1"), std::nullopt, std::nullopt},
      {"no sender", push("", {hello}, "C2C.Send", ""), std::nullopt, std::nullopt},
      {"only the bot's mention", push("g1", {{"TIMCustomElem", "", mention("bot-1", "@Quon")}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = yuanbao_parse_message(c.push, "bot-1");
    ASSERT_EQ(m.has_value(), c.chat.has_value());
    if (!m) continue;
    EXPECT_EQ(m->chat_key, *c.chat);
    EXPECT_EQ(m->text, *c.text);
    EXPECT_EQ(m->sender_id, "u1");
    EXPECT_EQ(m->sender_name, "u1") << "a blank nickname gives the account";
  }
}

// A live connection of the App ID that confirms every reply with `answer`.
class YuanbaoSend : public test_support::ChannelFixture {
 protected:
  YuanbaoSend() {
    // Waits between lookups pass at once; the wait for a confirmation lasts long enough for
    // the connection's answer.
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      if (d >= 30s) co_await sleep_for(10s);
    };
  }
  // An entry left in the registry would hold a queue of this fixture's runtime past its end.
  ~YuanbaoSend() override {
    if (events) events->close();
    for (const auto& app : published) yuanbao_sessions(state).withdraw(app, events);
  }
  void go_live(std::string app, std::function<Result<void>(const YuanbaoFrame&)> answer) {
    events = std::make_shared<YuanbaoEvents>(runtime.executor(), 1000);
    yuanbao_sessions(state).publish(app, YuanbaoSessions::Live{"bot-1", events});
    published.push_back(app);
    asio::co_spawn(runtime.executor(), confirm(events, std::move(answer), frames), asio::detached);
  }
  static Task<void> confirm(std::shared_ptr<YuanbaoEvents> events, std::function<Result<void>(const YuanbaoFrame&)> answer,
                            std::shared_ptr<std::vector<YuanbaoFrame>> frames) {
    while (auto event = co_await events->pop()) {
      auto& request = std::get<YuanbaoRequest>(*event);
      auto frame = yuanbao_read_frame(request.frame);
      if (!frame) continue;
      frames->push_back(*frame);
      if (frame->message_id != request.message_id) continue;
      (void)co_await request.outcome->push(answer(*frame));
    }
  }
  std::string send(std::string app, std::string chat, std::string text) {
    auto sent = test_support::run_on(runtime, yuanbao_send(state, std::move(app), std::move(chat), std::move(text)));
    return sent ? std::string() : sent.error().message;
  }
  std::shared_ptr<YuanbaoEvents> events;
  std::vector<std::string> published;
  std::shared_ptr<std::vector<YuanbaoFrame>> frames = std::make_shared<std::vector<YuanbaoFrame>>();
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
};

TEST_F(YuanbaoSend, LongRepliesGoOutInConfirmedPiecesOfTwelveHundredCharacters) {
  go_live("app-pieces", [](const YuanbaoFrame&) { return ok(); });
  ASSERT_EQ(send("app-pieces", "direct:u1", std::string(2400, 'a') + std::string(600, 'b')), "");
  ASSERT_EQ(frames->size(), 3u);
  std::set<std::string> ids;
  for (const auto& f : *frames) {
    EXPECT_EQ(f.command, "send_c2c_message");
    EXPECT_EQ(f.module, "yuanbao_vavedava_proxy");
    EXPECT_TRUE(f.message_id.starts_with("c2c_")) << f.message_id;
    ids.insert(f.message_id);
  }
  EXPECT_EQ(ids.size(), 3u) << "each piece has its own reply id";
  auto body = pb_read_fields(frames->back().body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(pb_find_bytes(*body, 1), frames->back().message_id);
  EXPECT_EQ(pb_find_bytes(*body, 2), "u1");
  EXPECT_EQ(pb_find_bytes(*body, 3), "bot-1");
  auto element = pb_read_fields(pb_find_bytes(*body, 5));
  ASSERT_TRUE(element.ok());
  EXPECT_EQ(pb_find_bytes(*element, 1), "TIMTextElem");
  EXPECT_EQ(pb_find_bytes(*pb_read_fields(pb_find_bytes(*element, 2)), 1), std::string(600, 'b'));

  frames->clear();
  ASSERT_EQ(send("app-pieces", "group:g1", "hi"), "");
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front().command, "send_group_message");
  EXPECT_TRUE(frames->front().message_id.starts_with("grp_"));
  EXPECT_NE(pb_find_bytes(*pb_read_fields(frames->front().body), 6), "") << "a group element is field 6";
}

TEST_F(YuanbaoSend, TheReplyDispatcherSendsOverTheAppsConnection) {
  go_live("app-dispatch", [](const YuanbaoFrame&) { return ok(); });
  ASSERT_TRUE(add_yuanbao_channel(state).ok());
  auto sender = state.senders.find("yuanbao");
  ASSERT_TRUE(sender);
  auto sent = test_support::run_on(
      runtime,
      sender->send("", ChannelSettings{"yuanbao", OrderedJson{{"appId", "app-dispatch"}}, {}}, "group:g2", "a later note"));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front().command, "send_group_message");
  auto refused =
      test_support::run_on(runtime, sender->send("", ChannelSettings{"yuanbao", OrderedJson::object(), {}}, "u1", "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Enter the App ID.");
}

TEST_F(YuanbaoSend, RefusalsAndMissingConnectionsReadAsSentences) {
  go_live("app-refuses", [](const YuanbaoFrame&) { return yuanbao_read_send_reply(3, ""); });
  EXPECT_EQ(send("app-refuses", "direct:u1", std::string(1300, 'x')), "Yuanbao refused the reply (status 3).");
  EXPECT_EQ(frames->size(), 1u) << "the first refused piece ends the send";
  for (const char* chat : {"direct:", "group:g:1", "direct:   "}) {
    auto refused = test_support::run_on(runtime, yuanbao_send(state, "app-refuses", chat, "hi"));
    ASSERT_FALSE(refused.ok()) << chat;
    EXPECT_EQ(refused.error().message, "Yuanbao chat identifier was invalid.") << chat;
    EXPECT_TRUE(refused.error().refused_for_good()) << "a chat that is none stays so: " << chat;
  }
  EXPECT_EQ(send("app-refuses", "u2", "hi"), "Yuanbao refused the reply (status 3).") << "a bare key is a direct account";
  EXPECT_EQ(send("app-refuses", "direct:u1", ""), "");

  {
    std::lock_guard lock(mu);
    waits.clear();
  }
  EXPECT_EQ(send("app-nowhere", "direct:u1", "hi"), "Yuanbao is not connected right now.");
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(5, 2000ms)) << "six lookups, five waits of 2 s";
}

TEST_F(YuanbaoSend, AConnectionThatEndsBeforeConfirmingIsSaidSo) {
  events = std::make_shared<YuanbaoEvents>(runtime.executor(), 1000);
  yuanbao_sessions(state).publish("app-drops", YuanbaoSessions::Live{"", events});
  asio::co_spawn(runtime.executor(), [](std::shared_ptr<YuanbaoEvents> e) -> Task<void> {
    auto event = co_await e->pop();
    e->close();
    if (event) std::get<YuanbaoRequest>(*event).outcome->close();  // ended without an answer
  }(events), asio::detached);
  EXPECT_EQ(send("app-drops", "direct:u1", "hi"), "The Yuanbao connection dropped before the reply was confirmed.");
  EXPECT_EQ(send("app-drops", "direct:u1", "hi"), "Yuanbao is not connected right now.") << "its queue is closed";
  yuanbao_sessions(state).withdraw("app-drops", events);
  EXPECT_FALSE(yuanbao_sessions(state).find("app-drops"));
}

TEST_F(YuanbaoSend, TheLaterConnectionOfAnAppOwnsItsEntryUntilItEnds) {
  auto earlier = std::make_shared<YuanbaoEvents>(runtime.executor(), 10);
  auto later = std::make_shared<YuanbaoEvents>(runtime.executor(), 10);
  yuanbao_sessions(state).publish("app-twice", YuanbaoSessions::Live{"bot-a", earlier});
  yuanbao_sessions(state).publish("app-twice", YuanbaoSessions::Live{"bot-b", later});
  yuanbao_sessions(state).withdraw("app-twice", earlier);
  auto live = yuanbao_sessions(state).find("app-twice");
  ASSERT_TRUE(live) << "the earlier connection's end leaves the later one's entry";
  EXPECT_EQ(live->events, later);
  EXPECT_EQ(live->bot_id, "bot-b");
  yuanbao_sessions(state).withdraw("app-twice", later);
  EXPECT_FALSE(yuanbao_sessions(state).find("app-twice"));
}

}  // namespace
}  // namespace qv::channels
