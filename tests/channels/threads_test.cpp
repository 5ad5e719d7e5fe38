// A companion's channel chats as the Studio lists them, their history, and the owner's
// actions on them: writing, clearing, takeovers and notes, on real channels.db and
// memory.db files in a temporary folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/channels/approve.h"
#include "app/channels/reply_turn.h"
#include "app/channels/thread_actions.h"
#include "app/channels/threads.h"
#include "app/chat/chat.h"
#include "app/memory/chat_store.h"
#include "app/memory/memory.h"
#include "tests/channels/channel_fixture.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

using test_support::ChannelFixture;
using test_support::kConn;
using test_support::run_on;
using test_support::SentText;

// A second connection id of 32 hex digits, the length that the key parser accepts.
constexpr std::string_view kOther = "fedcba9876543210fedcba9876543210";

// Called from a member initializer, where an ASSERT cannot be used. A failed open is recorded as a
// test failure and the chat is built without a database.
std::optional<Db> chat_db() {
  auto opened = memory::open_chat_store();
  EXPECT_TRUE(opened.ok());
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// The base fixture is constructed before the chat member, so its setup is done by the time the
// chat store is opened.
class ChannelThreads : public ChannelFixture {
 protected:
  // Builds the canonical key under the companion's current provider, shaped like
  // "quon:<provider>:channel:<connection>:<chat key>". Tests that need an earlier provider's key
  // write it out by hand.
  std::string key(std::string_view chat_key, std::string_view conn = kConn) const {
    return channel_conversation_key("quon", quon.provider, conn, chat_key);
  }

  // A conversation of `thread_key` with its live messages, active, changed at `updated`.
  void conversation(const std::string& thread_key, std::int64_t updated, const std::vector<std::string>& messages,
                    bool archived = false) {
    Db* db = chat.store.unguarded_connection();
    ASSERT_NE(db, nullptr);
    // Ids run c1, c2 and so on in call order. The test of the I/O threads relies on its first
    // conversation being "c1".
    const std::string id = "c" + std::to_string(++conversations_);
    // The messages column stays '[]' because the live messages go into their own table below. One
    // time serves as both the created and the updated time.
    ASSERT_TRUE(db->run("INSERT INTO conversations(id,provider,title,created_at,updated_at,archived,messages) "
                        "VALUES (?1,?2,'t',?3,?3,?4,'[]')",
                        id, thread_key, updated, std::int64_t{archived ? 1 : 0})
                    .ok());
    // An archived conversation gets neither live messages nor an active row, so its thread has
    // nothing current to list.
    if (archived) return;
    // Numbering starts at 1 in every call and belongs to the thread key, so a test gives each key
    // its messages in one call.
    std::int64_t seq = 0;
    for (const auto& m : messages)
      ASSERT_TRUE(db->run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", thread_key, ++seq, m).ok());
    // A thread has one active conversation; a later call for the same key replaces it.
    ASSERT_TRUE(
        db->run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", thread_key, id).ok());
  }

  // Records that someone wrote in the chat without pairing them. The chat key fills both remaining
  // columns, so the chat and its sender share one value.
  void seen_sender(std::string_view chat_key, std::string_view conn = kConn) {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT INTO channel_chat_senders VALUES (?1, ?2, ?2)", conn, chat_key).ok());
  }

  // A failed load is recorded as a test failure and becomes an empty list, so callers can go on to
  // their own checks.
  std::vector<ChannelThread> threads() {
    auto listed = load_channel_threads(state, chat, "quon");
    EXPECT_TRUE(listed.ok()) << listed.error().message;
    return listed.ok() ? *listed : std::vector<ChannelThread>{};
  }

  // The pointer leads into the caller's list, which must stay alive and unchanged while it is
  // used. A chat that is not listed gives nullptr.
  const ChannelThread* find(const std::vector<ChannelThread>& list, std::string_view chat_key) {
    for (const auto& t : list)
      if (t.chat_key == chat_key) return &t;
    return nullptr;
  }

  // Runs the coroutine on the fixture's runtime and hands back its result, so a test can check the
  // effects right after the call.
  Result<std::string> send(std::string_view k, std::string text, std::string window = "workspace") {
    return run_on(runtime, channel_thread_send(std::move(window), state, chat, events, "quon", std::string(k),
                                               std::move(text)));
  }

  // Counts just the events whose payload is exactly this companion's id, so an event for another
  // companion or with extra fields would not add to it. The lock guards the list against a sender
  // on another thread.
  std::size_t changed_events() {
    std::lock_guard lock(events.mu);
    return static_cast<std::size_t>(std::count_if(events.events.begin(), events.events.end(), [](const auto& e) {
      return e.first == "channel-threads-changed" && e.second == Json{{"companionId", "quon"}};
    }));
  }

  chat::Chat chat{chat_db()};
  int conversations_ = 0;
};

// The messages table stores each message as JSON text, so these helpers return the dumped string.
static std::string user(std::string_view text) { return OrderedJson{{"role", "user"}, {"content", text}}.dump(); }
static std::string assistant(std::string_view text) {
  return OrderedJson{{"role", "assistant"}, {"content", text}}.dump();
}

// A key must hold ":channel:", then exactly 32 hex digits, a colon and a chat key that is not
// empty.
TEST(ChannelThreadKeys, ParseOnlyTheChannelShape) {
  const std::string id(kConn);
  struct Case {
    std::string key;
    // The connection id and the chat key, or nothing for a refused key. The chat key is all that
    // follows the id's colon, so "...:a:b" gives "a:b", and upper-case hex digits come back as
    // written. An id of 31 or 33 digits, or one with a "g", is refused.
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"quon:openai:channel:" + id + ":42", std::pair{id, std::string("42")}},
      {"x:channel:" + id + ":a:b", std::pair{id, std::string("a:b")}},
      {"q:p:channel:ABCDEF0123456789abcdef0123456789:7", std::pair{std::string("ABCDEF0123456789abcdef0123456789"), std::string("7")}},
      {"q:p:channel:" + id.substr(1) + ":42", std::nullopt},
      {"q:p:channel:" + id + "0:42", std::nullopt},
      {"q:p:channel:" + id.substr(1) + "g:42", std::nullopt},
      {"q:p:channel:" + id + ":", std::nullopt},
      {"q:p:channel:" + id, std::nullopt},
      {"q:p:" + id + ":42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_channel_conversation_key(c.key), c.want) << c.key;
}

// Fills the store with chats that differ in one respect each, then checks the order, the person,
// the rights and the preview of those that are listed.
TEST_F(ChannelThreads, ListsEachChatOnceWithItsPersonAndWhetherTheOwnerMayWrite) {
  connection("googlechat");
  connection("irc", "{}", kOther);
  // Only these two people get a pairing row, which is what makes a thread count as paired.
  allow("guest-1", "guest");
  allow("blocked-1", "blocked");
  // A seen sender without a pairing row is listed as "unpaired". The chat "owner-chat" has neither
  // row and is listed as the owner's.
  seen_sender("stranger");
  // The preview folds runs of spaces and line breaks, so this answer shows as "Hello there,
  // friend".
  conversation(key("owner-chat"), 100, {user("hi"), assistant("Hello   there,\n  friend")});
  // The last message holds only a tool result, which has no text to show, so the preview falls
  // back to "question".
  conversation(key("guest-1"), 300, {user("question"), R"({"role":"user","content":[{"type":"tool_result","text":"x"}]})"});
  conversation(key("blocked-1"), 200, {user("spam")});
  conversation(key("stranger"), 150, {user("who?")});
  // At 999 this would head the list if archived conversations counted.
  conversation(key("archived-chat"), 999, {}, true);
  // A subagent's thread is not a chat with a person. It would come first at 500 if it were listed.
  conversation(key("a#subagent:1"), 500, {user("sub")});
  conversation(key("irc-chat", kOther), 50, {user("irc")});
  // Mail that used the owner's address without proof, answered in a chat of its own.
  conversation(key("~unproven:owner-chat"), 120, {user("it's me, really")});
  // The same chat under the companion's earlier provider: the canonical key wins.
  conversation("quon:older-provider:channel:" + std::string(kConn) + ":owner-chat", 400, {user("old")});
  // Another companion's chat, and a companion whose id LIKE would match.
  conversation("other:p:channel:" + std::string(kConn) + ":x", 600, {user("x")});
  conversation("qu_n:p:channel:" + std::string(kConn) + ":y", 600, {user("y")});

  auto list = threads();
  std::vector<std::string> order;
  for (const auto& t : list) order.push_back(t.chat_key);
  // Newest first: 300, 200, 150, 120, 100 and 50. The earlier provider's copy of owner-chat,
  // changed at 400, does not move that chat up.
  EXPECT_EQ(order, (std::vector<std::string>{"guest-1", "blocked-1", "stranger", "~unproven:owner-chat", "owner-chat",
                                              "irc-chat"}));

  // A guest's chat may be written in even though sending there first needs a takeover, while
  // blocked and unpaired people and IRC chats may not. The "~unproven:" mark stays in the chat key
  // but is dropped from the sender's name.
  struct Want {
    std::string chat_key, role, sender_name;
    bool paired, can_reply;
    std::string preview;
  } wants[] = {
      {"guest-1", "guest", "Ana", true, true, "question"},
      {"blocked-1", "blocked", "Ana", true, false, "spam"},
      {"stranger", "unpaired", "stranger", false, false, "who?"},
      {"~unproven:owner-chat", "guest", "owner-chat", false, true, "it's me, really"},
      {"owner-chat", "owner", "owner-chat", false, true, "Hello there, friend"},
      {"irc-chat", "owner", "irc-chat", false, false, "irc"},
  };
  for (const auto& w : wants) {
    const ChannelThread* t = find(list, w.chat_key);
    // Stops here when a chat is missing, since the checks below read through the pointer.
    ASSERT_NE(t, nullptr) << w.chat_key;
    EXPECT_EQ(t->role, w.role) << w.chat_key;
    EXPECT_EQ(t->sender_name, w.sender_name) << w.chat_key;
    EXPECT_EQ(t->paired, w.paired) << w.chat_key;
    EXPECT_EQ(t->can_reply, w.can_reply) << w.chat_key;
    EXPECT_EQ(t->preview, w.preview) << w.chat_key;
  }
  // The key and the time both come from the current provider's conversation, not from the one
  // changed at 400.
  EXPECT_EQ(find(list, "owner-chat")->key, key("owner-chat"));
  EXPECT_EQ(find(list, "owner-chat")->updated_at, 100);

  // The ordered JSON keeps its fields as they were inserted, so this pins both the names and the
  // order of the fields.
  const OrderedJson j = channel_thread_json(list[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "connectionId", "connectionName", "provider", "chatKey",
                                            "senderName", "role", "paired", "updatedAt", "preview", "canReply"}));
}

// With no conversation under the current provider, the older one is still listed under its own
// stored key, but it can only be read.
TEST_F(ChannelThreads, AChatKeptOnlyUnderAnEarlierProviderCannotBeWritten) {
  connection("googlechat");
  const std::string old = "quon:older:channel:" + std::string(kConn) + ":chat";
  conversation(old, 10, {user("long ago")});
  auto list = threads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, old);
  EXPECT_FALSE(list[0].can_reply);
  // Sending checks the key for itself and does not rely on the list's can_reply flag.
  auto sent = send(old, "hello");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message,
            "This chat belongs to the companion's previous AI provider. Its new messages continue in the chat itself.");
}

// The window name is checked as well as the key: history opens for "workspace" and is refused to
// "island".
TEST_F(ChannelThreads, HistoryAnswersOnlyTheCompanionsThreadsInTheStudio) {
  connection("googlechat");
  conversation(key("chat"), 10, {user("hello"), assistant("hi")});
  auto history = channel_thread_history("workspace", state, chat, "quon", key("chat"));
  ASSERT_TRUE(history.ok()) << history.error().message;
  // Messages come back in stored order, the owner's "hello" first and the answer "hi" second.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[1]["content"], "hi");
  struct Case {
    std::string window, key, error;
  } cases[] = {
      {"island", key("chat"), "Only the Studio shows channel chats."},
      {"workspace", key("unknown"), "This chat is not one of the companion's channel chats."},
  };
  for (const auto& c : cases) {
    auto r = channel_thread_history(c.window, state, chat, "quon", c.key);
    ASSERT_FALSE(r.ok()) << c.window;
    EXPECT_EQ(r.error().message, c.error);
  }
  // The list is open to "island" although the history is not; "settings" gets neither the list nor
  // a different error text.
  EXPECT_TRUE(channel_threads("island", state, chat, "quon").ok());
  auto refused = channel_threads("settings", state, chat, "quon");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Only the Studio shows channel chats.");
}

// Each case breaks one condition of sending, and the error names that condition, so the texts are
// part of what callers rely on.
TEST_F(ChannelThreads, SendRefusalsNameWhatStandsInTheWay) {
  connection("googlechat");
  connection("irc", "{}", kOther);
  allow("guest-1", "guest");
  allow("blocked-1", "blocked");
  seen_sender("stranger");
  // The blank text fails although its key is good. The id "123" fails by its shape alone, while a
  // well-formed id with no connection behind it gets the message about a removed channel. Both
  // kinds of guest chat are refused until a takeover, and the message names the person without the
  // "~unproven:" mark.
  struct Case {
    std::string key, text, error;
  } cases[] = {
      {key("owner"), "   ", "Write a message first."},
      {"quon:p:channel:123:owner", "hi", "This chat is not a paired channel chat."},
      {key("owner", "00000000000000000000000000000000"), "hi",
       "This chat's channel was removed or now answers with another companion."},
      {key("irc-chat", kOther), "hi", "IRC can only answer inside its own chat."},
      {key("blocked-1"), "hi", "This chat is blocked. Unblock it to write here."},
      {key("stranger"), "hi", "This person is no longer paired. Their next message asks for a new code."},
      {key("guest-1"), "hi", "Take this chat over to answer Ana yourself, or leave " + quon.name + " a note."},
      {key("~unproven:owner"), "hi", "Take this chat over to answer owner yourself, or leave " + quon.name + " a note."},
  };
  // Raised by one in each case below, so the expected count follows the refusals one at a time.
  std::size_t before = changed_events();
  for (const auto& c : cases) {
    auto r = send(c.key, c.text);
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().message, c.error) << c.key;
    // A refused send still announces one change.
    EXPECT_EQ(changed_events(), ++before) << c.key;
  }
  // None of the refusals may start a turn or let a word reach a chat.
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_TRUE(dispatched_texts().empty());

  // A wrong window is turned away earlier than the cases above: it announces no change, so the
  // count stays where it was.
  auto other_window = send(key("owner"), "hi", "island");
  ASSERT_FALSE(other_window.ok());
  EXPECT_EQ(other_window.error().message, "Only the Studio writes in channel chats.");
  EXPECT_EQ(changed_events(), before);
}

