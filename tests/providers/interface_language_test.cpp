// Interface language translation through the chat model of the loopback peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app/core/files.h"
#include "app/providers/interface_language.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::providers {
namespace {

using test::FakeProvider;

std::optional<std::string> languages(std::string_view code) {
  if (code == "pt-BR") return "Portuguese (Brazil)";
  if (code == "fr") return "French";
  return std::nullopt;
}

class InterfaceLanguage : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  InterfaceLanguageSettings settings;

  void SetUp() override {
    // The tests' own catalogue, with placeholders the delivered pages do not use yet.
    settings.catalog = R"(["+{0} lines","Cancel","Close","Copy","Delete","Save","{1} from {0}"])";
    settings.app_language = "pt-BR";
    settings.chat_provider = "custom";
    settings.providers.custom_base_url = peer.base_url() + "/v1";
    settings.providers.custom_model = "translator";
    ASSERT_TRUE(h.credentials.write("provider-custom", "ck"));
  }
  Result<Json> prepare(std::vector<std::string> sources, std::string language = "pt-BR", std::string window = "settings") {
    return test::run(h.rt, interface_language_prepare(*h.io.state, window, language, std::move(sources), settings, languages,
                                                      simple_generate_through(h.io)));
  }
  Json stored(std::string code = "pt-BR") {
    auto text = read_file(dirs.data() / ("interface-" + code + ".json"));
    return text ? Json::parse(*text) : Json();
  }
};

TEST_F(InterfaceLanguage, TranslatesMissingStringsAndStoresThem) {
  peer.enqueue(FakeProvider::chat_completion(
      "```json\n{\"Save\": \" Salvar \", \"+{0} lines\": \"+{0} linhas\", \"extra\": \"x\"}\n```"));
  auto r = prepare({"Save", "+{0} lines", "Save"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Json::parse(R"({"Save":" Salvar ","+{0} lines":"+{0} linhas"})"));
  EXPECT_EQ(stored(), *r);
  auto sent = Json::parse(peer.requests().at(0).body);
  EXPECT_EQ(sent["max_tokens"], 4096);
  EXPECT_EQ(sent["messages"][1]["content"], R"(["Save","+{0} lines","Save"])");
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("into Portuguese (Brazil). The user message"),
            std::string::npos);

  // Partly cached: only the new one goes out and comes back.
  peer.enqueue(FakeProvider::chat_completion(R"({"Cancel":"Cancelar"})"));
  auto r2 = prepare({"Save", "Cancel"});
  EXPECT_EQ(*r2, Json::parse(R"({"Cancel":"Cancelar"})"));
  EXPECT_EQ(Json::parse(peer.requests().at(1).body)["messages"][1]["content"], R"(["Cancel"])");
  EXPECT_EQ(stored().size(), 3u);

  // All cached: the whole stored map, no request.
  auto r3 = prepare({"Cancel"});
  EXPECT_EQ(*r3, stored());
  EXPECT_EQ(peer.request_count(), 2u);
  auto cache = interface_language_cache("island", "pt-BR", languages);
  EXPECT_EQ(*cache, stored());
}

TEST_F(InterfaceLanguage, RefusalsBeforeTheModel) {
  EXPECT_EQ(prepare({"Save"}, "pt-BR", "secure-login").error().message,
            "Only Quonvelli windows can prepare interface translations.");
  EXPECT_EQ(prepare({"Save"}, "pt-br").error().message, "Choose a supported application language.");
  std::string packaged = "Only packaged interface text can be translated (32 strings per request).";
  EXPECT_EQ(prepare({}).error().message, packaged);
  EXPECT_EQ(prepare(std::vector<std::string>(33, "Save")).error().message, packaged);
  EXPECT_EQ(prepare({"Save", "Not in the catalog"}).error().message, packaged);
  ASSERT_TRUE(write_file_atomic(dirs.data() / "interface-fr.json", R"({"Save":"Enregistrer"})"));
  EXPECT_EQ(prepare({"Save"}, "fr").error().message, "The application language changed.");
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(interface_language_cache("settings", "xx", languages).error().message,
            "Choose a supported application language.");
  EXPECT_EQ(*interface_language_cache("settings", "pt-BR", languages), Json::object());
}

TEST_F(InterfaceLanguage, BadRepliesStoreNothing) {
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"(["Salvar"])", "The provider did not return usable interface translations."},
      {R"({"Save":"Salvar"} Here you go.)", "The provider did not return usable interface translations."},
      {R"({"Close":"Fechar"})", "The provider returned incomplete interface translations."},
      {R"({"Save":5})", "The provider returned incomplete interface translations."},
      {R"({"Save":"   "})", "The provider returned incomplete interface translations."},
      {R"({"Save":"Salvar","{1} from {0}":"{1} de {1}"})", "The provider changed an interface placeholder."},
  };
  for (const auto& c : cases) {
    peer.enqueue(FakeProvider::chat_completion(c.reply));
    auto r = prepare({"Save", "{1} from {0}"});
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().message, c.error) << c.reply;
  }
  EXPECT_TRUE(stored().is_null());
}

TEST_F(InterfaceLanguage, DamagedCacheReadsEmptyAndConcurrentPreparesKeepBoth) {
  ASSERT_TRUE(write_file_atomic(dirs.data() / "interface-pt-BR.json", R"({"Save":1})"));
  EXPECT_EQ(*interface_language_cache("settings", "pt-BR", languages), Json::object());
  peer.set_handler([](const test::RecordedRequest& req) {
    bool copy = req.body.find("Copy") != std::string::npos;
    auto reply = FakeProvider::chat_completion(copy ? R"({"Copy":"Copiar"})" : R"({"Delete":"Excluir"})");
    reply.stall_before_head = std::chrono::milliseconds(copy ? 50 : 0);
    return reply;
  });
  Result<Json> a = fail("unset"), b = fail("unset");
  std::thread t1([&] { a = prepare({"Copy"}); });
  std::thread t2([&] { b = prepare({"Delete"}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(stored(), Json::parse(R"({"Copy":"Copiar","Delete":"Excluir"})"));
}

// The packaged catalogue is what the delivered pages show, and only that.
TEST(InterfaceCatalog, HoldsTheTextsOfTheDeliveredPages) {
  const Json catalog = Json::parse(interface_catalog_text());
  ASSERT_TRUE(catalog.is_array());
  std::vector<std::string> texts = catalog.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end()) << "each text once";
  const auto has = [&](std::string_view text) { return std::binary_search(texts.begin(), texts.end(), text); };
  for (std::string_view shown : {"Workspace", "Meetings", "Settings", "Secure sign-in", "Quon lives here.", "Quonvelli",
                                 "Show more", "Show less", "Try again", "Refresh", "This interface is no longer available."})
    EXPECT_TRUE(has(shown)) << shown;
  for (std::string_view code : {"mcp-app-card", "ui/open-link", "allow-scripts allow-same-origin", "Test key", "Save"})
    EXPECT_FALSE(has(code)) << code;
}

}  // namespace
}  // namespace qv::providers
