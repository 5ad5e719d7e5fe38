// Model cache file, live model lists with paging and refresh policy, picker entries, key test.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/providers/models.h"
#include "app/providers/state.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::providers {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;

TEST(ModelCacheFile, ReadRules) {
  auto m = parse_model_cache(
      R"(  {"custom":{"fp":"a","at":5,"models":[{"id":"x"}]},"openai":{"fp":"b","at":6,"models":[{"id":"y","name":"Y","context":9,"free":true,"images":false,"extra":1}]},"gone":{"fp":"c","at":1,"models":[]}})");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["custom"].models[0], (LiveModel{"x", "", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(m["openai"].models[0], (LiveModel{"y", "Y", 9u, false, true}));
  EXPECT_TRUE(parse_model_cache(R"({"openai":{"fp":"b","models":[]}})").empty());  // no "at"
  EXPECT_TRUE(parse_model_cache(R"({"openai":{"fp":"b","at":1,"at":2,"models":[]}})").empty());
  EXPECT_TRUE(parse_model_cache(R"({"openai":{"fp":"b","at":1,"models":[]}} x)").empty());
  EXPECT_TRUE(parse_model_cache(R"([1])").empty());
  auto repeated = parse_model_cache(R"({"openai":{"fp":"1","at":1,"models":[]},"openai":{"fp":"2","at":1,"models":[]}})");
  EXPECT_EQ(repeated["openai"].fp, "2");
}

TEST(ModelCacheFile, ListSizeAndFileSizeCaps) {
  auto models = [](std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{{\"id\":\"m{}\"}}", i ? "," : "", i);
    return out + "]";
  };
  auto m = parse_model_cache(fmt::format(R"({{"openai":{{"fp":"a","at":1,"models":{}}},"groq":{{"fp":"a","at":1,"models":{}}}}})",
                                         models(5000), models(5001)));
  EXPECT_EQ(m.count("openai"), 1u);
  EXPECT_EQ(m.count("groq"), 0u);

  test::TempAppDirs dirs;
  std::string text = R"({"openai":{"fp":"a","at":1,"models":[{"id":"x"}]}})";
  std::string exact = text + std::string(kModelCacheFileCap - text.size(), ' ');
  ASSERT_TRUE(write_file_atomic(model_cache_path(), exact));
  EXPECT_EQ(load_model_cache().size(), 1u);
  ASSERT_TRUE(write_file_atomic(model_cache_path(), exact + " "));
  EXPECT_TRUE(load_model_cache().empty());
}

TEST(ModelCacheFile, SaveWritesCompactOrderedJsonAndNoTempFile) {
  test::TempAppDirs dirs;
  ModelCacheMap map;
  map["openai"] = CacheEntry{"fp1", 7, {LiveModel{"a", "A", 10u, true, true}, LiveModel{"b", "", std::nullopt, std::nullopt, false}}};
  save_model_cache(map);
  auto text = read_file(model_cache_path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"openai":{"fp":"fp1","at":7,"models":[{"id":"a","name":"A","context":10,"free":true,"images":true},{"id":"b"}]}})");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dirs.data())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(load_model_cache()["openai"].models.size(), 2u);
}

TEST(ModelCacheFile, ASaveTheDiskRefusesIsLogged) {
  test::TempAppDirs dirs;
  std::filesystem::create_directories(model_cache_path());  // a folder where the file goes
  ModelCacheMap map;
  map["openai"] = CacheEntry{"fp1", 7, {LiveModel{"a", "A", 10u, true, true}}};
  save_model_cache(map);
  EXPECT_NE(dirs.log_text().find("the provider model lists could not be saved: "), std::string::npos)
      << dirs.log_text();
}

TEST(ModelCacheFile, FingerprintIsKeyedBySecret) {
  test::MemoryCredentials a, b;
  ModelCache cache;
  auto fa = cache.fingerprint(a, "https://x", "k");
  EXPECT_EQ(fa.size(), 16u);
  EXPECT_EQ(fa.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cache.fingerprint(a, "https://x", "k"), fa);
  EXPECT_NE(cache.fingerprint(a, "https://x", "k2"), fa);
  EXPECT_NE(cache.fingerprint(b, "https://x", "k"), fa);  // another secret, another fingerprint
  EXPECT_TRUE(a.read(kModelListSecretEntry).value().has_value());
}

TEST(LiveModels, ParsingRules) {
  auto p = [](const std::string& j) { return parse_live_model(Json::parse(j)); };
  auto m = p(R"({"id":"models/gemini-x ","displayName":"Gemini X","inputTokenLimit":1000,"modalities":{"input":["IMAGE"]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (LiveModel{"gemini-x", "Gemini X", 1000u, true, false}));
  EXPECT_FALSE(p(R"({"id":"e","type":"Embedding"})"));
  EXPECT_FALSE(p(R"({"id":"whisper-1"})"));
  EXPECT_FALSE(p(R"({"id":"x","architecture":{"output_modalities":["image"]}})"));
  EXPECT_FALSE(p(R"({"id":5})"));
  EXPECT_FALSE(p(R"({"id":"  "})"));
  EXPECT_FALSE(p(R"({"model":"x","id":7})"));
  auto free = p(R"({"id":"a:free","name":"a:free","context_length":0,"top_provider":{"context_length":4}})");
  EXPECT_TRUE(free->free);
  EXPECT_EQ(free->name, "");
  EXPECT_EQ(free->context, std::nullopt);
  auto priced = p(R"({"id":"b","pricing":{"prompt":"0","completion":0},"supports_vision":true})");
  EXPECT_TRUE(priced->free);
  EXPECT_EQ(priced->images, true);
  auto top = p(R"({"id":"c","top_provider":{"context_length":4096}})");
  EXPECT_EQ(top->context, 4096u);
  EXPECT_EQ(p(R"({"id":"d","name":")" + std::string(150, 'n') + R"("})")->name.size(), 120u);
}

TEST(LiveModels, EntriesLabelsAndOrder) {
  std::vector<LiveModel> live{{"zeta:free", "", std::nullopt, std::nullopt, true},
                              {"gpt-4.1", "ignored", std::nullopt, std::nullopt, false},
                              {"alpha", "Beta Free", std::nullopt, std::nullopt, true},
                              {"alpha", "dup", std::nullopt, std::nullopt, false},
                              {"gamma", "Gamma", std::nullopt, std::nullopt, false}};
  auto entries = live_models_to_entries("openai", live);
  std::vector<std::string> labels;
  for (auto& e : entries) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Beta Free", "Gamma", "GPT-4.1", "zeta:free (FREE)"}));
  sort_free_first(entries);
  labels.clear();
  for (auto& e : entries) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Beta Free", "zeta:free (FREE)", "Gamma", "GPT-4.1"}));
  // The picker reads each entry's reasoning controls in this key order.
  EXPECT_EQ(dump_json(model_entries_json(roster_models("anthropic")).at(1)),
            R"(["claude-opus-4-5","Claude Opus 4.5",{"mode":"anthropic-budget-effort","efforts":["minimal","low","medium","high","xhigh"],"default":"medium"}])");
  auto fb = fallback_model_list("deepseek");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].id, "deepseek-v4-pro");
  EXPECT_TRUE(fallback_model_list("nope").empty());
}

// The lists' clocks, moved on by the test: Unix seconds and the steady clock.
class ListClocks final : public TimeSource {
 public:
  ListClocks(const std::uint64_t& now, const std::chrono::steady_clock::time_point& mono) : now_(now), mono_(mono) {}
  std::uint64_t unix_ms() const override { return now_ * 1000; }
  std::chrono::steady_clock::time_point steady() const override { return mono_; }
  Task<void> sleep(std::chrono::nanoseconds) const override { co_return; }
  void wait(std::chrono::nanoseconds) const override {}

 private:
  const std::uint64_t& now_;
  const std::chrono::steady_clock::time_point& mono_;
};

class LiveLists : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::uint64_t now = 1'800'000'000;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::now();
  ListClocks clocks{now, mono};
  ModelListIo io;
  ProviderSettings settings;

  void SetUp() override {
    io.state = &h.state;
    io.transport = h.transport.get();
    io.credentials = &h.credentials;
    io.runtime = nullptr;  // refreshes run inline, so tests see them finish
    io.time = &clocks;
  }
  std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.id);
    return out;
  }
  std::vector<ModelEntry> fetch(std::string id) { return test::run(h.rt, fetch_provider_models(io, settings, id)); }
};