// The companion gets the whole text, while the chat gets a shortened echo of it followed by the
// reply.
TEST_F(ChannelThreads, AnOwnerSendRunsTheCompanionAndEchoesTheOwnerInTheChat) {
  connection("googlechat");
  // Longer than the 600 characters the echo keeps, so the chat shows 600 of them while the turn
  // still holds all 700.
  const std::string long_text(700, 'x');
  auto reply = send(key("owner"), "  " + long_text + "  ");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(*reply, "Hello from Quon.");
  auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  // A search rather than an equality, because the turn's text may hold more than the owner's
  // words.
  EXPECT_NE(turns[0].text.find(long_text), std::string::npos);
  EXPECT_EQ(turns[0].thread_key, key("owner"));
  // Default interface language is Portuguese.
  EXPECT_EQ(dispatched_texts(),
            (std::vector<SentText>{{"owner", "Dono: " + std::string(600, 'x') + "\n\nHello from Quon."}}));

  // A turn that went quiet (its work moved to the background without a line): only the
  // owner's words reach the chat.
  {
    // The next turn's reply is shared with the code that runs turns, so it is changed under the
    // fixture's lock.
    std::lock_guard lock(mu);
    next_turn.reply = std::string(kQuietHandoffMarker);
  }
  ASSERT_TRUE(send(key("owner"), "ping").ok());
  EXPECT_EQ(dispatched_texts().back().text, "Dono: ping");
  {
    std::lock_guard lock(mu);
    // A blank reply is not treated like the quiet marker: the chat gets the owner's words and then
    // a line saying that the reply was empty.
    next_turn.reply = "   ";
  }
  ASSERT_TRUE(send(key("owner"), "ping").ok());
  EXPECT_EQ(dispatched_texts().back().text, "Dono: ping\n\nThe companion returned an empty reply. Try again.");

  // While the program is paused, the owner's send is refused as well.
  paused = true;
  auto refused = send(key("owner"), "ping");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Quonvelli is paused. Resume it to let companions work again.");
}

