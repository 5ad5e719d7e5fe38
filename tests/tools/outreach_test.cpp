// The outreach tools' run over a real contact directory in a temporary
// channels.db: the owner and mode gates, the listing filter, the contact update, and the
// person's approval when another companion asked.
#include "app/tools/outreach.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/registries.h"
#include "app/channels/store.h"
#include "app/channels/outreach.h"
#include "app/channels/whatsapp_cloud/webhook.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::tools {
namespace {
using namespace qv::channels::whatsapp_cloud;

// Runs the outreach tools by name against a real SQLite store and compares their JSON answers. A
// call goes from the fixture through the executor on the runtime's thread, into a directory
// adapter that reads the store at a fixed time, and for sending into a stub that only notes what
// it was handed. The tests steer the gates through the thread key, the stored mode and the refusal
// text, all read again at the next call. Rows written by one call stay for the next within a test,
// so the order of calls matters.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // Asio's co_spawn passes its handler a value of the result type even when the coroutine threw,
  // so that type must be default constructible. The optional takes this demand off T. The lambda
  // captures nothing and takes the task as a parameter, which keeps the task alive in the
  // coroutine's own frame.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  // get() blocks the test thread until the coroutine ends and rethrows what it threw, so the
  // optional holds a value whenever the dereference is reached.
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// Milliseconds. The directory is asked with this fixed time and not the clock, so message ages and
// the 24 hour verdict come out the same on each run.
constexpr std::int64_t kNow = 1'800'000'000'000;

// The directory over the test's channels store.
struct OutreachTestContacts final : OutreachContacts {
  // Not owned. The fixture points it at its own state before the first call.
  channels::ChannelsState* state = nullptr;
  // Reads the preference from the store at each call, so a test can change the row between two
  // calls.
  std::string mode(std::string_view c) const override { return outreach::outreach_settings(state->store, c); }
  Result<std::vector<OutreachContact>> contacts(std::string_view c) const override {
    return outreach::list_channel_contacts(*state, c, kNow);
  }
  // Works on a copy of the profile and stores nothing. Saving is the separate step below, so
  // arguments that are refused here leave the row as it was.
  Result<ContactProfile> update_contact(ContactProfile current, const OrderedJson& arguments) const override {
    return outreach::run_update_contact(std::move(current), arguments);
  }
  Result<void> save_profile(std::string_view connection_id, std::string_view chat_key,
                            const ContactProfile& profile) const override {
    return outreach::save_contact_profile(state->store, connection_id, chat_key, profile);
  }
};

// Notes the mode `message_contacts` is handed; this program cannot start conversations.
struct OutreachTestSender final : OutreachSender {
  // Points at a string the fixture owns. The methods are const, so the mode is noted through this
  // pointer and not in a member of the sender.
  std::string* handed_mode = nullptr;
  Task<ToolResult> message_contacts(const ToolCallInput&, std::vector<OutreachContact> contacts,
                                    std::string mode) const override {
    *handed_mode = mode;
    // Doubled braces are fmt's escape for a single one, so five contacts give {"sent":5}. The
    // count is the size of the list handed over, whether or not those people can be reached.
    co_return ToolResult{fmt::format("{{\"sent\":{}}}", contacts.size()), std::nullopt};
  }
  Task<ToolResult> start_conversation(const ToolCallInput& call) const override {
    co_return error_result(not_available_text(call.name));
  }
};

class Outreach : public ::testing::Test {
 protected:
  Outreach() {
    auto db = state.store.open();
    EXPECT_TRUE(db);
    db_ = std::move(*db).release();
    // Each row stands for one verdict: a live Telegram bot, WhatsApp with its time window, a
    // connection that is switched off, IRC, and one that belongs to kai and must stay out of
    // quon's listing.
    exec("INSERT INTO channel_connections(id,provider,name,companion_id,enabled) VALUES "
         "('tg','telegram','Shop','quon',1),('wa','whatsapp-cloud','Support','quon',1),('off','telegram','Old','quon',0),"
         "('irc','irc','Chat room','quon',1),('other','telegram','Kai bot','kai',1)");
    // Bob is blocked and must not be listed. The sender zed-9 has an empty name, so the listing
    // falls back to the sender id.
    exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES "
         "('tg','ann','guest','Ann'),('tg','bob','blocked','Bob'),('tg','zed-9','guest',''),('wa','cy','guest','Cy'),"
         "('off','dee','guest','Dee'),('irc','eve','guest','Eve'),('other','fay','guest','Fay')");
    // Ann wrote one second before kNow. Cy wrote exactly 86,400,000 ms before it, the very edge of
    // 24 hours, which the listing already counts as too late.
    exec(fmt::format("INSERT INTO channel_inbound VALUES ('tg','ann',{}),('wa','cy',{})", kNow - 1000, kNow - 86'400'000));
    exec("INSERT INTO channel_optout VALUES ('off','dee',1)");
    // Tags are kept in one column joined by commas, which is why a tag may not hold a comma
    // itself.
    exec("INSERT INTO channel_contact_profiles VALUES ('tg','zed-9','family friends,vip','Met at the fair',1)");
    exec("INSERT INTO channel_prefs VALUES ('outreach:quon','ask')");
    EXPECT_TRUE(state.traits.add("whatsapp-cloud", channels::whatsapp_cloud::whatsapp_cloud_traits()).ok());

