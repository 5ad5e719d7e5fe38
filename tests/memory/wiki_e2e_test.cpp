// The wiki through the real quonvelli binary: the companion writes a page and then a change
// to it with the wiki tool, and the person reviews the change from the workspace over the IPC.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

// Binary mode keeps line ends as they are on disk, so the comparison is exact. A file that can't
// be opened reads as an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tool answer the model got for a call id, from the requests the provider saw.
std::optional<Json> tool_answer(const FakeProvider& peer, const std::string& call_id) {
  for (const auto& request : peer.requests()) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is no object
    // and is skipped.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id)
        return Json::parse(m["content"].get<std::string>(), nullptr, false);
  }
  // No request carried an answer for this call id, so the model never got one.
  return std::nullopt;
}

TEST(WikiEndToEnd, TheCompanionWritesAndThePersonReviewsTheChange) {
  FakeProvider peer;
  // The first path has no ending and the second has .md, yet both must reach the same page. That
  // makes the first call create it and the second propose a change.
  const Json first = {{"action", "write"}, {"path", "Trips/Lisbon"}, {"text", "# Lisbon\nTram 28.\n"}};
  const Json second = {{"action", "write"},
                       {"path", "Trips/Lisbon.md"},
                       {"text", "# Lisbon\nTram 28.\nPastéis de Belém.\n"},
                       {"summary", "Added the bakery"}};
  peer.set_handler([&](const test::RecordedRequest& request) {
    const std::string& body = request.body;
    // Requests repeat the earlier messages, so the third one holds the answers to both calls and
    // the word Lisbon. The latest step must therefore be tested first: with call_1 ahead, the
    // provider would ask for call_2 again and again. Requests that have nothing to do with Lisbon
    // get "Other." and do not disturb the sequence.
    if (body.find("\"tool_call_id\":\"call_2\"") != std::string::npos) return FakeProvider::chat_completion("Noted.");
    if (body.find("\"tool_call_id\":\"call_1\"") != std::string::npos)
      return FakeProvider::chat_tool_calls({{"call_2", "wiki", second.dump()}});
    if (body.find("Lisbon") != std::string::npos)
      return FakeProvider::chat_tool_calls({{"call_1", "wiki", first.dump()}});
    return FakeProvider::chat_completion("Other.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = test::start_with_gateway_key(home, "sk-loopback-wiki-7a6b5c4d", true);
  ASSERT_TRUE(started.island && started.workspace);
  auto& island = *started.island;
  auto& workspace = *started.workspace;

  const Json answer = island.call("chat_send", test::quon_chat_send_args("Keep my Lisbon notes in the wiki."), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Noted.");
  // The tool reports the path with the ending it added.
  EXPECT_EQ(tool_answer(peer, "call_1"), Json({{"created", "Trips/Lisbon.md"}}));
  const auto proposed = tool_answer(peer, "call_2");
  ASSERT_TRUE(proposed);
  EXPECT_EQ((*proposed)["proposed"], "Trips/Lisbon.md") << proposed->dump();

  const auto page = home.data() / "Quonvelli" / "wiki" / "Trips" / "Lisbon.md";
  // The proposal has already been answered, but the page on disk still holds only the first text.
  EXPECT_EQ(slurp(page), "# Lisbon\nTram 28.\n") << "a change to an existing page waits";

  // The island may chat and so cause a change, but it may not review one.
  const Json refused = island.call("wiki_changes");
  EXPECT_EQ(refused.value("error", std::string()), "Only Settings or the Workspace can review the wiki.")
      << refused.dump();
  const OrderedJson changes = workspace.call_ordered("wiki_changes");
  ASSERT_TRUE(changes.contains("ok")) << changes.dump();
  ASSERT_EQ(changes["ok"].size(), 1u);
  // A reference into changes, which must stay alive while the id is used below.
  const OrderedJson& change = changes["ok"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : change.items()) keys.push_back(k);
  // The names are compared in the order they were sent, so adding, removing or moving a field
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "companion", "summary", "diff", "stale", "createdAt"}));
  EXPECT_EQ(change["path"], "Trips/Lisbon.md");
  EXPECT_EQ(change["companion"], "quon");
  EXPECT_EQ(change["summary"], "Added the bakery");
  // Unchanged lines start with two spaces and added ones with a plus and a space. The whole text
  // is shown, not only the added line.
  EXPECT_EQ(change["diff"], "  # Lisbon\n  Tram 28.\n+ Pastéis de Belém.\n");
  EXPECT_EQ(change["stale"], false);

  const Json decided = workspace.call("wiki_decide", {{"id", change["id"]}, {"accept", true}});
  ASSERT_TRUE(decided.contains("ok")) << decided.dump();
  // Success carries no value: the ok key is present and null, so testing its value for truth would
  // misread it.
  EXPECT_TRUE(decided["ok"].is_null());
  // Accepting is what writes the page, and by the time the call returns the new line is on disk.
  EXPECT_EQ(slurp(page), "# Lisbon\nTram 28.\nPastéis de Belém.\n");
  bool heard = false;
  // Skips other events and gives up once 10 seconds pass without one. The payload of 0 agrees with
  // the pending number in the overview below.
  while (auto event = workspace.next_event(10s)) {
    if ((*event)["event"] != "wiki-changed") continue;
    EXPECT_EQ((*event)["payload"], 0);
    heard = true;
    break;
  }
  EXPECT_TRUE(heard) << "wiki-changed reached the workspace";
  // A change can be decided only once. Even the opposite answer is refused, so the accepted page
  // stays.
  const Json again = workspace.call("wiki_decide", {{"id", change["id"]}, {"accept", false}});
  EXPECT_EQ(again.value("error", std::string()), "That change was already decided.") << again.dump();

  const Json overview = workspace.call("wiki_overview");
  ASSERT_TRUE(overview.contains("ok")) << overview.dump();
  EXPECT_EQ(overview["ok"]["pending"], 0);
  // Two writes with differently spelled paths left a single page.
  EXPECT_EQ(overview["ok"]["lint"]["pages"], 1);
  // Reading the overview is closed to the island too, with a message of its own.
  EXPECT_EQ(island.call("wiki_overview").value("error", std::string()),
            "Only Settings or the Workspace can read the wiki.");
  EXPECT_EQ(started.program->stop(), 0);
}

}  // namespace
}  // namespace qv