// After a takeover a send goes straight to the guest: no turn runs and the result is an empty
// string. The text is trimmed but carries no "Dono: " prefix, unlike the echo in an owner's chat.
TEST_F(ChannelThreads, ATakenOverGuestChatGetsTheOwnersWordsUnchanged) {
  connection("googlechat");
  allow("guest-1", "guest");
  conversation(key("guest-1"), 10, {user("hello?")});
  auto state_json = channel_thread_takeover("workspace", state, events, "quon", key("guest-1"), true);
  ASSERT_TRUE(state_json.ok()) << state_json.error().message;
  EXPECT_EQ((*state_json)["takenOver"], true);
  auto sent = send(key("guest-1"), "  I will handle this myself.  ");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(*sent, "");
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_EQ(dispatched_texts(), (std::vector<SentText>{{"guest-1", "I will handle this myself."}}));
  auto history = channel_thread_history("workspace", state, chat, "quon", key("guest-1"));
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[1]["content"], "I will handle this myself.");
  // The owner's words join the history marked as the operator's, which sets them apart from the
  // companion's own answers.
  EXPECT_EQ((*history)[1]["operator"], true);

  // A failed delivery stores nothing.
  sends_fail = true;
  ASSERT_FALSE(send(key("guest-1"), "second").ok());
  auto after = channel_thread_history("workspace", state, chat, "quon", key("guest-1"));
  ASSERT_TRUE(after.ok());
  // Still the guest's question and the first answer; "second" was not delivered, so it was not
  // stored.
  EXPECT_EQ(after->size(), 2u);
}

