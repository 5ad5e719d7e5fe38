// Writing first to people over a real channels.db in a temporary folder: the address checks,
// the reply windows at their edges, the opt-out test when the store cannot answer, and the
// limits of `message_contacts` and `start_conversation`, with the owner's card declined so
// nothing leaves; WAHA's number check against a loopback WAHA.
#include "app/channels/outreach_send.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "app/async/runtime.h"
#include "app/channels/email/runner.h"
#include "app/channels/outreach.h"
#include "app/channels/qqbot/gateway.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/channels/telegram/runner.h"
#include "app/channels/twilio/sms.h"
#include "app/channels/wechat/wechat.h"
#include "app/channels/weixin/weixin.h"
#include "app/channels/whatsapp/waha.h"
#include "app/channels/whatsapp_cloud/webhook.h"
#include "app/chat/chat.h"
#include "app/platform/credentials.h"
#include "app/settings/settings.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_time.h"
#include "tests/support/temp_dir.h"

namespace qv::outreach {
namespace {

using tools::OutreachContact;

// Blocks the test's own thread until the task has finished on the runtime. It must not be called
// from the runtime's io thread, which would then wait for work that only it can do. An exception
// thrown in the task comes out of `get()` here, so it fails the calling test.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // The task is a parameter, not a capture, because a coroutine moves its parameters into its own
  // frame, while captures would stay in the lambda object. The optional gives `co_spawn` a result
  // type that can be default-constructed even when T cannot.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// Unix time in milliseconds. The fixture's clock is stopped at this value, so an age such as `kNow
// - 86'400'000` is exact and cases can sit one millisecond on either side of a limit.
constexpr std::int64_t kNow = 1'800'000'000'000;
// The scripted owner's answer. The tools are expected to hand it back unchanged in `declined`, and
// the log's detail column is matched against its opening words, so a new wording here must keep
// `The user denied` in front.
constexpr std::string_view kDeclined = "The user denied this action. Nothing ran. Do not retry it through another route.";

// Each text goes through three functions with different rules. Phone digits may come with spaces,
// brackets, hyphens and plus signs, and 8 to 15 of them are accepted: 7 and 16 are refused. The
// SMS form also needs exactly one leading plus, so `12345678` is a phone number but not an SMS
// number. An address may have 254 characters: 242 letters plus the 12 of `@example.com` pass, and
// 243 letters are refused.
TEST(OutreachAddresses, PhoneNumbersEmailAddressesAndSmsNumbersAreCheckedAndCleaned) {
  const std::string phone_refusal = "Write the number with country and area code, like +55 11 99999-9999.";
  const std::string mail_refusal = "Write a complete email address, like ana@example.com.";
  struct Case {
    std::string given;
    std::string phone;  // the digits, or the refusal
    std::string email;
    // None when the text is no SMS number; this function gives no refusal sentence, unlike the
    // other two.
    std::optional<std::string> sms;
  } cases[] = {
      {" +55 (11) 99999-9999 ", "5511999999999", mail_refusal, "+5511999999999"},
      {"0044 20 7946 0958", "00442079460958", mail_refusal, std::nullopt},
      {"++15551234567", "15551234567", mail_refusal, std::nullopt},
      {"1234567", phone_refusal, mail_refusal, std::nullopt},
      {"12345678", "12345678", mail_refusal, std::nullopt},
      {"+12345678", "12345678", mail_refusal, "+12345678"},
      {"+123456789012345", "123456789012345", mail_refusal, "+123456789012345"},
      {"+1234567890123456", phone_refusal, mail_refusal, std::nullopt},
      {"+5511a99999999", phone_refusal, mail_refusal, std::nullopt},
      {"+55\t11999999999", phone_refusal, mail_refusal, std::nullopt},
      {"+55/11999999999", phone_refusal, mail_refusal, std::nullopt},
      {"  Ana.Lima@Example.COM ", phone_refusal, "ana.lima@example.com", std::nullopt},
      {"mailto:mailto:ana@example.com", phone_refusal, "ana@example.com", std::nullopt},
      {"MAILTO:ana@example.com", phone_refusal, "mailto:ana@example.com", std::nullopt},
      {"ana lima@example.com", phone_refusal, mail_refusal, std::nullopt},
      {"ana\u00a0lima@example.com", phone_refusal, mail_refusal, std::nullopt},
      {"ana@b@example.com", phone_refusal, mail_refusal, std::nullopt},
      {"@example.com", phone_refusal, mail_refusal, std::nullopt},
      {"ana@example", phone_refusal, mail_refusal, std::nullopt},
      {"ana@.example.com", phone_refusal, mail_refusal, std::nullopt},
      {"ana@example.com.", phone_refusal, mail_refusal, std::nullopt},
      {"ana@example..com", phone_refusal, mail_refusal, std::nullopt},
      {"ana@example.com,bo@example.com", phone_refusal, mail_refusal, std::nullopt},
      {"<ana@example.com>", phone_refusal, mail_refusal, std::nullopt},
      {std::string(242, 'a') + "@example.com", phone_refusal, std::string(242, 'a') + "@example.com", std::nullopt},
      {std::string(243, 'a') + "@example.com", phone_refusal, mail_refusal, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto phone = normalize_phone_digits(c.given);
    // The column holds either the cleaned value or the refusal sentence, so one comparison also
    // catches a refusal where a value was due, and the reverse.
    EXPECT_EQ(phone ? *phone : phone.error().message, c.phone);
    auto email = normalize_email_address(c.given);
    EXPECT_EQ(email ? *email : email.error().message, c.email);
    EXPECT_EQ(sms_chat_number(c.given), c.sms);
  }
}

TEST(OutreachAddresses, TagsAreWordsOfAtMostFortyCharactersWithoutCommas) {
  struct Case {
    std::string given;
    // None when the text gives no usable tag: too long, holding a comma, or nothing but white
    // space.
    std::optional<std::string> tag;
  } cases[] = {
      {"  Plan:   PRO ", "plan: pro"},
      {"vip\u00a0\u3000customer", "vip customer"},
      {"\u00c9COLE", "\u00e9cole"},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::nullopt},
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 40; ++i) s += "\u00e9"; return s; }()},
      {"acme,beta", std::nullopt},
      {" \t\u2003 ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::outreach_tag(c.given), c.tag) << c.given;
}

// These texts and schemas are what the model reads, so wording, limits and key order are pinned
// exactly. A change to a limit in the tools has to be matched here and in the tests that exercise
// that limit.
TEST(OutreachDefinitions, TheSendingToolsTellTheModelTheirLimitsModeAndConsentBases) {
  struct Mode {
    const char* mode;
    const char* sentence;
  } modes[] = {
      {"off", "Off for you right now: calling it only explains how the owner turns it on."},
      {"ask", "The owner approves each batch on a card before anything is sent."},
      {"on", "It sends at once; email still asks the owner first."},
  };
  for (const Mode& m : modes) {
    const OrderedJson d = *message_contacts_definition(m.mode);
    const std::string description = d["description"];
    // The searched text runs from the limits through the mode's sentence into the words after it.
    // This proves that the sentence stands in its place and that no other mode's sentence is added
    // beside it.
    EXPECT_NE(description.find(fmt::format("At most 25 people per call, 3 messages per person a day and 30 an hour in "
                                           "all. {} Their replies",
                                           m.sentence)),
              std::string::npos)
        << m.mode;
  }
  // Copied by value, because `at` gives a reference into a definition that is destroyed at the end
  // of this statement. `form` below may be a reference, since it points into this copy.
  const OrderedJson messages = message_contacts_definition("ask")->at("input_schema");
  EXPECT_EQ(messages["required"].dump(), R"(["messages","reason"])");
  // OrderedJson keeps insertion order, so the first key shows the order in which the schema is
  // written out, which an equality check on single fields would miss.
  EXPECT_EQ(messages["properties"]["messages"].begin().key(), "type");
  EXPECT_EQ(messages["properties"]["messages"]["maxItems"], 25);
  const OrderedJson& form = messages["properties"]["messages"]["items"]["properties"]["template"];
  std::vector<std::string> keys;
  for (auto it = form.begin(); it != form.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "description", "properties", "required"}));

  const OrderedJson start = *start_conversation_definition();
  // The three consent bases are checked as one run of text, from the words before the list to the
  // word after it, so a basis added, dropped or moved fails the test.
  EXPECT_NE(start["description"].get<std::string>().find(
                "agreed to be contacted: `opted_in`: they opted in to hear from the owner (a sign-up form, a checkbox, a "
                "QR code); `customer`: an existing customer relationship covers this message; `asked`: they asked to be "
                "contacted about this. Put"),
            std::string::npos);
  EXPECT_NE(start["description"].get<std::string>().find("At most 10 people per call and 20 new people a day."),
            std::string::npos);
  const OrderedJson& person = start["input_schema"]["properties"]["people"];
  EXPECT_EQ(person["maxItems"], 10);
  EXPECT_EQ(person["items"]["properties"]["consent"]["properties"]["evidence"]["description"],
            "Where the consent comes from, such as \"site sign-up form, 2026-11-02\" or \"order 4411\".");
  EXPECT_EQ(person["items"]["required"].dump(), R"(["to","name","text","consent"])");
  EXPECT_EQ(start["input_schema"]["required"].dump(), R"(["reason","people"])");
}