    auto contacts = std::make_shared<OutreachTestContacts>();
    contacts->state = &state;
    services.contacts = contacts;
    // Notes each question in order. When refusal holds a text, that text comes back as the tool's
    // error. The lambda captures the fixture, so a test can change the answer between calls.
    asker.install([this](const ApprovalAsk& ask) -> Task<std::optional<std::string>> {
      asked.push_back(ask.call->name);
      always_asked = ask.always_ask;
      std::optional<std::string> answer = refusal;
      co_return answer;
    });
    services.approvals = &asker;
    auto sending = std::make_shared<OutreachTestSender>();
    sending->handed_mode = &handed_mode;
    services.sending = sending;
    executor = outreach_executor(services);
    // The companion's own conversation, which passes the owner gate. Tests for the gates replace
    // this key.
    context.thread_key = "quon:conversation";
    context.companion_id = "quon";
    context.events = &sink;
    context.tools = std::make_shared<ToolList>();
  }

  // ASSERT needs a function that returns void, and on failure it leaves only this helper: the
  // calling test goes on, already marked as failed.
  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql)) << sql; }

  // Waits for the tool to finish and returns only its text. Refusals come back the same way, as an
  // object with an error key. The arguments must be valid JSON, or the parse throws before the
  // tool runs.
  std::string call(const std::string& name, const char* arguments = "{}") {
    ToolCallInput input;
    input.name = name;
    input.arguments = OrderedJson::parse(arguments);
    input.context = &context;
    return run(rt, executor(input)).text;
  }

  // Declared first so that the directories exist before the constructor opens the store, and go
  // last, after the connection and the state are destroyed.
  test::TempAppDirs dirs;
  std::optional<Db> db_;
  channels::ChannelsState state;
  ApprovalAsker asker;
  OutreachServices services;
  ToolExecutor executor;
  AsyncRuntime rt{1, 1};
  test::RecordingSink sink;
  TurnToolContext context;
  std::vector<std::string> asked;
  // Holds the flag of the latest question only.
  bool always_asked = false;
  std::optional<std::string> refusal;
  std::string handed_mode;
};

// Five of the seven seeded people appear: Bob is blocked and Fay belongs to kai. Those who have
// written come first, the latest on top, then the three who never wrote.
TEST_F(Outreach, TheDirectoryShowsWhoCanBeReachedAndWhyNot) {
  const OrderedJson all = OrderedJson::parse(call("channel_contacts"));
  // The whole text is compared, so the order of the keys counts too. Cy's time is
  // 1,800,000,000,000 - 86,400,000 = 1,799,913,600,000. Dee has also opted out, but the reason
  // shown is the switched-off connection.
  EXPECT_EQ(all.dump(),
            R"({"contacts":[)"
            R"({"contact":"tg/ann","name":"Ann","channel":"Telegram","connection":"Shop","role":"guest","lastMessageAt":1799999999000,"reachable":true},)"
            R"({"contact":"wa/cy","name":"Cy","channel":"WhatsApp Cloud","connection":"Support","role":"guest","lastMessageAt":1799913600000,"reachable":false,"whyNot":"WhatsApp only allows a free message within 24 hours of the person's last message. Send an approved template instead.","needsTemplate":true},)"
            R"({"contact":"off/dee","name":"Dee","channel":"Telegram","connection":"Old","role":"guest","lastMessageAt":null,"reachable":false,"whyNot":"Old is off."},)"
            R"({"contact":"irc/eve","name":"Eve","channel":"IRC","connection":"Chat room","role":"guest","lastMessageAt":null,"reachable":false,"whyNot":"IRC only answers inside the person's own request."},)"
            R"({"contact":"tg/zed-9","name":"zed-9","channel":"Telegram","connection":"Shop","role":"guest","lastMessageAt":null,"reachable":true,"tags":["family friends","vip"],"notes":"Met at the fair"}],"total":5})");
  // A listing never reaches the sender, so no mode was noted.
  EXPECT_EQ(handed_mode, "");
}