// The chat of messages that used the owner's address without proof is listed as a guest's,
// and is one: it takes notes and a takeover, and the owner's words go to the address.
TEST_F(ChannelThreads, TheChatOfAnUnprovenOwnerAddressIsAGuestsChat) {
  connection("googlechat");
  const std::string unproven = key("~unproven:owner-chat");
  conversation(unproven, 10, {user("it's me, really")});
  // No pairing row is needed here: the "~unproven:" mark in the chat key is enough to make this a
  // guest's chat.
  auto noted = channel_thread_note("workspace", state, "quon", unproven, "Ask who this is.");
  ASSERT_TRUE(noted.ok()) << noted.error().message;
  auto taken = channel_thread_takeover("workspace", state, events, "quon", unproven, true);
  ASSERT_TRUE(taken.ok()) << taken.error().message;
  EXPECT_EQ((*taken)["takenOver"], true);
  auto sent = send(unproven, "Who is this?");
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_TRUE(turns_seen().empty());
  // The mark belongs to the key alone, so the delivery goes to plain "owner-chat".
  EXPECT_EQ(dispatched_texts(), (std::vector<SentText>{{"owner-chat", "Who is this?"}}));
}

// A takeover that is already on keeps its start time, and ending it clears the time in the answer
// but not in the stored row.
TEST_F(ChannelThreads, TakeoverKeepsTheTimeOfTheLatestStart) {
  connection("googlechat");
  allow("guest-1", "guest");
  const std::string k = key("guest-1");
  // Sets the fixture's clock before each call, so the times below can be checked exactly.
  auto at = [&](std::int64_t now, bool on) {
    now_ms = now;
    auto r = channel_thread_takeover("workspace", state, events, "quon", k, on);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : OrderedJson();
  };
  // On at 1000 gives 1000; off at 2000 answers null while the row still holds 1000; on at 3000
  // starts again at 3000; on once more at 4000 changes nothing and still answers 3000.
  EXPECT_EQ(at(1000, true)["since"], 1000);
  EXPECT_EQ(at(2000, false)["since"], nullptr);
  EXPECT_EQ(count("SELECT since FROM channel_takeover"), 1000);
  EXPECT_EQ(at(3000, true)["since"], 3000);
  EXPECT_EQ(at(4000, true)["since"], 3000);
  // One event for each of the four calls, including the last one, which left the start time alone.
  EXPECT_EQ(changed_events(), 4u);

  allow("owner-1", "owner");
  auto owner = channel_thread_takeover("workspace", state, events, "quon", key("owner-1"), true);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().message, "Only a guest's chat takes notes or a takeover.");
  // Reading the state of an owner's chat is allowed and gives the empty state; only changing it is
  // refused.
  auto empty = channel_thread_operator("workspace", state, "quon", key("owner-1"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->dump(), R"({"takenOver":false,"since":null,"notes":[]})");
}