TEST_F(LiveLists, OpenAiListIsReadCachedAndSaved) {
  settings.base_url_overrides["deepseek"] = peer.base_url() + "/v1/";
  ASSERT_TRUE(h.credentials.write("provider-deepseek", "dk"));
  peer.enqueue(FakeProvider::model_list({"deepseek-chat", "deepseek-reasoner"}));
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"deepseek-chat", "deepseek-reasoner"}));
  auto sent = peer.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1/models");
  EXPECT_EQ(sent.header("authorization"), "Bearer dk");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("user-agent"), "Quonvelli/0.1.1");

  now += 3599;  // still fresh: no request
  EXPECT_EQ(fetch("deepseek").size(), 2u);
  EXPECT_EQ(peer.request_count(), 1u);
  auto saved = load_model_cache();
  ASSERT_EQ(saved.count("deepseek"), 1u);
  EXPECT_EQ(saved["deepseek"].at, 1'800'000'000u);
  EXPECT_EQ(saved["deepseek"].fp, h.state.models.fingerprint(h.credentials, peer.base_url() + "/v1/", "dk"));

  // Another key does not match the fingerprint: read again.
  ASSERT_TRUE(h.credentials.write("provider-deepseek", "other"));
  peer.enqueue(FakeProvider::model_list({"new-model"}));
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"new-model"}));
  EXPECT_EQ(peer.request_count(), 2u);
}

