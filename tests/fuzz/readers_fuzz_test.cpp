// Random text through the readers of provider streams, settings files and stored message
// rows: each gives its answer (a value or a sentence) and never breaks.
#include <gtest/gtest.h>

#include <variant>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/sqlite.h"
#include "app/core/utf8.h"
#include "app/memory/memory.h"
#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/settings/settings.h"
#include "app/settings/settings_value.h"
#include "tests/fuzz/mutator.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Runs damaged text through the event stream reader, the settings reader and the loader of stored
// messages. Each test starts from valid samples, lets a Mutator with its own fixed seed edit them,
// and checks properties that hold for whatever comes out, not exact results. The order of draws
// from the Mutator decides the inputs, so adding or removing one draw changes the later inputs of
// that test. Counters with a floor at the end make a test fail if its edits leave too little
// readable text for the deeper checks to mean anything.
TEST(ReadersFuzz, ServerSentEventStreamsCutAnywhere) {
  const std::vector<std::string> samples = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}"
      "\r\n\r\ndata: [DONE]\n\n",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
      "\"Hi\"}}\n\nevent: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n",
      ": comment\r\nretry: 10\r\ndata:{\"error\":{\"message\":\"x\"}}\r\n\r\n",
  };
  auto tokens = fuzz::json_tokens();
  // JSON tokens seldom disturb the framing of a stream, so line ends and field names are spliced
  // in too; they end events early or start new ones in the middle of data.
  for (std::string t : {"\n", "\r", "\r\n", "\n\n", "data:", "data: ", "event: error\n", ":"}) tokens.push_back(t);
  fuzz::Mutator m(0x5eed0003, tokens);
  std::size_t deltas = 0, errors = 0;
  for (int round = 0; round < 5'000; ++round) {
    std::string stream = m.mutate(samples[m.below(samples.size())]);
    // About one round in five holds the buffer to 64 bytes, less than the first two samples, so
    // that refusals happen. The large cap cannot fill: one edit adds at most 1199 openings of 6
    // bytes, so four add under 29,000.
    const std::size_t cap = m.chance(20) ? 64 : 1'000'000;
    providers::SseBuffer buffer(cap);
    const bool openai = m.chance(50);
    auto on_event = [&](std::string_view event) {
      // The dialect is drawn apart from the sample, so a stream is often parsed by the rules of
      // the other dialect.
      auto result = providers::parse_sse_event(event, providers::dialect_of(openai ? providers::kDialectOpenAi : providers::kDialectAnthropic));
      // Adds 0 or 1, so this counts events with text, not bytes of text.
      if (auto* d = std::get_if<providers::SseDelta>(&result)) deltas += !d->text.empty();
      if (auto* e = std::get_if<providers::SseError>(&result)) {
        EXPECT_FALSE(e->text.empty());
        ++errors;
      }
      return true;
    };
    bool refused = false;
    // Pieces end at arbitrary bytes, so a "\r\n" pair or a field name can be split between two
    // feeds. They are views into `stream`, which must outlive the loop.
    for (auto piece : m.pieces(stream)) {
      const std::size_t held = buffer.buffered();
      if (!buffer.feed(piece, on_event)) {
        // A refused piece leaves the buffer as it was, and only a full one refuses.
        EXPECT_EQ(buffer.buffered(), held);
        // With a cap of 64 and 50 bytes held, a piece of 10 has to be accepted, while one of 20
        // may be refused. The check runs one way only: going over the cap does not have to mean a
        // refusal.
        EXPECT_GT(held + piece.size(), cap);
        refused = true;
        break;
      }
      ASSERT_LE(buffer.buffered(), cap);
    }
    // After a refusal the rest of the stream was not fed, so only streams taken whole are
    // finished.
    if (!refused) buffer.finish(on_event);
  }
  EXPECT_GT(deltas, 500u);
  EXPECT_GT(errors, 500u);
}