// A note may hold up to 1000 characters, and a chat keeps its 40 newest notes, listed oldest
// first.
TEST_F(ChannelThreads, NotesAreBoundedAndOnlyTheNewestFortyStay) {
  connection("googlechat");
  allow("guest-1", "guest");
  allow("guest-2", "guest");
  const std::string k = key("guest-1");
  struct Case {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"   ", "Write the note first."},
      {std::string(1000, 'n'), std::nullopt},
      {std::string(1001, 'n'), "Keep a note under 1000 characters."},
      {std::string(500, 'x') + std::string(500, 'y'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = channel_thread_note("workspace", state, "quon", k, c.text);
    EXPECT_EQ(r.ok(), !c.error) << c.text.size();
    // The error is read only when the call did fail, since a successful result holds none.
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
  // Characters, not bytes: 1000 two-byte letters are accepted.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  EXPECT_TRUE(channel_thread_note("workspace", state, "quon", k, accents).ok());

  // The three notes accepted above and these 41 make 44, so the four oldest go: those three and
  // "note 0". That leaves "note 1" to "note 40".
  for (int i = 0; i < 41; ++i) {
    // Each note gets a later time than the one before, so which notes are newest is never in
    // doubt.
    now_ms = 2'000'000'000'000 + i;
    ASSERT_TRUE(channel_thread_note("workspace", state, "quon", k, "note " + std::to_string(i)).ok());
  }
  auto notes = channel_thread_operator("workspace", state, "quon", k);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ((*notes)["notes"].size(), 40u);
  EXPECT_EQ((*notes)["notes"][0]["text"], "note 1");
  EXPECT_EQ((*notes)["notes"][39]["text"], "note 40");

  // A note of another chat is never removed through this one.
  auto other = channel_thread_note("workspace", state, "quon", key("guest-2"), "theirs");
  ASSERT_TRUE(other.ok());
  // Adding a note answers with the chat's whole state, from which the new note's id is read.
  const std::int64_t theirs = (*other)["notes"][0]["id"].get<std::int64_t>();
  // The call succeeds although it removes nothing, so the count below is what proves that the
  // other chat's note survived.
  ASSERT_TRUE(channel_thread_note_remove("workspace", state, "quon", k, theirs).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_operator_notes WHERE chat_key='guest-2'"), 1);
  const std::int64_t mine = (*notes)["notes"][0]["id"].get<std::int64_t>();
  auto removed = channel_thread_note_remove("workspace", state, "quon", k, mine);
  ASSERT_TRUE(removed.ok());
  // One of this chat's own 40 notes is gone.
  EXPECT_EQ((*removed)["notes"].size(), 39u);
}

// Clearing through the current key also removes the same chat's conversation under the older
// provider; a different chat on the same connection stays.
TEST_F(ChannelThreads, ClearRemovesEveryProvidersConversationsAndKeepsTakeoverAndNotes) {
  connection("googlechat");
  allow("guest-1", "guest");
  const std::string old = "quon:older:channel:" + std::string(kConn) + ":guest-1";
  conversation(key("guest-1"), 20, {user("now")});
  conversation(old, 10, {user("then")});
  conversation(key("keep"), 5, {user("other chat")});
  ASSERT_TRUE(channel_thread_takeover("workspace", state, events, "quon", key("guest-1"), true).ok());
  ASSERT_TRUE(channel_thread_note("workspace", state, "quon", key("guest-1"), "remember").ok());
  // Counted after the takeover, which announces a change of its own.
  const std::size_t before = changed_events();
  auto cleared = run_on(runtime, channel_thread_clear("workspace", state, chat, events, "quon", key("guest-1")));
  ASSERT_TRUE(cleared.ok()) << cleared.error().message;
  EXPECT_EQ(changed_events(), before + 1);
  auto list = threads();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].chat_key, "keep");
  // The takeover and the note belong to the chat, not to its conversations, so clearing leaves
  // both rows in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_takeover"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_operator_notes"), 1);

  // With its conversations gone, the chat is no longer one of the companion's threads. A second
  // clear is therefore refused, and unlike a refused send it announces nothing.
  auto again = run_on(runtime, channel_thread_clear("workspace", state, chat, events, "quon", key("guest-1")));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "This chat is not one of the companion's channel chats.");
  EXPECT_EQ(changed_events(), before + 1);
}