TEST_F(Outreach, TheListingFilterReadsQueryTagsAndReachability) {
  // The query is trimmed and matched without regard to case: "  FAIR " finds the note "Met at the
  // fair", and "shop" finds the connection's name. Filter tags are tidied like stored ones, so "
  // Family   Friends " equals "family friends". A tag that could not be stored, such as "a,b", is
  // dropped, and with no tag left the filter lets all five through.
  struct Case {
    const char* arguments;
    std::vector<std::string> contacts;
  } cases[] = {
      {R"({"query":"  FAIR "})", {"tg/zed-9"}},
      {R"({"query":"friends"})", {"tg/zed-9"}},
      {R"({"query":"tg/"})", {}},  // the contact id is not searched
      {R"({"query":"guest"})", {}},  // nor the role
      {R"({"tags":["VIP","  Family   Friends "]})", {"tg/zed-9"}},
      {R"({"tags":["a,b"]})", {"tg/ann", "wa/cy", "off/dee", "irc/eve", "tg/zed-9"}},
      {R"({"tags":["xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]})", {"tg/ann", "wa/cy", "off/dee", "irc/eve", "tg/zed-9"}},
      {R"({"reachable_only":true})", {"tg/ann", "tg/zed-9"}},
      {R"({"reachable_only":"yes","query":"shop"})", {"tg/ann", "tg/zed-9"}},
  };
  for (const Case& c : cases) {
    const OrderedJson answer = OrderedJson::parse(call("channel_contacts", c.arguments));
    std::vector<std::string> got;
    for (const auto& contact : answer["contacts"]) got.push_back(contact["contact"]);
    EXPECT_EQ(got, c.contacts) << c.arguments;
    EXPECT_EQ(answer["total"], c.contacts.size()) << c.arguments;
  }
}

// The 150 added names all hold "Person", and none of the five seeded contacts matches that query.
// The list stops at 100 while total still gives the 150 matches.
TEST_F(Outreach, AListingKeepsTheFirstHundredAndCountsThemAll) {
  std::string values;
  for (int i = 0; i < 150; ++i) values += fmt::format("{}('tg','p{:03}','guest','Person {:03}')", i ? "," : "", i, i);
  exec("INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES " + values);
  const OrderedJson answer = OrderedJson::parse(call("channel_contacts", R"({"query":"person"})"));
  EXPECT_EQ(answer["contacts"].size(), 100u);
  EXPECT_EQ(answer["total"], 150);
}

TEST_F(Outreach, TheGatesRefuseOtherThreadsAndAModeThatIsOff) {
  // The stored mode is "ask" here, so only the thread key can cause these refusals. The last but
  // one is an owner's conversation, but with kai, while the context still names quon.
  for (const char* key : {"quon:channel:tg:ann", "room:lounge", "kai:conversation", "background-x"}) {
    context.thread_key = key;
    for (const char* tool : {"channel_contacts", "update_contact", "message_contacts", "start_conversation"})
      EXPECT_EQ(call(tool), R"({"error":"Only the owner can ask you to message people first."})") << key << " " << tool;
  }
  context.thread_key = "quon:conversation";
  // The mode word is matched exactly: "On" with a capital, an empty value and an unknown word all
  // count as off.
  for (const char* word : {"On", "", "maybe"}) {
    exec(fmt::format("UPDATE channel_prefs SET value='{}' WHERE key='outreach:quon'", word));
    EXPECT_EQ(OrderedJson::parse(call("channel_contacts"))["error"], std::string(kOutreachOff)) << word;
  }
  exec("UPDATE channel_prefs SET value='on' WHERE key='outreach:quon'");
  // The sender gets the full directory of five, including Cy, Dee and Eve, who cannot be reached;
  // the listing's verdicts do not thin it out.
  EXPECT_EQ(call("message_contacts"), R"({"sent":5})");
  EXPECT_EQ(handed_mode, "on");
  EXPECT_EQ(call("start_conversation"),
            R"({"error":"The tool start_conversation cannot run in this version of Quonvelli. No action was taken."})");
  // In the owner's own thread neither the refused calls nor the ones that ran put a question to
  // the person.
  EXPECT_TRUE(asked.empty());
}

