// The activity window over a thread's stored messages: every step and source of its
// replies, and the newest reply's GIF.
#include <gtest/gtest.h>

#include "app/chat/append.h"
#include "app/chat/messages_window.h"
#include "tests/chat/chat_store_fixture.h"

namespace qv::chat {
namespace {

// Both tests read the window of this one thread; the second writes only to another key, so here it
// must come back empty.
constexpr std::string_view kKey = "room:r1:run-1:ada:0";

// Adds nothing to the store fixture; it only gives these tests a suite name of their own.
class MessagesWindowTest : public ChatStoreTest {};

TEST_F(MessagesWindowTest, GathersTheStepsAndSourcesOfEveryReplyAndTheNewestGif) {
  // The last check compares a dumped GIF with this text character by character, so it is written
  // compactly and its keys stand in the order they must keep through storage.
  const std::string gif_a = R"({"url":"https://media.giphy.com/media/a/giphy.gif","title":"a","width":1,"height":2})";
  const std::string gif_b = R"({"url":"https://media.giphy.com/media/b/giphy.gif","title":"b","width":3,"height":4})";
  // The id call_1 ties the tool call to the result in the next message, so these two messages make
  // one step. All three assistant messages share the run r1.
  const std::vector<std::string> stored = {
      R"({"role":"user","content":"look it up","quonvelli_message_id":"u1"})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"call_1","name":"web_fetch","input":{"url":"https://example.org"}}],"quonvelli_run_id":"r1","quonvelli_at":100})",
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"page"}],"quonvelli_at":150})",
      R"({"role":"assistant","content":"Found it.","quonvelli_run_id":"r1","quonvelli_gif":)" + gif_a +
          R"(,"quonvelli_sources":[{"title":"A","url":"https://example.org/a","snippet":"s"}]})",
      R"({"role":"assistant","content":"And more.","quonvelli_run_id":"r1","quonvelli_gif":)" + gif_b +
          R"(,"quonvelli_sources":[{"title":"B","url":"https://example.org/b","snippet":""}]})",
  };
  for (const auto& m : stored) (void)append_message(chat(), kKey, J(m));

  const MessagesWindow window = recent_messages_window(chat(), kKey);
  ASSERT_EQ(window.steps.size(), 1u);
  EXPECT_EQ(window.steps[0]["toolName"], "web_fetch");
  EXPECT_EQ(window.steps[0]["status"], "ok");
  // Each of the two text replies brings one source; both are kept, the older reply's first.
  ASSERT_EQ(window.sources.size(), 2u);
  EXPECT_EQ(window.sources[0]["url"], "https://example.org/a");
  EXPECT_EQ(window.sources[1]["url"], "https://example.org/b");
  // Both replies carry a GIF, but the window has room for one: the later reply's replaces the
  // earlier.
  ASSERT_TRUE(window.gif);
  EXPECT_EQ(window.gif->dump(), gif_b);
}

// The store does hold a message, under another key, so an empty window shows that reading is
// limited to the asked thread.
TEST_F(MessagesWindowTest, AThreadWithoutMessagesGivesAnEmptyWindow) {
  (void)append_message(chat(), "other:conversation", J(R"({"role":"assistant","content":"elsewhere"})"));
  const MessagesWindow window = recent_messages_window(chat(), kKey);
  EXPECT_TRUE(window.steps.empty());
  EXPECT_TRUE(window.sources.empty());
  EXPECT_FALSE(window.gif);
}

}  // namespace
}  // namespace qv::chat