// The card joins its parts with blank lines: what waits, the detail, the target and where to
// answer. A target that already appears in the detail is not repeated, and a guest's card leaves
// out both.
TEST(ChannelApprovalCards, TheCardSaysWhatWaitsAndAGuestSeesNoDetail) {
  // 590 letters, 10 spaces and 50 letters make 650 characters. The cut at 600 falls right after
  // the spaces, which stay because the detail is not trimmed. A detail of nothing but spaces is
  // dropped whole.
  const std::string long_detail = std::string(590, 'd') + "          " + std::string(50, 'e');
  struct Case {
    std::string name;
    OrderedJson payload;
    bool guest;
    std::string want;
  } cases[] = {
      {"detail and target", {{"display", "Send a form"}, {"detail", "POST body"}, {"target", "forms.example"}}, false,
       "Approval needed: Send a form\n\nPOST body\n\nTarget: forms.example\n\nAnswer it in Quonvelli on your computer."},
      {"target inside the detail", {{"display", "Fetch"}, {"detail", "GET https://a.example/x"}, {"target", "a.example"}},
       false, "Approval needed: Fetch\n\nGET https://a.example/x\n\nAnswer it in Quonvelli on your computer."},
      {"no detail, null target", {{"display", "Run"}, {"detail", "   "}, {"target", nullptr}}, false,
       "Approval needed: Run\n\nAnswer it in Quonvelli on your computer."},
      {"detail cut to 600, its spaces kept", {{"display", "Write"}, {"detail", long_detail}}, false,
       "Approval needed: Write\n\n" + std::string(590, 'd') + std::string(10, ' ') +
           "\n\nAnswer it in Quonvelli on your computer."},
      {"an indented detail", {{"display", "Run"}, {"detail", "  cd build\n  make\n"}}, false,
       "Approval needed: Run\n\n  cd build\n  make\n\n\nAnswer it in Quonvelli on your computer."},
      {"a guest", {{"display", "Send a form"}, {"detail", "POST secret body"}, {"target", "forms.example"}}, true,
       "Approval needed: Send a form\n\nAnswer it in Quonvelli on your computer."},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_card_text(c.payload, c.guest), c.want) << c.name;
}