// Gives each test a fresh store, a stopped clock and an owner who answers from a script. A test
// seeds tables with `exec`, calls a tool through `message` or `start`, then looks at the returned
// JSON, the recorded `asks`, the rows behind `count` and the application log.
class OutreachStore : public ::testing::Test {
 protected:
  OutreachStore() {
    auto db = state.store.open();
    EXPECT_TRUE(db);
    // The fixture keeps this connection for itself, to seed rows and count them, while the code
    // under test works through `state.store`.
    db_ = std::move(*db).release();
    time.on_unix_ms = [] { return kNow; };
    // Only the address is stored, so `time` has to outlive `state`; the member order below sees to
    // that. The same holds for the other members that are wired in by address in this constructor.
    state.services.time = &time;
    // The traits of the adapters the cases write through.
    for (auto [provider, traits] : {std::pair{"email", &channels::email::email_traits},
                                    std::pair{"sms", &channels::twilio::sms_traits},
                                    std::pair{"telegram", &channels::telegram::telegram_traits},
                                    std::pair{"whatsapp", &channels::whatsapp::whatsapp_traits},
                                    std::pair{"whatsapp-cloud", &channels::whatsapp_cloud::whatsapp_cloud_traits},
                                    std::pair{"wechat", &channels::wechat::wechat_traits},
                                    std::pair{"weixin", &channels::weixin::weixin_traits},
                                    std::pair{"qqbot", &channels::qqbot::qqbot_traits}})
      EXPECT_TRUE(state.traits.add(provider, traits()).ok());
    sending.channels = &state;
    // Stands in for the approval card. The request is recorded before the answer is given, so a
    // test can inspect the card whether the owner declines or allows. `answer` is read at each
    // call, so a test may change it between calls.
    approvals.install([this](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
      asks.push_back(ask);
      co_return answer;
    });
    sending.approvals = &approvals;
    sending.chat = &chat;
    // A plain conversation of the companion `quon`. Tests append `#peer:kai` to this key to act as
    // a run that another companion asked for.
    context.thread_key = "quon:conversation";
    context.companion_id = "quon";
    context.events = &sink;
  }

  // ASSERT leaves only this helper, not the test that called it: after a failed statement the test
  // is marked as failed but goes on with its next line.
  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql)) << sql; }

  // Reads the first column of the first row, so the query must be one that gives a row even when
  // nothing matches, as `COUNT(*)` does.
  std::int64_t count(const std::string& sql) {
    auto st = db_->prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return st->int64(0);
  }

  // `n` rows of the outreach log of `companion` for one chat, `ago` ms before now.
  void sent_before(int n, std::string_view connection, std::string_view chat, std::int64_t ago,
                   std::string_view companion = "quon") {
    // The rows carry the status `sent`, which is the one the limits count. They are written
    // straight into the table, so a budget can be used up without a card or a send.
    for (int i = 0; i < n; ++i)
      exec(fmt::format("INSERT INTO channel_outreach(companion_id,connection_id,chat_key,contact_name,text,status,at) "
                       "VALUES ('{}','{}','{}','x','earlier','sent',{})",
                       companion, connection, chat, kNow - ago));
  }

  // Runs the tool as a turn would and parses its text answer. The input points at the fixture's
  // `context`, so a thread key or an `outside_read_before` set by the test takes effect at the
  // next call. `contacts` is the list the caller read earlier; rows added since are not in it.
  OrderedJson message(const std::vector<OutreachContact>& contacts, const std::string& arguments, std::string mode = "ask") {
    tools::ToolCallInput input;
    input.name = "message_contacts";
    input.arguments = OrderedJson::parse(arguments);
    input.context = &context;
    return OrderedJson::parse(run(rt, run_message_contacts(sending, input, contacts, std::move(mode))).text);
  }

  // Unlike `message`, this takes no contact list and no mode: the people come with their addresses
  // in the arguments, and the tool looks them up itself.
  OrderedJson start(const std::string& arguments) {
    tools::ToolCallInput input;
    input.name = "start_conversation";
    input.arguments = OrderedJson::parse(arguments);
    input.context = &context;
    return OrderedJson::parse(run(rt, run_start_conversation(sending, input)).text);
  }

  // The messages kept in the person's conversations, by thread key, without the chat's stamps.
  std::vector<std::pair<std::string, OrderedJson>> kept_messages() {
    std::vector<std::pair<std::string, OrderedJson>> out;
    // The chat's histories are shared with code on the runtime's threads, so the lock is held for
    // the whole walk.
    qv::MutexLock lock(chat.histories_mutex);
    for (const auto& [key, history] : chat.histories) {
      // Each message is copied, so removing the stamps changes the copy and leaves the chat's
      // history as it is. Without the stamps, the rest can be compared as one exact string.
      for (OrderedJson m : history.messages()) {
        for (const char* stamp : {"quonvelli_message_id", "quonvelli_at", "quonvelli_request_id"}) m.erase(stamp);
        out.emplace_back(key, std::move(m));
      }
    }
    return out;
  }

  // Whether a line of the application log past its first `from` bytes starts its text with
  // `words` and gives the refusal of the test's trigger.
  bool logged_refusal(std::size_t from, std::string_view words) const {
    // `from` must be a size measured earlier on this same log, as `substr` throws when the start
    // lies past the end. Skipping those bytes keeps an older line from answering for the write
    // being tested.
    std::istringstream lines(dirs.log_text().substr(from));
    // Both texts must be on one line, with `refused` after `words`. That word is the message the
    // tests' triggers raise, so a line that gives another cause does not count.
    for (std::string line; std::getline(lines, line);)
      if (const auto at = line.find(words); at != std::string::npos && line.find("refused", at) != std::string::npos)
        return true;
    return false;
  }

  // The contacts of `quon` as the tool would be given them at `kNow`. The last argument turns up
  // again in each contact's conversation key, as in `quon:gateway:channel:tg:ann`.
  std::vector<OutreachContact> directory() {
    auto listed = list_channel_contacts(state, "quon", kNow, "gateway");
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<OutreachContact>{};
  }

  // Members are built in this order and destroyed in reverse. The temporary folder therefore
  // exists before anything that may write into it and goes last, and `time`, `chat`, `approvals`
  // and `rt` outlive the `state` and `sending` that point at them.
  test::TempAppDirs dirs;
  test::ScriptedTime time;
  settings::Shared live_settings;
  chat::Chat chat{std::nullopt};
  tools::ApprovalAsker approvals;
  std::optional<Db> db_;
  AsyncRuntime rt{1, 1};
  channels::ChannelsState state{&rt, settings::Credentials(platform::make_memory_credential_store())};
  OutreachSending sending;
  test::RecordingSink sink;
  tools::TurnToolContext context;
  // Grows over the whole test. A case that counts cards either clears it first or counts on from
  // the cards before it.
  std::vector<tools::ApprovalAsk> asks;
  // Resetting this lets a send go through, so tests that do so register a sender, use a loopback
  // server or expect the send to fail.
  std::optional<std::string> answer = std::string(kDeclined);  // none: the owner allows
};