TEST_F(LiveLists, StaleLocalListRefreshesInBackgroundHostedDoesNot) {
  settings.base_url_overrides["ollama"] = peer.base_url() + "/v1";
  peer.enqueue(FakeProvider::model_list({"llama3"}));
  EXPECT_EQ(ids(fetch("ollama")), (std::vector<std::string>{"llama3"}));
  EXPECT_FALSE(peer.requests().at(0).header("authorization"));
  now += 301;
  peer.enqueue(FakeProvider::model_list({"llama3", "qwen"}));
  EXPECT_EQ(ids(fetch("ollama")), (std::vector<std::string>{"llama3"}));  // the cached list, at once
  EXPECT_EQ(peer.request_count(), 2u);                                    // and one refresh
  EXPECT_FALSE(h.state.list_reads.refresh_running("ollama"));
  EXPECT_EQ(ids(fetch("ollama")), (std::vector<std::string>{"llama3", "qwen"}));

  settings.base_url_overrides["groq"] = peer.base_url() + "/v1";
  ASSERT_TRUE(h.credentials.write("provider-groq", "gk"));
  peer.enqueue(FakeProvider::model_list({"g1"}));
  fetch("groq");
  now += 301;
  fetch("groq");
  EXPECT_EQ(peer.request_count(), 3u);
  now += 7 * 86400;  // past the stale limit: read again before answering
  peer.enqueue(FakeProvider::model_list({"g2"}));
  EXPECT_EQ(ids(fetch("groq")), (std::vector<std::string>{"g2"}));
}

TEST_F(LiveLists, FailuresBackOffForTheSameFingerprint) {
  settings.base_url_overrides["deepseek"] = peer.base_url();
  ASSERT_TRUE(h.credentials.write("provider-deepseek", "dk"));
  peer.enqueue(FakeProvider::json(200, R"({"data":[]})"));
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"deepseek-v4-pro"}));
  mono += 119s;
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"deepseek-v4-pro"}));
  EXPECT_EQ(peer.request_count(), 1u);
  mono += 1s;
  peer.enqueue(FakeProvider::error(500, "down"));
  fetch("deepseek");
  EXPECT_EQ(peer.request_count(), 2u);
  ASSERT_TRUE(h.credentials.write("provider-deepseek", "new"));  // a new key is tried at once
  peer.enqueue(FakeProvider::model_list({"m"}));
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"m"}));
}

TEST_F(LiveLists, AKeyUnderItsOlderNameReadsTheList) {
  settings.base_url_overrides["openai"] = peer.base_url() + "/v1";
  ASSERT_TRUE(h.credentials.write("openai-api-key", "ok-older"));
  peer.enqueue(FakeProvider::model_list({"gpt-live"}));
  EXPECT_EQ(ids(fetch("openai")), (std::vector<std::string>{"gpt-live"}));
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer ok-older");
}

