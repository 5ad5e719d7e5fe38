// Vault items: the validation rules in their order, the form view without secret values,
// the list summary, and the JSON form's key order.
#include "app/vault/items.h"

#include <gtest/gtest.h>

#include <regex>

namespace qv::vault {
namespace {

// The tests build items through this helper, which leaves the id and revision empty, and pass them
// to the validation, view, summary and strip functions. Expected values are written out in full,
// so a change to a limit, a message, a secret field or the order of JSON keys shows up here.
// Nothing is stored, and the tests share no state.
Item item(std::string kind, std::string title, std::map<std::string, std::string> fields = {}, std::string notes = "") {
  return Item{"", std::move(kind), std::move(title), std::move(notes), std::move(fields), ""};
}

TEST(VaultItems, ValidationRulesInOrder) {
  // 200 characters but 400 bytes, so the title passes a limit of 256 characters and fails one of
  // 256 bytes. The table expects the failure.
  const std::string two_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    Item item;
    // Empty means the item is valid; otherwise this is the exact message of the first rule that
    // fails.
    std::optional<std::string_view> message;
  } cases[] = {
      {"blank title", item("login", " \t "), kChooseKindAndTitle},
      {"kind with a capital", item("Login", "Bank"), kChooseKindAndTitle},
      {"title of 256 bytes", item("note", std::string(256, 'a')), std::nullopt},
      {"title of 257 bytes", item("note", std::string(257, 'a')), kInvalidField},
      {"200 two-byte characters", item("note", two_byte_200), kInvalidField},
      {"notes of 32768 bytes", item("note", "n", {}, std::string(32768, 'x')), std::nullopt},
      {"notes of 32769 bytes", item("note", "n", {}, std::string(32769, 'x')), kInvalidField},
      {"field of 32768 bytes", item("login", "t", {{"username", std::string(32768, 'u')}}), std::nullopt},
      {"field of 32769 bytes", item("login", "t", {{"username", std::string(32769, 'u')}}), kInvalidField},
      {"card with a pin", item("card", "c", {{"pin", "1234"}}), kInvalidField},
      {"login with an email", item("login", "l", {{"email", "a@b"}}), kInvalidField},
      {"note with a field", item("note", "n", {{"username", "x"}}), kInvalidField},
      {"empty password", item("login", "l", {{"password", ""}}), std::nullopt},
      // The first rule decides even when a later one fails as well.
      {"bad kind and oversized title", item("pin", std::string(300, 'a')), kChooseKindAndTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_vault_item(c.item);
    if (c.message) {
      // The assertion has to stop the case here, as the next line dereferences the result.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.message);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST(VaultItems, FormViewHidesSecretsAndListsOnlyStoredOnes) {
  Item login = item("login", "Bank", {{"username", "ana"}, {"password", "pw"}, {"totp", ""}, {"website", "https://b"}});
  login.id = "i1";
  login.revision = "r1";
  auto view = vault_item_form_view(login);
  EXPECT_EQ(view.fields.at("username"), "ana");
  // A secret keeps its key with an empty value, so the form still knows the field exists. The
  // empty totp looks the same here; only the secret_fields list tells a stored secret from a blank
  // one.
  EXPECT_EQ(view.fields.at("password"), "");
  EXPECT_EQ(view.fields.at("totp"), "");
  EXPECT_EQ(view.secret_fields, std::vector<std::string>{"password"});
  // The outer keys follow a fixed order, id first and revision last, while the fields come out in
  // the alphabetical order of their map.
  EXPECT_EQ(vault_item_view_json(view).dump(),
            R"({"id":"i1","kind":"login","title":"Bank","notes":"","fields":{"password":"","totp":"",)"
            R"("username":"ana","website":"https://b"},"secretFields":["password"],"revision":"r1"})");
}

TEST(VaultItems, SummarySubtitleAndSecretFieldTable) {
  EXPECT_EQ(vault_item_summary(item("note", "n")).subtitle, "");
  // A login without a username gets an empty subtitle; the password must not stand in for it.
  EXPECT_EQ(vault_item_summary(item("login", "l", {{"password", "p"}})).subtitle, "");
  EXPECT_EQ(vault_item_summary(item("card", "c", {{"brand", "Visa"}})).subtitle, "Visa");
  EXPECT_EQ(vault_item_summary(item("identity", "i", {{"email", "a@b"}})).subtitle, "a@b");
  EXPECT_FALSE(is_vault_secret_field("identity", "username"));
  EXPECT_TRUE(is_vault_secret_field("apiToken", "token"));
  EXPECT_TRUE(is_vault_secret_field("card", "code"));
  // Kinds match by exact case, so "Login" is an unknown kind and has no secret fields.
  EXPECT_FALSE(is_vault_secret_field("Login", "password"));
  Item card = item("card", "c", {{"brand", "Visa"}, {"number", "4111"}, {"code", "123"}});
  // Stripping changes the item in place and drops the keys themselves, unlike the form view, which
  // keeps them with empty values.
  strip_vault_secret_fields(card);
  EXPECT_EQ(card.fields, (std::map<std::string, std::string>{{"brand", "Visa"}}));
}

TEST(VaultItems, IdentifiersAreFreshLowerHex) {
  // regex_match has to cover the whole string, so this fixes the length at 32 digits as well as
  // the alphabet.
  const std::regex hex32("[0-9a-f]{32}");
  auto a = new_vault_item_id();
  auto b = new_vault_item_id();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_TRUE(std::regex_match(b, hex32)) << b;
  EXPECT_NE(a, b);
}

TEST(VaultItems, JsonFormNeedsAllKeysAndSkipsUnknownOnes) {
  // Empty strings for id and revision are accepted: a key must be present but need not have a
  // value. secretFields is in the input yet not among the required keys below.
  Json view = Json::parse(R"({"id":"","kind":"login","title":"t","notes":"","fields":{"username":"u"},)"
                          R"("secretFields":["password"],"revision":""})");
  auto parsed = vault_item_from_json(view);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->fields.at("username"), "u");
  for (const char* key : {"id", "kind", "title", "notes", "fields", "revision"}) {
    SCOPED_TRACE(key);
    // Each round starts from a fresh copy, so exactly one key is missing at a time.
    Json missing = view;
    missing.erase(key);
    EXPECT_FALSE(vault_item_from_json(missing).ok());
  }
  Json wrong = view;
  // A field value that is not a string fails the whole item rather than being skipped.
  wrong["fields"]["username"] = 5;
  EXPECT_FALSE(vault_item_from_json(wrong).ok());
}

}  // namespace
}  // namespace qv::vault