// An inbound message exactly as old as the window no longer counts: at 86,399,999 ms a WhatsApp
// Cloud contact can be written to, at 86,400,000 ms not. WeChat's window is twice that,
// 172,800,000 ms. QQ's closes at 3,300,000 ms, which is 55 minutes, so a message 56 minutes old is
// refused although the sentence speaks of an hour.
TEST_F(OutreachStore, AReplyWindowIsOpenOnlyBeforeItsLastMillisecond) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES "
       "('wc','whatsapp-cloud','Cloud','quon',1),('we','wechat','Official','quon',1),"
       "('wx','weixin','Weixin','quon',1),('qq','qqbot','QQ','quon',1)");
  struct Case {
    const char* connection;
    std::int64_t ago;
    const char* why_not;  // null: reachable
    // True only where a closed window can still be passed with an approved template. Weixin and QQ
    // contacts have a closed window too, but no such way out.
    bool needs_template;
  } cases[] = {
      {"wc", 86'400'000 - 1, nullptr, false},
      {"wc", 86'400'000,
       "WhatsApp only allows a free message within 24 hours of the person's last message. Send an approved template "
       "instead.",
       true},
      {"we", 172'800'000 - 1, nullptr, false},
      {"we", 172'800'000,
       "WeChat only allows a message within 48 hours of the person's last message. Send an approved template instead.",
       true},
      {"wx", 86'400'000 - 1, nullptr, false},
      {"wx", 86'400'000, "Weixin needs a recent message from the person to answer.", false},
      {"qq", 3'300'000 - 1, nullptr, false},
      {"qq", 3'300'000, "QQ only allows a message within an hour of the person's last message.", false},
      {"qq", 56 * 60'000, "QQ only allows a message within an hour of the person's last message.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.connection, c.ago));
    // Both tables are emptied so that the directory holds just this case's contact and an inbound
    // time from an earlier case cannot open the window.
    exec("DELETE FROM channel_allowed; DELETE FROM channel_inbound");
    exec(fmt::format("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('{}','p1','guest','P')",
                     c.connection));
    exec(fmt::format("INSERT INTO channel_inbound VALUES ('{}','p1',{})", c.connection, kNow - c.ago));
    auto contacts = directory();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].why_not.value_or(""), c.why_not ? c.why_not : "");
    EXPECT_EQ(contacts[0].needs_template, c.needs_template);
    EXPECT_EQ(contacts[0].conversation_key, fmt::format("quon:gateway:channel:{}:p1", c.connection));
  }
  // Without an inbound time the window counts as closed, even when the stored thread was
  // busy a moment ago; that time is shown as the last message.
  exec("DELETE FROM channel_inbound");
  // The thread for `p2` has no row in `channel_allowed`, so it adds no contact: a stored thread
  // supplies a time to a known person but does not make one.
  auto listed = list_channel_contacts(state, "quon", kNow, "gateway", {{"qq", "p1", kNow - 1000}, {"qq", "p2", kNow}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].last_message_at, kNow - 1000);
  EXPECT_EQ((*listed)[0].why_not.value_or(""), "QQ only allows a message within an hour of the person's last message.");
  // Without the thread list and without an inbound row there is no time to show, which proves that
  // the one above came from the list.
  EXPECT_EQ(directory()[0].last_message_at, std::nullopt);
}

// The opt-out check fails closed: when the store cannot say whether a person opted out, nobody is
// written to. The same person is tested before and after the table is broken, so the change comes
// from the failing read alone.
TEST_F(OutreachStore, AStoreThatCannotTellCountsThePersonAsOptedOut) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('tg','telegram','Shop','quon',1),"
       "('mail','email','Desk','quon',1)");
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('tg','ann','guest','Ann')");
  EXPECT_FALSE(is_opted_out(state.store, "tg", "ann"));
  EXPECT_EQ(directory()[0].why_not, std::nullopt);

  // A table that fails every read, where a newly opened connection's set-up cannot mend it.
  exec("DROP TABLE channel_optout; CREATE VIEW channel_optout AS SELECT '' AS connection_id, '' AS chat_key, 0 AS at "
       "WHERE abs(-9223372036854775807 - 1) > 0");
  // SQLite raises an integer overflow for `abs` of the smallest 64-bit integer, so a read of the
  // view ends in an error instead of giving no rows. No rows would mean that Ann had not opted
  // out.
  EXPECT_TRUE(is_opted_out(state.store, "tg", "ann"));
  EXPECT_EQ(directory()[0].why_not.value_or(""), "This person asked not to get messages.");
  // Bo is in no table, so only the failed read can stop him. The call names no `connection`
  // although two are enabled, and still gets as far as the opt-out check for his address.
  const OrderedJson started = start(
      R"({"reason":"The owner asked to invite Bo.","people":[{"to":"bo@example.com","name":"Bo","text":"Hi Bo",)"
      R"("consent":{"basis":"asked","evidence":"phone call, 2026-12-01"}}]})");
  EXPECT_EQ(started.dump(),
            R"({"sent":0,"skipped":[{"to":"bo@example.com","name":"Bo","why":"This person asked not to get messages."}],)"
            R"("report":"Tell the owner what happened in the language of their request."})");
  // With everyone skipped there is nothing to approve, so the owner sees no card.
  EXPECT_TRUE(asks.empty());
}

