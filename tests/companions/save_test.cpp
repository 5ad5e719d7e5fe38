/*
 * Checks how a companion is cleaned, validated and stored, with smaller groups for connector ids
 * and the model menu's helper functions. Save tests start from one valid draft, change it, and
 * pass it to save_companion over a database in temporary folders. They then compare the returned
 * record with a later load or with the row itself, read over a separate connection. The picture
 * has its own path: saving never takes it from the caller, and set_companion_avatar is the call
 * that changes it. The first open of the store also creates the initial companion from the
 * settings it is given.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/companions/companion_json.h"
#include "app/core/ids.h"
#include "tests/support/temp_dir.h"

namespace qv::companions {
namespace {

// A record that passes as it stands, so a refusal can be blamed on the one change a case makes.
// The id stays empty, which makes each save create a new companion.
Companion draft() {
  Companion c;
  c.name = "Mira";
  c.color = "#C8D2FC";
  c.expression = "surprised";
  c.theme = "luna";
  c.provider = "anthropic";
  c.mcp_tools = true;
  return c;
}

// Reads the file directly instead of through the store, so a test sees what was written and not
// what the save reported.
std::string avatar_in_row(const test::TempAppDirs& dirs, const std::string& id) {
  auto db = Db::open(dirs.data() / "companions.db");
  auto st = db->prepare("SELECT avatar FROM companions WHERE id=?1");
  st->bind(1, id);
  EXPECT_TRUE(*st->step());
  return st->text(0);
}

// Opening the file directly does not seed anything, so the count is what the store itself left
// behind.
std::size_t row_count(const test::TempAppDirs& dirs) {
  auto db = Db::open(dirs.data() / "companions.db");
  auto st = db->prepare("SELECT COUNT(*) FROM companions");
  EXPECT_TRUE(*st->step());
  return static_cast<std::size_t>(st->int64(0));
}

// Most lengths sit one past the accepted limit: 41 for the name, 12,001 for instructions, 30,001
// for notes, 201 for the model. A non-empty id without a row is refused and not inserted, so
// saving cannot bring back a deleted companion. "Ember" is refused although "ember" is a renamed
// theme, because case counts.
TEST(CompanionSave, RefusalsAreTheirSentencesAndStoreNothing) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  struct Case {
    const char* what;
    // Edits a fresh draft in place, so the cases do not influence each other.
    std::function<void(Companion&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"spaces-only name", [](Companion& c) { c.name = "   "; }, "A companion name must have 1–40 characters."},
      {"41-character name", [](Companion& c) { c.name = std::string(41, 'a'); },
       "A companion name must have 1–40 characters."},
      {"long instructions", [](Companion& c) { c.instructions = std::string(12001, 'i'); },
       "Companion instructions or notes are too long."},
      {"long notes", [](Companion& c) { c.notes = std::string(30001, 'n'); },
       "Companion instructions or notes are too long."},
      {"long model", [](Companion& c) { c.model = std::string(201, 'm'); }, "The model name is too long."},
      {"bad connector", [](Companion& c) { c.connector_ids = {"mcp:has space"}; },
       "Choose valid connectors from the catalog."},
      {"short api connector", [](Companion& c) { c.connector_ids = {"api:abc"}; },
       "Choose valid connectors from the catalog."},
      {"257 connectors",
       [](Companion& c) {
         // Each id is valid and different, so only their number can cause the refusal; duplicates
         // could be merged away before counting.
         for (int i = 0; i < 257; ++i) c.connector_ids.push_back("mcp:c" + std::to_string(i));
       },
       "Choose valid connectors from the catalog."},
      {"13 tags",
       [](Companion& c) {
         // Different tags for the same reason: merging equal ones cannot bring the count down to
         // twelve.
         for (int i = 0; i < 13; ++i) c.tags.push_back("t" + std::to_string(i));
       },
       "Use up to 12 tags of 24 characters each."},
      {"long tag", [](Companion& c) { c.tags = {std::string(25, 'x')}; }, "Use up to 12 tags of 24 characters each."},
      {"unknown effort", [](Companion& c) { c.effort = "extreme"; }, "Choose an available reasoning effort."},
      {"voice with hyphen", [](Companion& c) { c.voice = "af-1"; }, "Choose a voice from the catalog."},
      {"voice too long", [](Companion& c) { c.voice = "abcdefghi"; }, "Choose a voice from the catalog."},
      {"five-digit colour", [](Companion& c) { c.color = "#C8D2F"; }, "Choose a valid companion color."},
      {"colour without #", [](Companion& c) { c.color = "C8D2FC"; }, "Choose a valid companion color."},
      {"non-hex colour", [](Companion& c) { c.color = "#C8D2FG"; }, "Choose a valid companion color."},
      {"unknown finish", [](Companion& c) { c.finish = "gold"; }, "Choose a skin from the catalog."},
      {"unknown theme", [](Companion& c) { c.theme = "sunset"; }, "Choose a theme from the catalog."},
      {"theme in capitals", [](Companion& c) { c.theme = "Ember"; }, "Choose a theme from the catalog."},
      {"unknown provider", [](Companion& c) { c.provider = "nobody"; }, "Choose a known chat provider."},
      {"deleted id", [](Companion& c) { c.id = "companion-gone"; }, "Companion no longer exists."},
  };
  for (const auto& tc : cases) {
    Companion c = draft();
    tc.change(c);
    auto saved = save_companion(store, c, CompanionSettings{});
    ASSERT_FALSE(saved.ok()) << tc.what;
    EXPECT_EQ(saved.error().message, tc.message) << tc.what;
  }
  // Only the initial companion, which a store open seeds, is in the file.
  EXPECT_EQ(row_count(dirs), 1u);
}

TEST(CompanionSave, AcceptedEdgesAndCleaning) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  Companion c = draft();
  c.color = "#c8d2fc";
  c.effort = "xhigh";
  c.voice = "af1";
  // An old theme name is renamed before the catalog check, so "velvet" is stored as "aurora" and
  // not refused.
  c.theme = "velvet";
  c.finish = "phosphor";
  c.expression = "wink";
  c.skin = "ink";
  // No such shape needs to exist: expression, skin and shape are overwritten, not validated, so
  // old or odd values never block a save. Finish is validated and kept.
  c.shape = "blob";
  // Tags are trimmed, blank ones dropped and equal ones merged, then sorted with capitals first:
  // these five become "Home" and "work".
  c.tags = {" work", "work ", "", "Home", "  "};
  // Duplicates are merged and the rest sorted by character code, which puts "mcp:A_-9" before
  // "mcp:b".
  c.connector_ids = {"mcp:b", "api:0123456789abcdef0123456789ABCDEF", "mcp:b", "mcp:A_-9"};
  // 43 characters as sent, but trimming comes before the length check and leaves exactly 40.
  c.name = std::string("  ") + std::string(40, 'n') + " ";
  auto saved = save_companion(store, c, CompanionSettings{});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->name, std::string(40, 'n'));
  EXPECT_EQ(saved->theme, "aurora");
  EXPECT_EQ(saved->expression, "surprised");
  EXPECT_EQ(saved->skin, "quon");
  EXPECT_EQ(saved->shape, "classic");
  EXPECT_EQ(saved->finish, "phosphor");
  EXPECT_EQ(saved->tags, (std::vector<std::string>{"Home", "work"}));
  EXPECT_EQ(saved->connector_ids,
            (std::vector<std::string>{"api:0123456789abcdef0123456789ABCDEF", "mcp:A_-9", "mcp:b"}));
  EXPECT_TRUE(saved->id.starts_with("companion-"));
  auto loaded = load_companion(store, saved->id, CompanionSettings{});
  ASSERT_TRUE(loaded.ok());
  // The returned record must equal the stored one, so a page can show it without loading again.
  EXPECT_EQ(*loaded, *saved);

  for (const char* provider : {"moa", "custom", "claude-code", "gemini-cli", "openrouter", "ollama"}) {
    Companion p = draft();
    p.provider = provider;
    EXPECT_TRUE(save_companion(store, p, CompanionSettings{}).ok()) << provider;
  }
  Companion names = draft();
  // The limit counts characters; counting bytes would refuse this name, since each accented letter
  // takes two in UTF-8.
  names.name = "Ünïcødé ünïcødé ünïcødé ünïcødé ünïcødé!";  // 40 characters, more bytes
  EXPECT_TRUE(save_companion(store, names, CompanionSettings{}).ok());
  Companion exact = draft();
  // The upper limits themselves are accepted, the counterpart of the one-past values in the
  // refusal table.
  exact.tags = {std::string(24, 't')};
  exact.instructions = std::string(12000, 'i');
  exact.notes = std::string(30000, 'n');
  exact.model = std::string(200, 'm');
  EXPECT_TRUE(save_companion(store, exact, CompanionSettings{}).ok());
}

TEST(CompanionSave, SaveNeverChangesTheStoredPicture) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  Companion fresh = draft();
  // A picture sent with a new companion is ignored without an error, and the row starts with an
  // empty one.
  fresh.avatar = "data:image/png;base64,sneaked-in";
  auto created = save_companion(store, fresh, CompanionSettings{});
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->avatar, "");
  EXPECT_EQ(avatar_in_row(dirs, created->id), "");

  const std::string picture = "data:image/jpeg;base64,/9j/";
  auto pictured = set_companion_avatar(store, created->id, picture, CompanionSettings{});
  ASSERT_TRUE(pictured.ok()) << pictured.error().message;

  // An empty picture must not clear the stored one and a different one must not replace it. The
  // copy below carries the created id, so each pass updates the same row, and its other change,
  // the name, does go through.
  for (const std::string incoming : {"", "data:image/png;base64,other"}) {
    Companion edit = *created;
    edit.name = "Renamed";
    edit.avatar = incoming;
    auto saved = save_companion(store, edit, CompanionSettings{});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    // The answer carries the stored picture and not the one sent in, so the caller's copy is
    // corrected.
    EXPECT_EQ(saved->avatar, picture);
    EXPECT_EQ(saved->name, "Renamed");
    EXPECT_EQ(avatar_in_row(dirs, created->id), picture);
  }
}

// The loop is quick enough for many ids to fall within the same millisecond, so time alone could
// not keep them apart.
TEST(CompanionSave, NewIdsAreDistinctWithinOneMillisecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.insert(new_id("companion"));
  EXPECT_EQ(ids.size(), 200u);
  const std::string id = new_id("companion");
  EXPECT_TRUE(id.starts_with("companion-"));
  // Three hyphens mean the prefix is followed by three parts, as in "companion-1-2-3".
  EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 3);
}

TEST(CompanionSave, ChangedSettingsDoNotChangeTheStoredInitialCompanion) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  CompanionSettings first;
  first.chat_provider = "openai";
  // This first save opens the store and so creates the initial companion with provider "openai".
  ASSERT_TRUE(save_companion(store, draft(), first).ok());
  CompanionSettings later;
  later.chat_provider = "groq";
  later.theme = "tide";
  // Settings are passed on loading too, but the row already exists: neither "groq" nor the theme
  // "tide" may reach it.
  auto quon = load_companion(store, "quon", later);
  ASSERT_TRUE(quon.ok());
  EXPECT_EQ(quon->provider, "openai");
  EXPECT_EQ(quon->theme, "luna");
}

// After "api:" come exactly 32 hex digits, so 31 digits or a final "g" fail. After "mcp:" come 1
// to 64 letters, digits, underscores or hyphens, so a dot fails. The prefix must be in lower case.
TEST(ConnectorIds, Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"api:0123456789abcdef0123456789abcdef", true},
      {"api:0123456789abcdef0123456789abcde", false},
      {"api:0123456789abcdef0123456789abcdeg", false},
      {"mcp:a", true},
      {"mcp:" + std::string(64, 'z'), true},
      {"mcp:" + std::string(65, 'z'), false},
      {"mcp:", false},
      {"mcp:a.b", false},
      {"MCP:a", false},
      {"files", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_connector_id(id), valid) << id;
}

// The Providers button appears when the count is above one, and the Families button when a
// provider is given, with that provider's id after "mp:". When both apply, Families comes first.
TEST(ModelMenu, NavigationButtons) {
  EXPECT_TRUE(model_menu_nav_buttons(1, std::nullopt).empty());
  EXPECT_EQ(model_menu_nav_buttons(3, std::nullopt), (std::vector<MenuButton>{{"Providers", "mb"}}));
  EXPECT_EQ(model_menu_nav_buttons(1, std::string("openrouter")),
            (std::vector<MenuButton>{{"Families", "mp:openrouter"}}));
  EXPECT_EQ(model_menu_nav_buttons(2, std::string("groq")),
            (std::vector<MenuButton>{{"Families", "mp:groq"}, {"Providers", "mb"}}));
}

// An empty model reads as the provider's default. The provider's label is the name passed in if
// there is one, then its known display name, and for an unknown provider the id itself, so the
// sentence is complete in each case.
TEST(ModelMenu, DescribeCompanionModel) {
  Companion c = draft();
  c.provider = "openrouter";
  EXPECT_EQ(describe_companion_model(c), "Mira uses the provider's default model on OpenRouter.");
  c.model = "openai/gpt-5.5";
  EXPECT_EQ(describe_companion_model(c), "Mira uses openai/gpt-5.5 on OpenRouter.");
  c.provider = "custom";
  EXPECT_EQ(describe_companion_model(c), "Mira uses openai/gpt-5.5 on Custom gateway.");
  c.provider = "someone";
  EXPECT_EQ(describe_companion_model(c), "Mira uses openai/gpt-5.5 on someone.");
  EXPECT_EQ(describe_companion_model(c, "Given"), "Mira uses openai/gpt-5.5 on Given.");
}

// An absent or empty prefix filters nothing. Otherwise it must equal the whole part before the
// first slash: "openai" takes "openai/sub/model", while "open" does not take "openai/gpt", and a
// model without a slash never matches.
TEST(ModelMenu, PathPrefix) {
  EXPECT_TRUE(matches_path_prefix(std::nullopt, "gpt-5.5"));
  EXPECT_TRUE(matches_path_prefix(std::string(), "openai/gpt-5.5"));
  EXPECT_TRUE(matches_path_prefix(std::string("openai"), "openai/gpt-5.5"));
  EXPECT_TRUE(matches_path_prefix(std::string("openai"), "openai/sub/model"));
  EXPECT_FALSE(matches_path_prefix(std::string("openai"), "gpt-5.5"));
  EXPECT_FALSE(matches_path_prefix(std::string("openai"), "anthropic/claude"));
  EXPECT_FALSE(matches_path_prefix(std::string("open"), "openai/gpt"));
}

}  // namespace
}  // namespace qv::companions