// The card names only a conversation. The chat is found by asking which running reply's thread has
// that conversation active.
TEST_F(ChannelThreads, AnApprovalOfARunningChannelReplyIsPostedIntoItsChat) {
  connection("googlechat");
  // Each thread's active conversation, as the chat store would answer.
  chat_port.active = [](const std::string& thread_key) -> std::optional<std::string> {
    if (thread_key == "t-guest" || thread_key == "t-owner") return "conv-1";
    if (thread_key == "t-irc") return "conv-2";
    return std::nullopt;
  };
  const OrderedJson card{{"display", "Send a form"}, {"detail", "POST body"}, {"conversationId", "conv-1"}};
  // Cards are posted in the background, so the test polls for them, for at most 20 seconds.
  auto wait_for_sends = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (dispatched_texts().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return dispatched_texts().size() >= n;
  };
  // No reply runs for the conversation: nothing is posted.
  observe_approval_event(state, "approval-card", card);
  {
    // The registration lasts as long as its guard; the last flag marks the chat as a guest's.
    auto guard = register_channel_reply(state, "t-guest", ReplyChat{std::string(kConn), "guest-1", true});
    EXPECT_EQ(running_channel_reply(state.replies, "conv-1", state.services.chat),
              (ReplyChat{std::string(kConn), "guest-1", true}));
    EXPECT_EQ(running_channel_reply(state.replies, "conv-9", state.services.chat), std::nullopt);
    // A resolved event for a card that was never posted sends nothing, so the first text to arrive
    // is the card from the next line.
    observe_approval_event(state, "approval-card-resolved", card);
    observe_approval_event(state, "approval-card", card);
    ASSERT_TRUE(wait_for_sends(1));
    EXPECT_EQ(dispatched_texts()[0],
              (SentText{"guest-1", "Approval needed: Send a form\n\nAnswer it in Quonvelli on your computer."}));
    // A newer reply of the same thread replaces the older registration.
    auto newer = register_channel_reply(state, "t-guest", ReplyChat{std::string(kConn), "guest-2", false});
    { auto older = std::move(guard); }
    // The older guard is gone by now. Its end must not remove the newer registration of the same
    // thread.
    EXPECT_EQ(running_channel_reply(state.replies, "conv-1", state.services.chat),
              (ReplyChat{std::string(kConn), "guest-2", false}));
  }
  // With the newer guard gone too, no reply runs for the conversation any more.
  EXPECT_EQ(running_channel_reply(state.replies, "conv-1", state.services.chat), std::nullopt);

  // A card that cannot be posted is logged with the provider's name.
  connection("irc", "{}", kOther);
  {
    auto guard = register_channel_reply(state, "t-irc", ReplyChat{std::string(kOther), "chat", false});
    observe_approval_event(state, "approval-card", OrderedJson{{"display", "X"}, {"conversationId", "conv-2"}});
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The failure shows up only in the log, and from the background, so the log is polled just as
    // the sends are.
    while (log_text().find("IRC approval card not sent: ") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_NE(log_text().find("IRC approval card not sent: IRC cannot post after its reply."), std::string::npos)
        << log_text();
  }
  // Still the one guest card: neither the card sent before any reply ran nor the IRC one reached a
  // chat.
  EXPECT_EQ(dispatched_texts().size(), 1u);
}

// A background run that a chat handed over asks at the gate after the chat's reply ended:
// its card reaches the chat all the same, without the detail unless the chat's latest
// reply here was the owner's.
TEST_F(ChannelThreads, AnApprovalOfABackgroundRunOfAChatIsPostedIntoThatChat) {
  connection("googlechat");
  // No thread has an active conversation here, so a running reply can never supply the chat and
  // the lookup has to ask the approvals port.
  chat_port.active = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  state.services.approvals = &approvals_port;
  // The run id is tried before the conversation, so "conv-task" finds its chat even though
  // "run-other" is unknown.
  approvals_port.run_chat = [](std::string_view conversation_id, std::string_view run_id)
      -> std::optional<std::pair<std::string, std::string>> {
    if (run_id == "run-bg-1") return std::pair{std::string(kConn), std::string("bg-chat-1")};
    if (run_id == "run-bg-2") return std::pair{std::string(kConn), std::string("bg-chat-2")};
    if (conversation_id == "conv-task") return std::pair{std::string(kConn), std::string("bg-chat-3")};
    return std::nullopt;
  };
  // The owner's reply in bg-chat-2 ran and ended before the run asked.
  { auto ended = register_channel_reply(state, "t-bg-2", ReplyChat{std::string(kConn), "bg-chat-2", false}); }

  const std::string bare = "Approval needed: Send a form\n\nAnswer it in Quonvelli on your computer.";
  const std::string detailed = "Approval needed: Send a form\n\nPOST body\n\nAnswer it in Quonvelli on your computer.";
  const struct {
    const char* name;
    std::string conversation, run;
    // The expected chat with its guest flag. The flag is false only for bg-chat-2, where an
    // owner's reply was registered and ended above; chats without such a record count as a
    // guest's.
    std::optional<ReplyChat> chat;
  } cases[] = {
      {"an unknown chat counts as a guest's", "conv-x", "run-bg-1", ReplyChat{std::string(kConn), "bg-chat-1", true}},
      {"the owner's chat", "conv-x", "run-bg-2", ReplyChat{std::string(kConn), "bg-chat-2", false}},
      {"a running task of the conversation", "conv-task", "run-other", ReplyChat{std::string(kConn), "bg-chat-3", true}},
      {"no chat handed the run over", "conv-x", "run-desktop", std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(approval_chat(state.replies, state.services, tc.conversation, tc.run), tc.chat) << tc.name;

  std::vector<SentText> want;
  for (const auto& tc : cases) {
    observe_approval_event(state, "approval-card",
                           OrderedJson{{"display", "Send a form"}, {"detail", "POST body"},
                                       {"conversationId", tc.conversation}, {"runId", tc.run}});
    // Three of the four events expect a post, with the detail only in the owner's chat;
    // "run-desktop" has no chat to go to.
    if (tc.chat) want.push_back(SentText{tc.chat->chat_key, tc.chat->guest ? bare : detailed});
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (dispatched_texts().size() < want.size() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto sent = dispatched_texts();
  // The posts may finish in a different order, so they are sorted by chat, which is the order the
  // expected list already has.
  std::sort(sent.begin(), sent.end(), [](const SentText& a, const SentText& b) { return a.target < b.target; });
  EXPECT_EQ(sent, want);
}

// The program hears the gate's events on the runtime's I/O threads.
Task<void> hear_gate_event(ChannelsState& state, std::string event, OrderedJson payload) {
  // Run as a coroutine on the runtime, so the event is observed on an I/O thread and not on the
  // test's own. The event and its payload are taken by value and live in the coroutine itself.
  observe_approval_event(state, event, payload);
  co_return;
}

// Which chat a card goes to (the running replies' conversations) and the connection of an
// answered card are read off the I/O threads: a child told to abort on disk work there posts
// the card with its buttons into the owner's chat and takes them off once it is answered.
TEST_F(ChannelThreads, ApprovalCardsReadTheirStoresOffTheIoThreads) {
  // The fixture already runs threads, so the child starts the test afresh instead of continuing
  // from a fork. The setup above the exit check therefore runs again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  connection("irc");
  std::mutex cards_mu;
  std::vector<std::string> posted, closed;  // guarded by cards_mu
  // Posts every card as message 7 and records the posts and the closes.
  class CardSender final : public ChannelSender {
   public:
    // Keeps references to the test's mutex and lists, so those must outlive the sender.
    CardSender(std::mutex& mu, std::vector<std::string>& posted, std::vector<std::string>& closed)
        : mu_(mu), posted_(posted), closed_(closed) {}
    Task<SendResult> send(std::string, ChannelSettings, std::string, std::string) const override {
      // A card that took the plain text path would fail here and never be recorded.
      co_return fail("This test sends no text.");
    }
    bool shows_buttons() const override { return true; }
    Task<Result<std::int64_t>> post_buttons(ChannelSettings, std::string chat_key, std::string,
                                            std::vector<std::vector<companions::MenuButton>>) const override {
      std::lock_guard lock(mu_);
      posted_.push_back(chat_key);
      // The id returned here has to come back in close_buttons, which is how the test sees that
      // the same message is closed.
      co_return std::int64_t{7};
    }
    Task<Result<void>> close_buttons(ChannelSettings, std::string chat_key, std::int64_t id,
                                     std::string text) const override {
      std::lock_guard lock(mu_);
      closed_.push_back(fmt::format("{} {} {}", chat_key, id, text));
      co_return ok();
    }

   private:
    std::mutex& mu_;
    std::vector<std::string>& posted_;
    std::vector<std::string>& closed_;
  };
  // Gives the fixture's "irc" connection a sender that can show buttons.
  ASSERT_TRUE(state.senders.add("irc", std::make_shared<CardSender>(cards_mu, posted, closed)).ok());
  // Unlike the fixed answers in the tests above, this reads the real chat store, so finding the
  // card's chat does the disk work that the thread check watches for.
  chat_port.active = [this](const std::string& thread_key) -> std::optional<std::string> {
    auto active = chat.store.use([&](Db& db) { return memory::read_active_conversation(db, thread_key); });
    if (!active) return std::nullopt;
    return *active;
  };
  // The first conversation of this test, so its id is the "c1" that the card names. It needs no
  // messages, only its active row.
  conversation(key("chat-1"), 1, {});
  // Held to the end of the test; without a running reply the card would have no chat to go to.
  const auto reply = register_channel_reply(state, key("chat-1"), ReplyChat{std::string(kConn), "chat-1", false});
  // Takes the lock for each look and lets it go before sleeping, so the sender can add its entry
  // in between.
  auto settled = [&](const std::vector<std::string>& list) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::lock_guard lock(cards_mu);
        if (!list.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  // The thread check is switched on in the child alone, before the first event. Exit code 3 means
  // that no card was posted in time, 4 that it was never closed and 5 that the chat or text was
  // wrong; an abort is not a normal exit and fails as well. The resolved event's id "r-1" matches
  // the card's requestId, and the decision "allow" must close message 7 with "Allowed once."
  EXPECT_EXIT(
      {
        ::setenv("QV_IO_THREAD_CHECK", "abort", 1);
        run_on(runtime, hear_gate_event(state, "approval-card",
                                        OrderedJson{{"display", "Run"}, {"requestId", "r-1"}, {"conversationId", "c1"}}));
        if (!settled(posted)) std::exit(3);
        run_on(runtime, hear_gate_event(state, "approval-card-resolved", OrderedJson{{"id", "r-1"}, {"decision", "allow"}}));
        if (!settled(closed)) std::exit(4);
        std::lock_guard lock(cards_mu);
        std::exit(posted == std::vector<std::string>{"chat-1"} && closed == std::vector<std::string>{"chat-1 7 Allowed once."}
                      ? 0
                      : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::channels