// Covers the limit per call, which refuses the whole call, and those per person and per hour,
// which only skip the entries they hit. Declined messages use up no budget: the 25 logged first do
// not count among the 30 of the hour.
TEST_F(OutreachStore, MessageContactsKeepsItsLimitsPerCallPersonAndHour) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('tg','telegram','Shop','quon',1)");
  std::string values;
  // 26 guests, `p00` to `p25`: one more than a call may address.
  for (int i = 0; i < 26; ++i) values += fmt::format("{}('tg','p{:02}','guest','P{:02}')", i ? "," : "", i, i);
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES " + values);
  const auto contacts = directory();
  auto batch = [](int n, int from = 0) {
    std::string m;
    for (int i = from; i < from + n; ++i) m += fmt::format("{}{{\"contact\":\"tg/p{:02}\",\"text\":\"Hello\"}}", i > from ? "," : "", i);
    return fmt::format(R"({{"reason":"The owner asked.","messages":[{}]}})", m);
  };
  // One person too many refuses the call as a whole; the first 25 are not sent in its place.
  EXPECT_EQ(message(contacts, batch(26)).dump(), R"({"error":"At most 25 people per call."})");
  // The arguments are wrong twice, and the blank `reason` is the one reported, so it is checked
  // before the list.
  EXPECT_EQ(message(contacts, R"({"reason":"  ","messages":"none"})").dump(),
            R"({"error":"Say in `reason` who asked and what for."})");
  EXPECT_EQ(message(contacts, R"({"reason":"x","messages":[]})").dump(), R"({"error":"List the people in `messages`."})");

  // 25 are planned one by one, all go to the card, and the refusal is logged for each.
  OrderedJson declined = message(contacts, batch(25));
  EXPECT_EQ(declined["declined"], kDeclined);
  EXPECT_EQ(declined["skipped"].size(), 0u);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].request->title, "Message 25 people");
  // The card asks for a fresh decision on each batch, so an earlier general permission must not
  // answer it.
  EXPECT_TRUE(asks[0].always_ask);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE status='declined'"), 25);

  // Three sent today to one person stop a fourth; 29 sent in the hour leave room for one.
  sent_before(3, "tg", "p00", 3'600'000 - 1);
  // With the 3 rows above this makes 29 sends within the hour. The fixture's rows are one
  // millisecond younger than an hour, the oldest age that still counts.
  sent_before(26, "tg", "p25", 3'600'000 - 1);
  // `p00` is at the daily limit. `p01` takes the 30th place of the hour, and its second entry is a
  // duplicate. `p02` finds the hour full. The unknown contact and the blank text for `p03` get
  // their own reasons although the budget is already spent, so those checks come before the hourly
  // one.
  const OrderedJson limited = message(
      contacts, R"({"reason":"The owner asked.","messages":[{"contact":"tg/p00","text":"a"},{"contact":"tg/p01","text":"b"},)"
                R"({"contact":"tg/p01","text":"c"},{"contact":"tg/p02","text":"d"},{"contact":"tg/nobody","text":"e"},)"
                R"({"contact":"tg/p03","text":"  "}]})");
  EXPECT_EQ(limited["skipped"].dump(),
            R"([{"contact":"tg/p00","name":"P00","why":"Already 3 messages to this person today."},)"
            R"({"contact":"tg/p01","name":"P01","why":"Listed twice; sent once."},)"
            R"({"contact":"tg/p02","name":"P02","why":"The limit of 30 messages an hour is reached."},)"
            R"({"contact":"tg/nobody","why":"Not one of your contacts. Use channel_contacts."},)"
            R"({"contact":"tg/p03","name":"P03","why":"The message is empty."}])");
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[1].request->title, "Message 1 person");
  EXPECT_EQ(asks[1].request->detail, "The owner asked.\n\n\u2022 P01 (Telegram): b");

  // Older sends no longer count; nothing planned asks nobody and logs nothing.
  exec("UPDATE channel_outreach SET at=at-1 WHERE status='sent'");
  const std::int64_t rows = count("SELECT COUNT(*) FROM channel_outreach");
  const OrderedJson none = message(contacts, R"({"reason":"r","messages":[{"contact":"tg/zz","text":"a"}]})");
  EXPECT_EQ(none.dump(),
            R"({"sent":0,"skipped":[{"contact":"tg/zz","why":"Not one of your contacts. Use channel_contacts."}],)"
            R"("report":"Tell the owner what happened in the language of their request."})");
  // A skipped entry is reported to the model but leaves no row in the log.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach"), rows);
  EXPECT_EQ(asks.size(), 2u);
}