TEST(ReadersFuzz, SettingsTextReadsToARecordThatWritesBackTheSame) {
  const std::string sample = settings::settings_to_pretty_json(settings::default_settings());
  auto tokens = fuzz::json_tokens();
  for (std::string t : {"\"theme\":", "\"appLanguage\":", "99999999999", "-1", "\"\"", "[]", "{}"}) tokens.push_back(t);
  fuzz::Mutator m(0x5eed0004, tokens);
  std::size_t read = 0;
  for (int round = 0; round < 3'000; ++round) {
    const std::string text = m.mutate(sample);
    auto s = settings::settings_from_json(text);
    // The entry that takes an already parsed value gets the same text, even when the text reader
    // refuses it. Its result is dropped, because returning at all is the check.
    if (auto value = parse_json(text, "settings"); value.ok()) (void)settings::settings_from_value(*value);
    if (!s.ok()) {
      EXPECT_FALSE(s.error().message.empty());
      continue;
    }
    ++read;
    const std::string written = settings::settings_to_json(*s);
    auto again = settings::settings_from_json(written);
    ASSERT_TRUE(again.ok()) << again.error().message << "\n" << text;
    // The second writing is compared with the first, not with the input, so the reader may change
    // damaged values as long as its own output then stays stable.
    EXPECT_EQ(settings::settings_to_json(*again), written) << text;
  }
  EXPECT_GT(read, 100u);
}

TEST(ReadersFuzz, StoredMessageRowsReadOrFailTheLoad) {
  // Declared before the database handle, so it is destroyed after it.
  test::TempAppDirs dirs;
  auto opened = memory::open_chat_store();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Db db = std::move(opened).value();
  const std::vector<std::string> samples = {
      R"({"role":"user","content":"hello","quonvelli_ts":1700000000000,"quonvelli_sources":[{"url":"https://a.example/","title":"A"}]})",
      R"({"role":"assistant","content":[{"type":"text","text":"hi"},{"type":"tool_result","content":"{\"diff\":\"+x\"}"}]})",
      R"({"role":"tool","tool_call_id":"c1","content":"{\"error\":\"denied\"}"})",
  };
  fuzz::Mutator m(0x5eed0005, fuzz::json_tokens());
  std::vector<std::string> rows;
  for (int i = 0; i < 2'000; ++i) rows.push_back(m.mutate(samples[m.below(samples.size())]));
  std::size_t readable = 0;
  {
    // One transaction spares SQLite a commit for each insert. The enclosing block also ends the
    // statement's life before the loads below.
    auto begin = db.exec("BEGIN");
    ASSERT_TRUE(begin.ok());
    auto st = db.prepare("INSERT INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.ok()) << st.error().message;
    // Every row goes to one thread; the rows that read go to another too.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The expected outcome is worked out here, apart from the loader, and the size check after
      // the load holds the two against each other.
      const bool reads = is_valid_utf8(rows[i]) && parse_ordered_json(rows[i]).ok();
      for (const char* thread : {"quon:t", "quon:readable"}) {
        if (std::string_view(thread) == "quon:readable" && !reads) continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        st->reset();
        st->bind(1, thread);
        // Both threads use the row's index, so the readable thread has gaps in its sequence where
        // rows were left out.
        st->bind(2, static_cast<std::int64_t>(i));
        st->bind(3, rows[i]);
        ASSERT_TRUE(st->step().ok());
      }
      readable += reads;
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());
  }
  // A row that does not read fails the load rather than being dropped.
  ASSERT_LT(readable, rows.size());
  EXPECT_FALSE(memory::load_live_messages(db, "quon:t").ok());
  auto messages = memory::load_live_messages(db, "quon:readable");
  ASSERT_TRUE(messages.ok()) << messages.error().message;
  EXPECT_EQ(messages->size(), readable);
  EXPECT_GT(readable, 200u);
  for (const auto& message : *messages) {
    (void)chat::meta_text(message, "quonvelli_ts");
    (void)chat::meta_int(message, "quonvelli_ts");
    (void)chat::is_tool_result_message(message);
    (void)chat::is_genuine_user_message(message);
    (void)chat::without_metadata(message);
    // A row that parses may be an array, a number or a bare string, and operator[] on a const
    // value needs the key to exist, so both are checked first.
    if (message.is_object() && message.contains("content")) {
      (void)chat::content_text(message["content"]);
      (void)chat::blocks_text(message["content"]);
      // get_ref throws when the value is of another type.
      if (message["content"].is_string()) {
        const auto& text = message["content"].get_ref<const std::string&>();
        (void)chat::tool_result_is_error(text);
        (void)chat::tool_result_diff_excerpt(text);
      }
    }
    if (message.is_object() && message.contains("quonvelli_sources"))
      (void)chat::message_sources(message["quonvelli_sources"]);
  }
}

}  // namespace
}  // namespace qv