TEST_F(LiveLists, AnthropicListingPages) {
  settings.base_url_overrides["anthropic"] = peer.base_url();
  ASSERT_TRUE(h.credentials.write("provider-anthropic", "ak"));
  peer.enqueue(FakeProvider::model_list({"claude-opus-4-6", "m2"}, R"("has_more":true,"last_id":"m2")"));
  peer.enqueue(FakeProvider::model_list({"m3"}, R"("has_more":true,"last_id":"m3")"));
  peer.enqueue(FakeProvider::model_list({"m4"}, R"("has_more":true,"last_id":"m3")"));
  auto entries = fetch("anthropic");
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"claude-opus-4-6", "m2", "m3", "m4"}));
  EXPECT_TRUE(entries[0].thinking.has_value());  // roster rows lend their label and controls
  EXPECT_EQ(entries[0].label, "Claude Opus 4.6");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/models?limit=1000");
  EXPECT_EQ(sent[1].target, "/v1/models?limit=1000&after_id=m2");
  EXPECT_EQ(sent[2].target, "/v1/models?limit=1000&after_id=m3");
  EXPECT_EQ(sent[0].header("x-api-key"), "ak");
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
}

// The cursor comes from the peer: it goes out as one encoded value, never as more of the URL.
TEST_F(LiveLists, AnthropicCursorsGoOutEncoded) {
  settings.base_url_overrides["anthropic"] = peer.base_url();
  ASSERT_TRUE(h.credentials.write("provider-anthropic", "ak"));
  peer.enqueue(FakeProvider::model_list({"m1"}, R"("has_more":true,"last_id":"m1&limit=1")"));
  peer.enqueue(FakeProvider::model_list({"m2"}, R"("has_more":true,"last_id":"m 2#top")"));
  peer.enqueue(FakeProvider::model_list({"m3"}, R"("has_more":true,"last_id":"../m3?x=%41")"));
  peer.enqueue(FakeProvider::model_list({"m4"}));
  EXPECT_EQ(ids(fetch("anthropic")), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].target, "/v1/models?limit=1000&after_id=m1%26limit%3D1");
  EXPECT_EQ(sent[2].target, "/v1/models?limit=1000&after_id=m%202%23top");
  EXPECT_EQ(sent[3].target, "/v1/models?limit=1000&after_id=..%2Fm3%3Fx%3D%2541");
}

TEST_F(LiveLists, AFailedPageFailsTheWholeRead) {
  settings.base_url_overrides["anthropic"] = peer.base_url();
  ASSERT_TRUE(h.credentials.write("provider-anthropic", "ak"));
  peer.enqueue(FakeProvider::model_list({"x1"}, R"("has_more":true,"last_id":"x1")"));
  peer.enqueue(FakeProvider::error(500, "down"));
  EXPECT_EQ(fetch("anthropic").size(), roster_models("anthropic").size());
}

TEST_F(LiveLists, FallbacksWithoutARequest) {
  EXPECT_EQ(ids(fetch("deepseek")), (std::vector<std::string>{"deepseek-v4-pro"}));  // no key
  EXPECT_TRUE(fetch("nope").empty());
  EXPECT_EQ(ids(fetch("azure")), std::vector<std::string>{});
  settings.custom_base_url = "ftp://x";
  EXPECT_TRUE(fetch("custom").empty());
  EXPECT_EQ(peer.request_count(), 0u);
  settings.custom_base_url = peer.base_url() + "/v1";
  peer.enqueue(FakeProvider::json(200, R"({"models":[{"name":"c1"}]})"));
  EXPECT_EQ(ids(fetch("custom")), (std::vector<std::string>{"c1"}));
}

class KeyTest : public LiveLists {};

TEST_F(KeyTest, ProbesAndOutcomes) {
  settings.base_url_overrides["openrouter"] = peer.base_url() + "/api/v1/";
  peer.enqueue(FakeProvider::json(200, R"({"data":{}})"));
  auto r = test::run(h.rt, provider_key_test(*h.transport, settings, "settings", "openrouter", "  sk-or-1\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(key_test_json(*r), OrderedJson::parse(R"({"ok":true,"outcome":"accepted","status":200,"label":"OpenRouter"})"));
  auto sent = peer.requests().at(0);
  EXPECT_EQ(sent.target, "/api/v1/key");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-or-1");
  EXPECT_EQ(sent.header("user-agent"), "Quonvelli/0.1.1");

  settings.custom_base_url = peer.base_url() + "/v1///";
  settings.custom_dialect = "anthropic";
  struct Case {
    test::FakeReply reply;
    const char* outcome;
    bool ok;
  } cases[] = {
      {FakeProvider::error(401, "no"), "refused", false},
      {FakeProvider::error(404, "no"), "notFound", false},
      {FakeProvider::error(429, "slow"), "limited", true},
      {FakeProvider::error(402, "pay"), "status", false},
      {FakeProvider::error(503, "down"), "serverError", false},
      {FakeProvider::json(302, "", {{"Location", "http://127.0.0.1:1/"}}), "status", false},
  };
  for (auto& c : cases) {
    peer.enqueue(c.reply);
    auto k = test::run(h.rt, provider_key_test(*h.transport, settings, "workspace", "custom", "ak"));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->outcome, c.outcome);
    EXPECT_EQ(k->ok, c.ok);
    EXPECT_EQ(k->label, "Custom gateway");
  }
  auto last = peer.requests().back();
  EXPECT_EQ(last.target, "/v1/v1/models?limit=1");
  EXPECT_EQ(last.header("x-api-key"), "ak");
  EXPECT_EQ(last.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(peer.request_count(), 7u);
}

TEST_F(KeyTest, Refusals) {
  auto err = [&](std::string window, std::string id, std::string key) {
    auto r = test::run(h.rt, provider_key_test(*h.transport, settings, window, id, key));
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(err("island", "openai", ""), "Only Settings can test a key.");
  EXPECT_EQ(err("settings", "openai", " \n"), "Paste a key first.");
  EXPECT_EQ(err("settings", "openai", "sk\t1"), "That does not look like an API key.");
  EXPECT_EQ(err("settings", "openai", "s\xC2\x85k"), "That does not look like an API key.");
  EXPECT_EQ(err("settings", "openai", std::string(8193, 'k')), "That does not look like an API key.");
  EXPECT_EQ(err("settings", "custom", "k"), "Set the gateway's base URL first.");
  EXPECT_EQ(err("settings", "nope", "k"), "Unknown provider.");
  EXPECT_EQ(err("settings", "azure", "k"), "Quonvelli cannot call this provider yet.");
  EXPECT_EQ(err("settings", "ollama", "k"), "This provider does not use an API key.");
  EXPECT_EQ(err("settings", "cursor", "k"), "This provider does not use an API key.");
}

TEST_F(KeyTest, UnreachableAndTimeout) {
  settings.custom_base_url = "http://127.0.0.1:1";
  auto r = test::run(h.rt, provider_key_test(*h.transport, settings, "settings", "custom", "k"));
  ASSERT_TRUE(r);
  EXPECT_EQ(key_test_json(*r), OrderedJson::parse(R"({"ok":false,"outcome":"unreachable","status":null,"label":"Custom gateway"})"));
  EXPECT_EQ(key_test_outcome_name(std::nullopt, true), "timeout");
}

}  // namespace
}  // namespace qv::providers

namespace qv::providers {
namespace {

TEST_F(LiveLists, CouncilPresetsAndCodingAgents) {
  CouncilPreset a;
  a.aggregator.model = "x";
  a.reference_models = {{"openai", "m1", "", true}, {"openai", "m2", "", false}, {"groq", "m3", "", true}};
  CouncilPreset b;
  b.enabled = false;
  settings.moa.presets = {{"b", b}, {"a", a}};
  auto moa = fetch("moa");
  ASSERT_EQ(moa.size(), 2u);
  EXPECT_EQ(moa[0].id, "a");
  EXPECT_EQ(moa[0].label, "a · 2→1 · x");
  EXPECT_EQ(moa[1].id, "b");
  auto claude = fetch("claude-code");
  EXPECT_EQ(ids(claude), (std::vector<std::string>{"", "sonnet", "opus", "haiku"}));
  EXPECT_EQ(claude[0].label, "Claude Code default");
  EXPECT_EQ(peer.request_count(), 0u);
}

}  // namespace
}  // namespace qv::providers