// Mode `ask` shows a card for each batch. Mode `on` sends at once unless the batch holds an email
// or the turn has read outside content; one email puts the whole batch, Telegram message included,
// before the owner.
TEST_F(OutreachStore, MessageContactsAsksByModeMailAndOutsideContent) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES "
       "('tg','telegram','Shop','quon',1),('mail','email','Desk','quon',1),('wc','whatsapp-cloud','Cloud','quon',1)");
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('tg','ann','guest','Ann'),"
       "('mail','bo@example.com','guest','Bo'),('wc','5511','guest','Cy')");
  const auto contacts = directory();
  struct Case {
    const char* arguments;
    const char* mode;
    // Whether the turn had read outside content before this call. An empty value would make the
    // tool look at the chat's marks instead, so each case here gives a definite answer.
    std::optional<bool> outside;
    bool asked;
  } cases[] = {
      {R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "ask", false, true},
      {R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"},{"contact":"mail/bo@example.com","text":"hi"}]})",
       "on", false, true},
      {R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "on", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    asks.clear();
    context.outside_read_before = c.outside;
    // This local hides the fixture's `answer` inside the loop; the scripted owner still uses the
    // member and declines.
    const OrderedJson answer = message(contacts, c.arguments, c.mode);
    EXPECT_EQ(asks.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(answer.value("declined", ""), c.asked ? kDeclined : "");
  }
  // Another companion asking for the owner is asked like the owner: a card in mode ask (and,
  // below, none in mode on).
  context.thread_key = "quon:conversation#peer:kai";
  context.outside_read_before = false;
  asks.clear();
  EXPECT_EQ(message(contacts, R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "ask").value("declined", ""),
            kDeclined);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].request->title, "Message 1 person");
  EXPECT_EQ(asks[0].request->detail, "r\n\n\u2022 Ann (Telegram): hi");
  context.thread_key = "quon:conversation";
  // Mode on without outside content goes at once, through the channel's normal sending path,
  // which refuses this chat key; the failure is logged.
  asks.clear();
  context.outside_read_before = false;
  // No sender is registered for Telegram, and `ann` is not a valid chat identifier, so the attempt
  // ends as a failure. That failure is the proof that the message went past the approval step
  // without a card.
  const OrderedJson at_once = message(contacts, R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "on");
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(at_once["sent"], 0);
  EXPECT_EQ(at_once["failed"].dump(),
            R"([{"contact":"tg/ann","name":"Ann","why":"Telegram chat identifier was invalid."}])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE status='failed' AND detail='Telegram chat identifier "
                  "was invalid.'"),
            1);
  context.thread_key = "quon:conversation#peer:kai";
  asks.clear();
  const OrderedJson peer_on = message(contacts, R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "on");
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(peer_on.value("declined", ""), "");
  // The entry under `failed` shows that the peer's message was really attempted, not silently
  // skipped.
  EXPECT_EQ(peer_on["failed"].size(), 1u) << peer_on.dump();
  context.thread_key = "quon:conversation";
  // Outside content with the policy "always" goes at once too.
  live_settings.store([] {
    settings::Settings s;
    s.approval_policy = settings::ApprovalPolicy::always;
    return s;
  }());
  state.services.settings = &live_settings;
  context.outside_read_before = true;
  (void)message(contacts, R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})", "on");
  EXPECT_TRUE(asks.empty());
  // Taken away again so that the calls below run under the same conditions as those at the top of
  // the test.
  state.services.settings = nullptr;

  // A template only goes where the platform has them, and only past a closed window.
  context.outside_read_before = false;
  // `wc/5511` has no inbound message, so its window is closed and only a template can go. Each
  // entry before the last breaks one rule: a platform without templates, a bad name, a hyphen in
  // the language, a blank parameter, 11 parameters. The last one is not called a duplicate, so
  // refused entries do not take the person's place in the batch.
  const OrderedJson templated = message(
      contacts,
      R"({"reason":"r","messages":[{"contact":"tg/ann","template":{"name":"hello"}},)"
      R"({"contact":"wc/5511","template":{"name":"bad name!"}},)"
      R"({"contact":"wc/5511","template":{"name":"hello","language":"pt-BR"}},)"
      R"({"contact":"wc/5511","template":{"name":"hello","parameters":["a","  "]}},)"
      R"({"contact":"wc/5511","template":{"name":"hello","parameters":["1","2","3","4","5","6","7","8","9","10","11"]}},)"
      R"({"contact":"wc/5511","template":{"name":"order_update","language":"pt_BR","parameters":["Cy","4411"]},"text":"dropped"}]})",
      "ask");
  EXPECT_EQ(templated["skipped"].dump(),
            R"([{"contact":"tg/ann","name":"Ann","why":"Telegram has no message templates. Send text."},)"
            R"({"contact":"wc/5511","name":"Cy","why":"The template `name` is its approved name or id: letters, digits, _ and -."},)"
            R"({"contact":"wc/5511","name":"Cy","why":"The template `language` is a code such as pt_BR or en_US."},)"
            R"({"contact":"wc/5511","name":"Cy","why":"A template takes at most 10 non-empty `parameters`."},)"
            R"({"contact":"wc/5511","name":"Cy","why":"A template takes at most 10 non-empty `parameters`."}])");
  ASSERT_EQ(asks.size(), 1u);
  // The template replaces the entry's own `text`: the card shows the template's name and its
  // parameters joined by a middle dot, and `dropped` appears nowhere.
  EXPECT_EQ(asks[0].detail.dump(),
            "{\"reason\":\"r\",\"messages\":[{\"contact\":\"wc/5511\",\"text\":\"[template order_update] Cy \u00b7 4411\"}]}");
}

