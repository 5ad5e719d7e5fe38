/*
 * Cleans, checks and stores one companion record, and holds a few small helpers for model menus.
 * save_companion first runs clean_and_check, which needs no database, then borrows a connection,
 * makes sure the first companion is there, and updates or inserts depending on whether the record
 * has an id. It returns the cleaned record with the avatar read back from the file. The first
 * refusal ends the save before the database is touched.
 */
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/core/clock.h"
#include "app/core/ids.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/settings/theme.h"

namespace qv::companions {

namespace {

// The text limits are compared with utf8_length and not with bytes, while the list limits count
// the entries left after cleaning. The refusal texts repeat 40, 12 and 24 in words, so change them
// together.
constexpr std::size_t kNameMax = 40;
constexpr std::size_t kInstructionsMax = 12'000;
constexpr std::size_t kNotesMax = 30'000;
constexpr std::size_t kModelMax = 200;
constexpr std::size_t kConnectorsMax = 256;
constexpr std::size_t kTagsMax = 12;
constexpr std::size_t kTagMax = 24;

constexpr std::array<std::string_view, 6> kEfforts{"minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 4> kFinishes{"ink", "matrix", "classic", "phosphor"};
constexpr std::array<std::string_view, 8> kThemes{"luna", "nocturne", "aurora", "tide",
                                                  "hallow", "pearl", "haze", "bloom"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_ascii_alnum(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// std::unique drops equal neighbours only, so the sort must come first: b, a, b becomes a, b.
void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

bool valid_color(std::string_view color) {
  // The length test runs first, so color[0] exists. "#C8D2FC" passes; "#FFF" fails with 4
  // characters.
  return color.size() == 7 && color[0] == '#' && std::all_of(color.begin() + 1, color.end(), is_hex);
}

bool valid_voice(std::string_view voice) {
  return voice.empty() || (voice.size() <= 8 && std::all_of(voice.begin(), voice.end(), is_ascii_alnum));
}

// Cleans the record in place and returns the first refusal.
std::optional<Error> clean_and_check(Companion& c) {
  c.name = trim(c.name);
  c.theme = settings::normalize_theme(c.theme);

  // Duplicates go before the count: 257 ids with one repeated come to 256 and pass. The record
  // keeps the sorted order, not the caller's.
  sort_unique(c.connector_ids);
  if (c.connector_ids.size() > kConnectorsMax ||
      !std::all_of(c.connector_ids.begin(), c.connector_ids.end(), [](const std::string& id) { return is_valid_connector_id(id); }))
    return fail("Choose valid connectors from the catalog.");

  // Trimming comes before the duplicate test, so "art" and " art " end as one tag, and blank tags
  // vanish without counting towards the 12.
  std::vector<std::string> tags;
  for (const auto& tag : c.tags) {
    std::string t = trim(tag);
    if (!t.empty()) tags.push_back(std::move(t));
  }
  sort_unique(tags);
  c.tags = std::move(tags);
  if (c.tags.size() > kTagsMax ||
      std::any_of(c.tags.begin(), c.tags.end(), [](const std::string& t) { return utf8_length(t) > kTagMax; }))
    return fail("Use up to 12 tags of 24 characters each.");

  reset_companion_face(c);

  std::size_t name_len = utf8_length(c.name);
  if (name_len == 0 || name_len > kNameMax) return fail("A companion name must have 1–40 characters.");
  if (utf8_length(c.instructions) > kInstructionsMax || utf8_length(c.notes) > kNotesMax)
    return fail("Companion instructions or notes are too long.");
  if (utf8_length(c.model) > kModelMax) return fail("The model name is too long.");
  if (!c.effort.empty() && !one_of(kEfforts, c.effort)) return fail("Choose an available reasoning effort.");
  if (!valid_voice(c.voice)) return fail("Choose a voice from the catalog.");
  if (!valid_color(c.color)) return fail("Choose a valid companion color.");
  if (!one_of(kFinishes, c.finish)) return fail("Choose a skin from the catalog.");
  if (!one_of(kThemes, c.theme)) return fail("Choose a theme from the catalog.");
  if (!is_accepted_chat_provider(c.provider)) return fail("Choose a known chat provider.");
  return std::nullopt;
}

std::string json_text_list(const std::vector<std::string>& items) { return dump_json(Json(items)); }

}  // namespace

bool is_valid_connector_id(std::string_view id) {
  // The prefix picks the rule: "api:" takes exactly 32 hex digits, 36 characters in all, and
  // "mcp:" takes 1 to 64 letters, digits, '-' or '_'. Other text, a prefix in capitals included,
  // is refused.
  if (id.starts_with("api:")) {
    auto rest = id.substr(4);
    return rest.size() == 32 && std::all_of(rest.begin(), rest.end(), is_hex);
  }
  if (id.starts_with("mcp:")) {
    auto rest = id.substr(4);
    return !rest.empty() && rest.size() <= 64 &&
           std::all_of(rest.begin(), rest.end(), [](char ch) { return is_ascii_alnum(ch) || ch == '-' || ch == '_'; });
  }
  return false;
}

Result<Companion> save_companion(const CompanionsStore& store, Companion c, const CompanionSettings& settings) {
  if (auto refusal = clean_and_check(c)) return std::move(*refusal);
  const std::string connectors = json_text_list(c.connector_ids);
  const std::string tags = json_text_list(c.tags);

  auto db = store.lend();
  if (!db) return std::move(db).error();
  // Saving may come before the first listing, so the row is seeded here too; without it an update
  // of "quon" on a new file would match no row.
  if (auto r = seed_initial_companion(*db, settings); !r) return std::move(r).error();

  // Neither statement writes avatar, and the update also leaves created_at alone, so an edited
  // companion keeps its place in the list.
  if (!c.id.empty()) {
    auto r = db->run(
        "UPDATE companions SET name=?2,color=?3,expression=?4,theme=?5,\n"
        "            instructions=?6,notes=?7,provider=?8,model=?9,computer_use=?10,coding_tools=?11,mcp_tools=?12,"
        "skin=?13,shape=?14,connector_ids=?15,voice=?16,effort=?17,tags=?18,finish=?19\n"
        "            WHERE id=?1",
        c.id, c.name, c.color, c.expression, c.theme, c.instructions, c.notes, c.provider, c.model, c.computer_use,
        c.coding_tools, c.mcp_tools, c.skin, c.shape, connectors, c.voice, c.effort, tags, c.finish);
    if (!r) return std::move(r).error();
    // SQLite counts matched rows even when the new values equal the old, so 0 means that the id is
    // gone, for example deleted while its editor was open.
    if (db->changes() == 0) return fail("Companion no longer exists.");
  } else {
    c.id = new_id("companion");
    auto r = db->run(
        "INSERT INTO companions\n"
        "            (id,name,color,expression,theme,instructions,notes,provider,model,computer_use,coding_tools,"
        "mcp_tools,created_at,skin,shape,connector_ids,voice,effort,tags,finish)\n"
        "            VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)",
        c.id, c.name, c.color, c.expression, c.theme, c.instructions, c.notes, c.provider, c.model, c.computer_use,
        c.coding_tools, c.mcp_tools, static_cast<std::int64_t>(now_unix_ms()), c.skin, c.shape, connectors, c.voice,
        c.effort, tags, c.finish);
    if (!r) return std::move(r).error();
  }

  // The caller's avatar is replaced with the stored one, so an outdated record does not hand an
  // old picture back. A new row gives the column's default, and a row that vanished in the
  // meantime gives an empty text.
  auto st = db->prepare("SELECT avatar FROM companions WHERE id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, c.id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  c.avatar = *row ? st->text(0) : std::string();
  return c;
}

// ---- Model menu helpers ----------------------------------------------------------------------

std::vector<MenuButton> model_menu_nav_buttons(std::size_t provider_count,
                                               const std::optional<std::string>& provider_id) {
  std::vector<MenuButton> buttons;
  if (provider_id) buttons.push_back({"Families", fmt::format("mp:{}", *provider_id)});
  if (provider_count > 1) buttons.push_back({"Providers", "mb"});
  return buttons;
}

std::string describe_companion_model(const Companion& companion, std::string_view provider_display_name) {
  return fmt::format("{} uses {} on {}.", companion.name,
                     companion.model.empty() ? std::string_view("the provider's default model")
                                             : std::string_view(companion.model),
                     provider_display_name);
}

// No family, or an empty one, lets the model through. Otherwise the text before the first slash
// must equal it: family "a" matches "a/b/c" but not "ab/c", and an id without a slash does not
// match.
bool matches_path_prefix(const std::optional<std::string>& family, std::string_view model_id) {
  if (!family || family->empty()) return true;
  auto slash = model_id.find('/');
  if (slash == std::string_view::npos) return false;
  return model_id.substr(0, slash) == *family;
}

}  // namespace qv::companions