TEST_F(Outreach, AContactUpdateKeepsTheRulesAndStoresTheProfile) {
  struct Case {
    const char* arguments;
    const char* answer;
  } cases[] = {
      {R"({"contact":"TG/ann"})", R"({"error":"Not one of your contacts. Use channel_contacts."})"},
      {R"({"contact":"tg/ann","add_tags":["ok","a,b"],"notes":"kept?"})", R"({"error":"A tag is 1 to 40 characters without commas."})"},
      {R"({"contact":"  tg/ann ","add_tags":[" Plan:  PRO ","acme","acme"],"append_note":" Likes tea "})",
       R"({"contact":"tg/ann","name":"Ann","tags":["plan: pro","acme"],"notes":"Likes tea","report":"Tell the owner what happened in the language of their request."})"},
      {R"({"contact":"tg/ann","remove_tags":["ACME"],"append_note":"Calls on Fridays"})",
       R"({"contact":"tg/ann","name":"Ann","tags":["plan: pro"],"notes":"Likes tea\nCalls on Fridays","report":"Tell the owner what happened in the language of their request."})"},
  };
  // The cases share one row and run in order. The id is trimmed but keeps its case, so "TG/ann" is
  // unknown. One bad tag refuses the whole update: neither "ok" nor "kept?" shows up later. The
  // third case lowercases the tag, narrows its spaces and stores "acme" once; the fourth builds on
  // that and joins the new note with a line break.
  for (const Case& c : cases) EXPECT_EQ(call("update_contact", c.arguments), c.answer) << c.arguments;
  // One character over the limit of 2000.
  const std::string long_notes = R"({"contact":"tg/ann","notes":")" + std::string(2001, 'n') + R"("})";
  EXPECT_EQ(call("update_contact", long_notes.c_str()),
            R"({"error":"Notes keep at most 2000 characters. Shorten them with `notes`."})");
  // Twenty new tags would be allowed alone, but "plan: pro" is already stored, which makes 21.
  std::string many = R"({"contact":"tg/ann","add_tags":[)";
  for (int i = 0; i < 20; ++i) many += fmt::format("{}\"t{}\"", i ? "," : "", i);
  many += "]}";
  EXPECT_EQ(call("update_contact", many.c_str()), R"({"error":"At most 20 tags per person."})");

  // The row still holds what the fourth case left, so the two refused calls after it changed
  // nothing.
  auto st = db_->prepare("SELECT tags,notes FROM channel_contact_profiles WHERE connection_id='tg' AND chat_key='ann'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "plan: pro");
  EXPECT_EQ(st->text(1), "Likes tea\nCalls on Fridays");
  // Ends this read and lets the same statement run again after the clearing update below.
  st->reset();
  std::size_t told = 0;
  // Adds a bool per event. Two updates went through, so two notices are expected; the refused ones
  // send none.
  for (const auto& [name, payload] : sink.events) told += name == "settings:channel-outreach-changed";
  EXPECT_EQ(told, 2u);

  // Clearing both removes the row.
  EXPECT_NE(call("update_contact", R"({"contact":"tg/ann","remove_tags":["plan: pro"],"notes":""})").find("\"tags\":[]"),
            std::string::npos);
  // The statement runs afresh and finds no row, so an emptied profile is deleted and not kept with
  // blank columns.
  ASSERT_TRUE(*st->step() == false);
}

TEST_F(Outreach, ACallFromAPeerThreadWaitsForThePerson) {
  // Both directions count as a peer thread for quon: its own conversation with kai as the peer,
  // and kai's with quon as the peer.
  for (const char* key : {"quon:conversation#peer:kai", "kai:conversation#peer:quon"}) {
    context.thread_key = key;
    // Cleared for each key, so the list compared below holds only this round's questions.
    asked.clear();
    refusal = "The person declined.";
    EXPECT_EQ(call("update_contact", R"({"contact":"tg/ann","append_note":"From Kai"})"),
              R"({"error":"The person declined."})")
        << key;
    // Even reading the directory needs consent here, while in the owner's own thread it asks
    // nobody.
    EXPECT_EQ(call("channel_contacts"), R"({"error":"The person declined."})") << key;
    // The sending tools ask on their own card, with the batch's summary in place of the
    // arguments: the branch hands them on.
    EXPECT_EQ(call("message_contacts"), R"({"sent":5})") << key;
    EXPECT_EQ(asked, (std::vector<std::string>{"update_contact", "channel_contacts"})) << key;
    EXPECT_TRUE(always_asked);
    refusal.reset();
  }
  // Ann has no seeded profile, so a row here could only come from one of the declined updates.
  auto st = db_->prepare("SELECT 1 FROM channel_contact_profiles WHERE connection_id='tg' AND chat_key='ann'");
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st->step()) << "a declined update stores nothing";
  // Text after the peer's name makes the key no peer thread at all. The call is refused by the
  // owner gate, with its message, and not sent on to the person.
  context.thread_key = "quon:conversation#peer:kai#x";
  EXPECT_EQ(call("channel_contacts"), R"({"error":"Only the owner can ask you to message people first."})");
}

}  // namespace
}  // namespace qv::tools