// The checks run from the whole call to the single person and then to the budgets, and each stage
// is tested with input that passes the stages before it.
TEST_F(OutreachStore, StartConversationChecksEachPersonThenTheDayAndTheHour) {
  // Only `shop` and `desk` can be offered: `old` is disabled and `kai` belongs to another
  // companion. Naming `Kai mail` therefore gets the same answer as naming no connection.
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES "
       "('shop','sms','Shop','quon',1),('desk','email','Desk','quon',1),('old','email','Old','quon',0),"
       "('kai','email','Kai mail','kai',1)");
  const std::string person = R"({"to":"+55 11 99999-0000","name":"Ana","text":"Hi","consent":{"basis":"customer","evidence":"order 4411"}})";
  auto call = [&](const std::string& connection, const std::string& people) {
    return start(fmt::format(R"({{"reason":"The owner asked.","connection":"{}","people":[{}]}})", connection, people));
  };
  // Faults that refuse the whole call. The first case also has an empty list and yet gets the
  // sentence about `reason`, and the one with 11 people names no connection and is told about the
  // count, so the order of the checks shows.
  struct Whole {
    std::string arguments;
    const char* error;
  } wholes[] = {
      {R"({"people":[]})", "Say in `reason` who asked and what for."},
      {R"({"reason":"r","people":{}})", "List the people in `people`."},
      {fmt::format(R"({{"reason":"r","people":[{}]}})", [&] {
         std::string p;
         for (int i = 0; i < 11; ++i) p += (i ? "," : "") + person;
         return p;
       }()),
       "At most 10 new people per call."},
      {fmt::format(R"({{"reason":"r","people":[{}]}})", person), "Say which `connection`: Desk (Email), Shop (SMS)."},
      {fmt::format(R"({{"reason":"r","connection":"Kai mail","people":[{}]}})", person),
       "Say which `connection`: Desk (Email), Shop (SMS)."},
  };
  for (const Whole& w : wholes) EXPECT_EQ(start(w.arguments).value("error", ""), w.error) << w.arguments;

  // Each person's own fields first, by the connection's address rules.
  struct Person {
    const char* connection;
    std::string entry;
    const char* why;
  } people[] = {
      {"shop", R"(7)", "Say the person's `name`."},
      {"shop", R"({"to":"+5511999990000","name":" Ana ","text":" "})", "The message is empty."},
      {"shop", R"({"to":"+5511999990000","name":"Ana","text":"Hi","consent":{"basis":"Customer","evidence":"order 4411"}})",
       "Without a consent basis (opted_in, customer or asked) you cannot write first to this person."},
      {"shop", R"({"to":"+5511999990000","name":"Ana","text":"Hi","consent":{"basis":"asked","evidence":"1234567"}})",
       "Say in `evidence` where the consent comes from (the form, the order, the date)."},
      {"shop", R"({"to":"5511999990000","name":"Ana","text":"Hi","consent":{"basis":"asked","evidence":"12345678"}})",
       "Write the number in international format, like +5511999999999."},
      {"DESK", R"({"to":"ana@example","name":"Ana","text":"Hi","consent":{"basis":"asked","evidence":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}})",
       "Write a complete email address, like ana@example.com."},
  };
  for (const Person& p : people) {
    const OrderedJson answer = call(p.connection, p.entry);
    ASSERT_EQ(answer["skipped"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["skipped"][0]["why"], p.why) << p.entry;
  }

  // Known people, the day's budget before the hour's.
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES "
       "('desk','known@example.com','owner','Known'),('desk','blocked@example.com','blocked','Blocked')");
  // 19 consents one millisecond younger than a day still count, and the one below, exactly a day
  // old, does not. That leaves room for one new person out of 20.
  for (int i = 0; i < 19; ++i)
    exec(fmt::format("INSERT INTO channel_consent VALUES ('desk','c{}','quon','c{}','asked','earlier',{})", i, i,
                     kNow - 86'400'000 + 1));
  exec(fmt::format("INSERT INTO channel_consent VALUES ('desk','old','quon','old','asked','earlier',{})", kNow - 86'400'000));
  auto mail = [](const char* to) {
    return fmt::format(R"({{"to":"{}","name":"N","text":"Hi","consent":{{"basis":"opted_in","evidence":"sign-up form"}}}})", to);
  };
  const OrderedJson checked = call("desk", mail("Known@Example.com") + "," + mail("blocked@example.com") + "," +
                                               mail("new@example.com") + "," + mail("NEW@example.com") + "," +
                                               mail("next@example.com"));
  EXPECT_EQ(checked["skipped"].dump(),
            R"([{"to":"Known@Example.com","name":"N","why":"Already one of your contacts: use message_contacts with contact desk/known@example.com."},)"
            R"({"to":"blocked@example.com","name":"N","why":"The owner blocked this person."},)"
            R"({"to":"NEW@example.com","name":"N","why":"Listed twice; sent once."},)"
            R"({"to":"next@example.com","name":"N","why":"The limit of 20 new people a day is reached."}])");
  EXPECT_EQ(checked["declined"], kDeclined);
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(asks.back().request->title, "Write first to 1 person");
  EXPECT_EQ(asks.back().request->detail,
            "The owner asked.\n\n\u2022 N \u00b7 new@example.com (Email): Hi\n  Consent: opted_in \u00b7 sign-up form");
  // The structured detail carries the same facts as the text of the card, with the connection's id
  // in place of its label. Only the person who passed the checks is in it.
  EXPECT_EQ(asks.back().detail.dump(),
            R"({"reason":"The owner asked.","connection":"desk","people":[{"to":"new@example.com","name":"N","text":"Hi","consent":{"basis":"opted_in","evidence":"sign-up form"}}]})");
  // A refused call leaves only its declined row: no guest, no consent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE status='declined' AND chat_key='new@example.com' AND "
                  "detail LIKE 'The user denied%'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_allowed WHERE sender_id='new@example.com'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_consent WHERE chat_key='new@example.com'"), 0);

  // 30 sends in the last hour spend the hour's budget.
  exec("DELETE FROM channel_consent");
  // The hour's budget covers all of the companion's sends, not those to one person: all 30 went to
  // `someone`, and they stop a message to another address.
  sent_before(30, "desk", "someone", 3'600'000 - 1);
  // The connection is named `Email` here, after its provider, not by its id or its own name. With
  // the consents deleted, the daily limit cannot be the reason for the skip.
  const OrderedJson hourly = call("Email", mail("new@example.com"));
  EXPECT_EQ(hourly["skipped"][0]["why"], "The limit of 30 messages an hour is reached.");
  EXPECT_FALSE(hourly.contains("declined"));
}

// Direction controls can make text on the card read in another order than it is stored. The card
// therefore shows each one as its code point, in the reason, the name, the message and the
// evidence alike.
TEST_F(OutreachStore, TheCardWritesOutDirectionControls) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('shop','sms','Shop','quon',1)");
  // In a raw literal the escapes stay as typed, and the JSON parser turns them into the real
  // characters, just as in arguments written by a model.
  const OrderedJson answer = start(
      R"({"reason":"The owner asked \u2067today\u2069.","connection":"shop","people":[{"to":"+5511999990000",)"
      R"("name":"Ana \u202Eevil","text":"Hi \u200Fthere","consent":{"basis":"asked","evidence":"order \u202D4411"}}]})");
  EXPECT_EQ(answer.value("declined", ""), kDeclined) << answer.dump();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].request->detail,
            "The owner asked [U+2067]today[U+2069].\n\n\u2022 Ana [U+202E]evil \u00b7 +5511999990000 (SMS): Hi "
            "[U+200F]there\n  Consent: asked \u00b7 order [U+202D]4411");
  // What is sent and logged stays as the companion wrote it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE contact_name='Ana \u202Eevil' AND text='Hi \u200Fthere'"),
            1);
}

// Before the card, the number is looked up on the connection's own WAHA server. Only a JSON `true`
// in `numberExists` lets it pass; the string `"true"` does not. A `chatId` in the reply is trimmed
// and used, and without one the key is built from the digits plus `@c.us`.
TEST_F(OutreachStore, WahaDecidesWhetherANumberIsOnWhatsApp) {
  struct Answer {
    int status;
    std::string body;
    std::string result;  // the chat key sent to, or the skip sentence
  } answers[] = {
      {200, R"({"numberExists":true,"chatId":" 5511999990000@c.us "})", "5511999990000@c.us"},
      {200, R"({"numberExists":true,"chatId":""})", "5511999990000@c.us"},
      {200, R"({"numberExists":true})", "5511999990000@c.us"},
      {200, R"({"numberExists":"true","chatId":"x@c.us"})", "This number is not on WhatsApp."},
      {200, R"({"numberExists":false})", "This number is not on WhatsApp."},
      {200, R"({})", "This number is not on WhatsApp."},
      {200, "not json", "WAHA returned invalid JSON."},
      {403, "{}", "WAHA rejected the API key."},
      {500, "{}", "WAHA answered HTTP 500 when checking the number."},
  };
  // Shared with the server's handler, which answers from the entry the loop is at. `start` blocks
  // until the tool is done, so the index does not move while a request is being answered.
  std::size_t next = 0;
  test::RawHttpServer waha([&](const test::RawRequest&) {
    const Answer& a = answers[next];
    return test::RawReply::text(a.status, a.body, {{"Content-Type", "application/json"}});
  });
  // The session name holds a space on purpose, to show in the request line that it is
  // percent-encoded.
  exec(fmt::format("INSERT INTO channel_connections(id,provider,name,companion_id,enabled,config) VALUES "
                   "('wa','whatsapp','Phone','quon',1,'{{\"url\":\"{}\",\"session\":\"my shop\"}}')",
                   waha.url("")));
  const std::string person =
      R"({"reason":"r","people":[{"to":"+55 11 99999-0000","name":"Ana","text":"Hi","consent":{"basis":"asked","evidence":"the shop counter"}}]})";
  // The loop runs on the outer `next`; a new variable of its own would leave the server on the
  // first answer.
  for (next = 0; next < std::size(answers); ++next) {
    SCOPED_TRACE(answers[next].body);
    asks.clear();
    const OrderedJson answer = start(person);
    // The ending tells a chat key from a skip sentence, so a new success case must have a key that
    // ends in `@c.us`.
    if (answers[next].result.ends_with("@c.us")) {
      ASSERT_EQ(asks.size(), 1u) << answer.dump();
      // Each declined attempt adds one row under the same key, so the expected count is 1, 2, 3.
      // This holds only while the success cases stand first in the table and share one key.
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM channel_outreach WHERE chat_key='{}' AND status='declined'",
                                  answers[next].result)),
                static_cast<std::int64_t>(next + 1));
    } else {
      EXPECT_EQ(answer["skipped"][0]["why"], answers[next].result) << answer.dump();
    }
  }
  const auto requests = waha.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/contacts/check-exists?phone=5511999990000&session=my%20shop");
}

