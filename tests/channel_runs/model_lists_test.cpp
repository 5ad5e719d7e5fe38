// The choices /model offers: which providers stay and in what order, and their model lists
// fetched at the same time from loopback providers speaking the real list format.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/chat/surface_commands.h"
#include "app/platform/credentials.h"
#include "app/channel_runs/model_lists.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/models.h"
#include "app/settings/credentials.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::channel_runs {
namespace {

using namespace std::chrono_literals;
using Offered = std::vector<std::pair<std::string, std::string>>;

// Builds one provider entry with the fields the filter is tested on. A null unavailable means the
// provider can be used; a string gives the reason it can't.
OrderedJson entry(std::string id, bool key, bool custom = false, std::optional<std::string> unavailable = {}) {
  OrderedJson e = OrderedJson::object();
  e["id"] = id;
  e["label"] = "Label " + id;
  e["keyPresent"] = key;
  e["isCustom"] = custom;
  e["unavailable"] = unavailable ? OrderedJson(*unavailable) : OrderedJson(nullptr);
  return e;
}

std::vector<std::string> ids_of(const Offered& offered) {
  std::vector<std::string> out;
  for (const auto& [id, label] : offered) out.push_back(id);
  return out;
}

// An unavailable provider drops out first, even with a key and even as the companion's. The rest
// need a key, and the custom gateway also needs an address and a model. The companion's own
// provider skips those two conditions and moves to the front, while the others keep the list's
// order.
TEST(ChannelModelLists, TheUsableProvidersStayWithTheCompanionsFirst) {
  OrderedJson list = OrderedJson::array();
  list.push_back(entry("anthropic", true));
  list.push_back(entry("openai", false));
  list.push_back(entry("groq", true));
  list.push_back(entry("custom", true, true));
  list.push_back(entry("moa", true, false, "Create a council in Settings → Council"));
  list.push_back(entry("claude-code", false, false, "Claude Code was not found on this computer."));
  settings::Settings gateway;
  // The spaces around the address are part of the test: it still counts as set.
  gateway.custom_base_url = " http://127.0.0.1:9/v1 ";
  gateway.custom_model = "m";
  settings::Settings half = gateway;
  // Two blanks count as no model, so half has an address but no usable gateway.
  half.custom_model = "  ";
  const struct {
    const char* name;
    // A reference to gateway or half above, which both outlive the table.
    const settings::Settings& settings;
    std::string companion;
    std::vector<std::string> want;
  } cases[] = {
      {"keyed providers in list order", half, "anthropic", {"anthropic", "groq"}},
      {"the companion's first, kept without a key", half, "openai", {"openai", "anthropic", "groq"}},
      {"the companion's from the middle", half, "groq", {"groq", "anthropic"}},
      {"the gateway with its address and model", gateway, "anthropic", {"anthropic", "groq", "custom"}},
      {"the gateway as the companion's without them", half, "custom", {"custom", "anthropic", "groq"}},
      {"an unavailable provider even as the companion's", gateway, "moa", {"anthropic", "groq", "custom"}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ids_of(model_list_providers(list, tc.settings, tc.companion)), tc.want) << tc.name;
  // The label travels with the id, taken from the entry itself.
  EXPECT_EQ(model_list_providers(list, half, "groq").front().second, "Label groq");
  // Input that isn't a list of entries yields no choices, even for the companion's provider.
  EXPECT_TRUE(model_list_providers(OrderedJson::object(), half, "groq").empty());
}

// The pointer goes into the list passed in, so it is good only as long as that list lives. Null
// when no entry has the id.
const OrderedJson* listed(const OrderedJson& list, std::string_view id) {
  for (const auto& e : list)
    if (e["id"] == id) return &e;
  return nullptr;
}

// The list the program builds: a sign-in provider counts as set up by its stored sign-in,
// so /model offers it; a council summed up by a council is not usable.
TEST(ChannelModelLists, ASignedInAccountIsOfferedAndACouncilNeedsARealAggregator) {
  // Keeps the sign-in and the key in memory, so the test neither reads nor changes the computer's
  // own credentials.
  const settings::Credentials credentials(platform::make_memory_credential_store());
  settings::Settings s;
  const OrderedJson before = chat::chat_provider_list(s, credentials);
  // Asserted before the next line dereferences the same lookup.
  ASSERT_NE(listed(before, "openai-codex"), nullptr);
  EXPECT_EQ((*listed(before, "openai-codex"))["keyPresent"], false);

  // Nothing but this stored sign-in changes for openai-codex between the two lists, so it alone
  // turns keyPresent to true.
  providers::accounts::Grant grant;
  grant.access = "at";
  grant.refresh = "rt";
  grant.expires_at = 4'000'000'000u;
  ASSERT_TRUE(providers::accounts::save_account_grant(credentials, "openai-codex", grant).ok());
  ASSERT_TRUE(credentials.entry("provider-groq")->write("gk").ok());
  settings::MoaPreset preset;
  // The council names moa, itself a council, as the one that sums up. That makes it unfinished,
  // although its only reference model is on groq, which has a key.
  preset.aggregator = {"moa", "default", "", true};
  preset.reference_models = {{"groq", "llama-4", "", true}};
  s.moa.presets["default"] = preset;
  const OrderedJson after = chat::chat_provider_list(s, credentials);
  EXPECT_EQ((*listed(after, "openai-codex"))["keyPresent"], true);
  EXPECT_EQ((*listed(after, "moa"))["unavailable"], "Finish the council in Settings → Council");
  // Coding agents are filtered out of the result because whether they appear depends on the
  // machine running the test.
  std::vector<std::string> offered;
  // A coding agent installed on this computer is offered too.
  for (auto& id : ids_of(model_list_providers(after, s, "groq")))
    if (!id.ends_with("-cli") && id != "claude-code") offered.push_back(id);
  // groq leads as the companion's provider, openai-codex follows thanks to its sign-in, and moa is
  // missing because it is unavailable.
  EXPECT_EQ(offered, (std::vector<std::string>{"groq", "openai-codex"}));

  // With a real provider as aggregator the same council becomes usable. In the next line the list
  // is a temporary that lives to the end of the full expression, so the pointer from listed() is
  // still good when it is read.
  s.moa.presets["default"].aggregator = {"openai-codex", "gpt-5.5", "", true};
  EXPECT_TRUE((*listed(chat::chat_provider_list(s, credentials), "moa"))["unavailable"].is_null());
}

// Two providers that each answer their list only once the other has been asked: fetched one
// after another, the first would wait past the list's time limit and fall back.
class BothAsked {
 public:
  // Marks its own side as asked, wakes the other and then waits for it. The wait releases the
  // mutex, which lets the second request in. With self 0 it waits for asked_[1], with self 1 for
  // asked_[0], so neither list is sent before both requests have come in.
  test::FakeReply answer(int self, std::vector<std::string> ids) {
    std::unique_lock lock(mu_);
    asked_[self] = true;
    changed_.notify_all();
    // An upper bound, so that a fetch working one by one ends in an error reply and not in a test
    // that hangs.
    if (!changed_.wait_for(lock, 30s, [&] { return asked_[1 - self]; }))
      return test::FakeProvider::error(503, "the other provider was never asked");
    return test::FakeProvider::model_list(ids);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_ and never reset, so an object is good for one meeting of the two requests;
  // later ones are answered at once.
  bool asked_[2] = {false, false};
};

struct ListFetch : ::testing::Test {
  test::TempAppDirs dirs;
  test::ProviderHarness h;
  // Holds plain pointers into h, which is declared before it and so outlives it.
  providers::ModelListIo io;
  providers::ProviderSettings settings;

  void SetUp() override {
    io.state = &h.state;
    io.transport = h.transport.get();
    io.credentials = &h.credentials;
  }
  std::vector<channels::ProviderModelList> fetch(Offered offered) {
    // Runs the fetch on the harness's runtime and waits for the finished lists.
    return test::run(h.rt, fetch_model_lists(io, settings, std::move(offered)));
  }
};

std::vector<std::string> model_ids(const channels::ProviderModelList& p) {
  std::vector<std::string> out;
  for (const auto& m : p.models) out.push_back(m.id);
  return out;
}

TEST_F(ListFetch, TheListsAreFetchedAtTheSameTimeAndKeepTheProvidersOrder) {
  // Declared before the providers, whose handlers refer to it, so it is destroyed after them.
  BothAsked both;
  test::FakeProvider first, second, broken;
  first.set_handler([&](const test::RecordedRequest&) { return both.answer(0, {"deepseek-chat", "deepseek-reasoner"}); });
  second.set_handler([&](const test::RecordedRequest&) { return both.answer(1, {"llama-4"}); });
  broken.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::error(500, "down"); });
  // Sends the provider's requests to the loopback server in place of its public address.
  settings.base_url_overrides["deepseek"] = first.base_url() + "/v1";
  settings.base_url_overrides["groq"] = second.base_url() + "/v1";
  settings.base_url_overrides["mistral"] = broken.base_url() + "/v1";
  // Each of the three gets a key; claude-code gets none and its list is expected all the same.
  for (const char* id : {"deepseek", "groq", "mistral"})
    ASSERT_TRUE(h.credentials.write(fmt::format("provider-{}", id), "k"));

  // Asked for in another order than the one used for the setup above, so the results must follow
  // this request. As groq and deepseek can only finish together and mistral fails, the order of
  // completion can't stand in for it.
  auto lists = fetch({{"groq", "Groq"}, {"mistral", "Mistral"}, {"deepseek", "DeepSeek"}, {"claude-code", "Claude Code"}});
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[0].id, "groq");
  EXPECT_EQ(lists[0].label, "Groq");
  EXPECT_EQ(model_ids(lists[0]), std::vector<std::string>{"llama-4"});
  // A provider whose list fails keeps its fallback; the others are unaffected.
  EXPECT_EQ(lists[1].id, "mistral");
  auto fallback = providers::fallback_model_list("mistral");
  // The lists returned have free models moved to the front, so the expected fallback needs the
  // same sorting before the two are compared.
  providers::sort_free_first(fallback);
  std::vector<std::string> fallback_ids;
  for (const auto& m : fallback) fallback_ids.push_back(m.id);
  // Two empty lists would compare as equal and prove nothing.
  ASSERT_FALSE(fallback_ids.empty());
  EXPECT_EQ(model_ids(lists[1]), fallback_ids);
  EXPECT_EQ(lists[2].id, "deepseek");
  EXPECT_EQ(model_ids(lists[2]), (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
  // A coding agent's fixed list keeps only the entries with a model id.
  EXPECT_EQ(lists[3].id, "claude-code");
  EXPECT_EQ(model_ids(lists[3]), (std::vector<std::string>{"sonnet", "opus", "haiku"}));
  // One request each: the meeting in BothAsked worked at the first attempt.
  EXPECT_EQ(first.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 1u);
  // Only a lower bound, since a failing request may be sent again.
  EXPECT_GE(broken.request_count(), 1u);
}

// An empty request gives an empty result, with no provider or key set up.
TEST_F(ListFetch, NoProvidersNeedNoFetch) { EXPECT_TRUE(fetch({}).empty()); }

}  // namespace
}  // namespace qv::channel_runs