// The seeded rows bring the log to exactly 1000, one of `kai` and 999 of `quon`, so a single write
// must push out one row. All of them have the same time, so only the order of insertion marks
// `oldest` as the one to go.
TEST_F(OutreachStore, TheLogKeepsItsNewestThousandRowsAndCutsTheDetail) {
  OutreachContact ann;
  ann.connection_id = "tg";
  ann.chat_key = "ann";
  ann.name = "Ann";
  exec("INSERT INTO channel_outreach(companion_id,connection_id,chat_key,contact_name,text,status,at) VALUES "
       "('kai','x','y','Y','oldest','sent',1)");
  exec("INSERT INTO channel_outreach(companion_id,connection_id,chat_key,contact_name,text,status,at) "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<999) "
       "SELECT 'quon','x','y','Y','m'||i,'sent',1 FROM n");
  log_outreach(state.store, "quon", ann, "Hello", "failed", std::string(500, 'd'), "The owner asked.", kNow);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach"), 1000);
  // The deleted row belongs to another companion than the new one, so the 1000 rows are a total
  // for the whole log, not a share for each companion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE text='oldest'"), 0);
  // The 500-character detail is kept as its first 300; the other columns must hold what was passed
  // in, including the given time.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM channel_outreach WHERE companion_id='quon' AND connection_id='tg' AND "
                              "chat_key='ann' AND contact_name='Ann' AND text='Hello' AND status='failed' AND "
                              "length(detail)=300 AND reason='The owner asked.' AND at={}",
                              kNow)),
            1);
}

// Writing the log takes two steps, the insert and the trim, and either can be refused by itself.
// `log_outreach` returns nothing, so the application log is the only place where a test can see
// the failure.
TEST_F(OutreachStore, AnOutreachLogWriteTheStoreRefusesIsLogged) {
  OutreachContact ann;
  ann.connection_id = "tg";
  ann.chat_key = "ann";
  ann.name = "Ann";
  struct Case {
    const char* name;
    const char* trigger;
    const char* logged;
  } cases[] = {
      {"the row", "BEFORE INSERT", "ui  could not write the outreach log: "},
      {"the trim", "BEFORE DELETE", "ui  could not trim the outreach log: "},
  };
  // A full log: each new row makes the trim delete one.
  exec("INSERT INTO channel_outreach(companion_id,connection_id,chat_key,contact_name,text,status,at) "
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
       "SELECT 'quon','x','y','Y','m'||i,'sent',1 FROM n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RAISE(ABORT) fails the statement that fired the trigger and undoes its changes, with
    // `refused` as the error text that `logged_refusal` looks for.
    exec(fmt::format("CREATE TRIGGER refused {} ON channel_outreach BEGIN SELECT RAISE(ABORT, 'refused'); END", c.trigger));
    const std::size_t before = dirs.log_text().size();
    log_outreach(state.store, "quon", ann, "Hello", "sent", "", "The owner asked.", kNow);
    EXPECT_TRUE(logged_refusal(before, c.logged)) << dirs.log_text();
    // Both cases use the same trigger name, and the first trigger would also block the insert that
    // the second case needs.
    exec("DROP TRIGGER refused");
  }
  // The row went in before the refused trim.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach"), 1001);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE text='Hello'"), 1);
}

// The person is welcomed after the send; a consent record the store refuses is logged beside
// the guest row.
TEST_F(OutreachStore, AConsentRecordTheStoreRefusesIsLogged) {
  // A default-constructed result counts as a delivered message, so the code after a successful
  // send runs without any network.
  struct Accepting final : channels::ChannelSender {
    Task<channels::SendResult> send(std::string, channels::ChannelSettings, std::string, std::string) const override {
      co_return channels::SendResult();
    }
  };
  ASSERT_TRUE(state.senders.add("sms", std::make_shared<Accepting>()).ok());
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('sms','sms','Texts','quon',1)");
  exec("CREATE TRIGGER refused BEFORE INSERT ON channel_consent BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // No text now stands for the owner's approval, so the message is really handed to the sender.
  answer.reset();
  const OrderedJson sent =
      start(R"({"reason":"The owner asked.","people":[{"to":"+55 11 99999-0000","name":"Ana","text":"Hi Ana",)"
            R"("consent":{"basis":"asked","evidence":"asked at the counter"}}]})");
  // The failed consent record does not turn the send into a failure: the message has gone out, and
  // the answer must say so.
  EXPECT_EQ(sent["sent"], 1) << sent.dump();
  // The guest is stored under the cleaned number, not as it was typed in the call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_allowed WHERE sender_id='+5511999990000'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_consent"), 0);
  EXPECT_TRUE(logged_refusal(0, "ui  could not record a new channel contact's consent: ")) << dirs.log_text();
}

// Without the turn's own answer, the chat's marks tell whether the run (or a run it came from)
// read outside content, and such a send in mode "on" goes before the owner.
TEST_F(OutreachStore, WithoutTheTurnsAnswerTheChatsMarksTellWhetherTheRunReadOutsideContent) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('tg','telegram','Shop','quon',1)");
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('tg','ann','guest','Ann')");
  const auto contacts = directory();
  // Only `run-read` is marked. `run-child` is linked to it as its parent, so the child's card can
  // come only from following that link.
  chat.threads.mark_outside_content("run-read", static_cast<std::uint64_t>(kNow));
  chat.threads.record_run_parent("run-child", "run-read", static_cast<std::uint64_t>(kNow));
  struct Case {
    const char* run_id;
    bool asked;
  } cases[] = {{"run-read", true}, {"run-child", true}, {"run-clean", false}, {"", false}};
  // Empty is not the same as false: false would settle the question for the turn, while an empty
  // value sends the tool to the chat's marks.
  context.outside_read_before.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_id);
    asks.clear();
    // Built by hand because the `message` helper sets no `run_id`, and the marks are looked up by
    // it.
    tools::ToolCallInput input;
    input.name = "message_contacts";
    input.arguments = OrderedJson::parse(R"({"reason":"r","messages":[{"contact":"tg/ann","text":"hi"}]})");
    input.context = &context;
    input.run_id = c.run_id;
    const OrderedJson answer = OrderedJson::parse(run(rt, run_message_contacts(sending, input, contacts, "on")).text);
    EXPECT_EQ(asks.size(), c.asked ? 1u : 0u);
    // The unmarked run and the empty id go straight to sending, where `ann` is refused as a
    // Telegram chat identifier, so the answer holds a failure and no `declined`.
    EXPECT_EQ(answer.value("declined", ""), c.asked ? kDeclined : "") << answer.dump();
  }
}

TEST_F(OutreachStore, AnApprovedSendThatFailsLeavesNoGuestAndPauseStopsBothTools) {
  exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES ('sms','sms','Texts','quon',1)");
  answer.reset();
  const std::string call =
      R"({"reason":"The owner asked.","people":[{"to":"+55 11 99999-0000","name":"Ana","text":"Hi Ana",)"
      R"("consent":{"basis":"asked","evidence":"asked at the counter"}}]})";
  // The SMS goes through the channel's normal sending path; without a sender for the
  // provider that path refuses it.
  const OrderedJson failed = start(call);
  // `to` in the failure repeats the number as the companion wrote it, while the log row below is
  // found under the cleaned number.
  EXPECT_EQ(failed.dump(),
            R"({"sent":0,"to":[],"failed":[{"to":"+55 11 99999-0000","name":"Ana","why":"SMS cannot post after its reply."}],)"
            R"("skipped":[],"report":"Tell the owner what happened in the language of their request."})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE chat_key='+5511999990000' AND status='failed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_allowed"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_consent"), 0);
  // A message that did not go out must not appear in the person's conversation, or the companion
  // would later take it as said.
  EXPECT_TRUE(kept_messages().empty());
  std::vector<std::string> events;
  for (const auto& [name, payload] : sink.events) events.push_back(name);
  // The interface is told to reload even though the send failed. The full list is compared, so a
  // missing, repeated or reordered event fails the test.
  EXPECT_EQ(events, (std::vector<std::string>{"settings:channel-outreach-changed", "settings:channel-pairings-changed",
                                               "channel-threads-changed"}));

  live_settings.store([] {
    settings::Settings s;
    s.paused_all = true;
    return s;
  }());
  state.services.settings = &live_settings;
  asks.clear();
  // A known guest, so the call to `message_contacts` is valid in itself and can be stopped only by
  // the pause.
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('sms','+5511999990001','guest','Bo')");
  EXPECT_EQ(start(call).dump(), R"({"error":"Quonvelli is paused. Resume it to let companions work again."})");
  EXPECT_EQ(message(directory(), R"({"reason":"r","messages":[{"contact":"sms/+5511999990001","text":"hi"}]})").dump(),
            R"({"error":"Quonvelli is paused. Resume it to let companions work again."})");
  // The pause is checked before the approval step, so a paused companion does not bother the owner
  // with a card.
  EXPECT_TRUE(asks.empty());
}

TEST_F(OutreachStore, AWeChatTemplateFetchesANewTokenOnceWhenTheOldOneIsRefused) {
  const std::string kWe = "0123456789abcdef0123456789abcdef";  // ids of stored secrets are 32 hex digits
  std::vector<int> codes;  // the template answers still to give
  // Counts the tokens handed out and is part of each token's text, so a request shows which token
  // it was sent with.
  int tokens = 0;
  test::RawHttpServer wechat([&](const test::RawRequest& r) {
    if (r.target == "/cgi-bin/stable_token")
      return test::RawReply::text(200, fmt::format(R"({{"access_token":"tok {}","expires_in":7200}})", ++tokens));
    // Each template request takes the next scripted code, and once the list is empty the answer is
    // 0, which means success. Token requests are answered above and use up no code.
    const int code = codes.empty() ? 0 : codes.front();
    if (!codes.empty()) codes.erase(codes.begin());
    return test::RawReply::text(200, fmt::format(R"({{"errcode":{},"errmsg":"x"}})", code));
  });
  test::ScopedEnv base("QUONVELLI_WECHAT_URL", wechat.url(""));
  exec(R"(INSERT INTO channel_connections(id,provider,name,companion_id,enabled,config) VALUES (')" + kWe +
       R"(','wechat','Official','quon',1,'{"app_id":"wx12ab"}'))");
  auto kept = channels::store_channel_secret(state.credentials(), kWe, "app_secret", "app-secret");
  ASSERT_TRUE(kept) << kept.error().message;
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES ('" + kWe + "','openid-1','guest','Ana')");
  answer.reset();
  const std::string call =
      R"({"reason":"The owner asked.","messages":[{"contact":")" + kWe + R"(/openid-1",)"
      R"("template":{"name":"order_ready","fields":{"thing1":"Ana","time2":" 11:00 "}}}]})";
  // In the first case `tok 1` is refused, `tok 2` is fetched and the second attempt succeeds. The
  // second case starts with the kept `tok 2`; it is refused, `tok 3` is fetched and refused as
  // well, and the send fails without another try. That makes 2 and then 3 tokens in all.
  struct Case {
    std::vector<int> codes;
    int tokens;  // fetched so far
    std::string failure;
  } cases[] = {
      {{40001, 0}, 2, ""},
      {{40001, 40001}, 3, channels::wechat::wechat_error_text(40001, "template message")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    codes = c.codes;
    // The person has no inbound message, so the 48-hour window is closed and the template is the
    // only way to reach them.
    const OrderedJson got = message(directory(), call);
    EXPECT_EQ(tokens, c.tokens);
    if (c.failure.empty()) {
      EXPECT_EQ(got["to"].dump(), R"(["Ana"])") << got.dump();
    } else {
      ASSERT_EQ(got["failed"].size(), 1u) << got.dump();
      EXPECT_EQ(got["failed"][0]["why"], c.failure);
    }
  }
  const auto requests = wechat.requests();
  ASSERT_GE(requests.size(), 3u);
  // Request 0 fetched the token, so request 1 is the first send. The space in `tok 1` arrives as
  // `%20`, which shows that the token is encoded for the URL.
  EXPECT_EQ(requests[1].target, "/cgi-bin/message/template/send?access_token=tok%201");
  // The field value was given as ` 11:00 ` and is sent trimmed. The contact's chat key goes out as
  // `touser`.
  EXPECT_EQ(requests[1].body,
            R"({"touser":"openid-1","template_id":"order_ready","data":{"thing1":{"value":"Ana"},"time2":{"value":"11:00"}}})");
  const auto stored = kept_messages();
  // Two calls were made, but only the one that was delivered is kept in the conversation. The
  // retry inside it must not store the message twice.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "quon:gateway:channel:" + kWe + ":openid-1");
  // The stored message carries the owner's reason beside the text, so a later turn in this
  // conversation can tell why the person was written to.
  EXPECT_EQ(stored[0].second.dump(),
            "{\"role\":\"assistant\",\"content\":\"[template order_ready] thing1: Ana \u00b7 time2: 11:00\","
            "\"quonvelli_outreach\":{\"reason\":\"The owner asked.\"}}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE status='sent' AND text LIKE '[template order_ready]%'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outreach WHERE status='failed'"), 1);
}

}  // namespace
}  // namespace qv::outreach
