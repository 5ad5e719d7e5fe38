/*
 * Builds the button menus for /model and answers their presses. No menu state is stored here: each
 * button's data says what it opens, "mb" for the provider list, "mp:" for one provider, "mf:" for
 * a page of models and "mm:" for a switch. model_menu_press looks that data up again in the
 * choices it is given, so buttons from an old message meet the present list. press_model_button is
 * the entry from a chat and checks the sender's role and the chat's abilities before the menu
 * service sees the data.
 */
#include "app/channels/model_menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/roles.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

// Same sentence as in model_command.cpp, so the text and the button form of /model answer alike;
// an edit belongs in both.
constexpr std::string_view kNoProvider =
    "No AI provider is set up yet. Add one in Quonvelli under Settings → AI providers.";
constexpr std::string_view kExpired = "This menu is out of date. Send /model again.";
constexpr std::string_view kListChanged = "The model list changed. Send /model again.";
constexpr std::string_view kCheck = "✓ ";
// These label and family limits count bytes, not characters, so non-ASCII text reaches them
// sooner.
constexpr std::size_t kProviderLabelBytes = 40;
constexpr std::size_t kModelLabelBytes = 60;
constexpr std::size_t kFamilyBytes = 40;
constexpr std::size_t kFewModels = 25;

// Gives "mf:acme:2:vendor"; an empty family, as in "mf:acme:0:", stands for all of the provider's
// models. split_data reads it back, so the order of the fields must match there.
std::string page_data(std::string_view provider, std::size_t page, std::string_view family) {
  return fmt::format("mf:{}:{}:{}", provider, page, family);
}

bool is_current_provider(const MenuContext& c, const ProviderModelList& p) {
  return c.companion != nullptr && c.companion->provider == p.id;
}

// The navigation buttons that `companions::model_menu_nav_buttons` gives, as one row or none.
void add_nav_row(ButtonMenu& menu, std::vector<MenuButton> row) {
  if (!row.empty()) menu.rows.push_back(std::move(row));
}

// At most nine digits pass, so stoul cannot overflow even where unsigned long has 32 bits. Empty
// or non-digit text is turned away first because stoul could throw on it.
std::optional<std::size_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(std::string(text)));
}

// Splits "a:b:rest" after the prefix into its first two fields and the rest.
struct Fields {
  // Views into the pressed button's data, valid only as long as that text lives.
  std::string_view provider, number, rest;
};
// Only the first two colons part the fields, so a model id may contain more:
// "acme:3:vendor/m:free" gives "acme", "3" and "vendor/m:free". A provider id with a colon would
// be split in the wrong place.
std::optional<Fields> split_data(std::string_view data) {
  auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = data.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return Fields{data.substr(0, first), data.substr(first + 1, second - first - 1), data.substr(second + 1)};
}

ButtonMenu text_only(std::string_view text) { return ButtonMenu{std::string(text), {}}; }

}  // namespace

// The part before the first "/": "vendor/model" gives "vendor". An id with no slash, a leading
// slash or a longer prefix than kFamilyBytes has no family, and its model then appears only in
// lists without a family filter and in searches.
std::optional<std::string> model_family(std::string_view model_id) {
  auto slash = model_id.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > kFamilyBytes) return std::nullopt;
  return std::string(model_id.substr(0, slash));
}

// Compares ids exactly, unlike the typed command, because the id comes from button data. The
// result points into `choices`.
const ProviderModelList* find_provider_choice(const std::vector<ProviderModelList>& choices,
                                              std::string_view provider_id) {
  for (const auto& p : choices)
    if (p.id == provider_id) return &p;
  return nullptr;
}

// `position` counts from 0 in the provider's full list, whatever page or search the button is
// shown in.
MenuButton model_button_data(std::string_view provider_id, std::size_t position, const ModelChoice& model,
                             bool current) {
  MenuButton b;
  b.label = std::string(current ? kCheck : "") +
            std::string(cut_bytes(model.name.empty() ? model.id : model.name, kModelLabelBytes));
  b.data = fmt::format("mm:{}:{}:", provider_id, position);
  // The model id gets whatever the prefix leaves of kMenuDataBytes: "mm:acme:12:" uses 11 bytes.
  // The id may therefore be cut, which is why a press compares it as a prefix. If the prefix fills
  // the limit, no id is left and the press is refused.
  const std::size_t room = b.data.size() < kMenuDataBytes ? kMenuDataBytes - b.data.size() : 0;
  b.data += cut_bytes(model.id, room);
  return b;
}

// Gives a menu only when the argument matches several models. Single hits, numbers, providers and
// misses return nothing, as does a context without a companion.
std::optional<ButtonMenu> model_matches_menu(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                                             std::string_view argument) {
  constexpr std::size_t kMatchButtons = 16;
  constexpr std::size_t kProviderLabelChars = 20;
  if (context.companion == nullptr) return std::nullopt;
  const ModelQuery q = match_model_query(*context.companion, choices, argument);
  if (q.kind != ModelQuery::Kind::several) return std::nullopt;
  // Matches may come from several providers; only then does each label start with the provider's,
  // since otherwise it would repeat on every row.
  const bool providers = std::any_of(q.matches.begin(), q.matches.end(),
                                     [&](const ModelMatch& m) { return m.provider != q.matches.front().provider; });
  const std::size_t shown = std::min(q.matches.size(), kMatchButtons);
  ButtonMenu menu;
  // The count is that of all matches, not of the buttons: 20 matches give 16 buttons and "Showing
  // 16 of 20".
  menu.text = fmt::format("{} models match \"{}\". Tap one to switch.{}", q.matches.size(), trim(argument),
                          q.matches.size() > kMatchButtons
                              ? fmt::format(" Showing {} of {}; add a word to narrow it.", shown, q.matches.size())
                              : std::string());
  for (std::size_t i = 0; i < shown; ++i) {
    const ModelMatch& m = q.matches[i];
    const ModelChoice& model = m.provider->models[m.position];
    // Both the provider and the model must agree, as two providers can offer the same model id.
    const bool current = m.provider->id == context.companion->provider && model.id == context.companion->model;
    MenuButton button = model_button_data(m.provider->id, m.position, model, current);
    if (providers) button.label = fmt::format("{} · {}", cut_chars(m.provider->label, kProviderLabelChars), button.label);
    menu.rows.push_back({std::move(button)});
  }
  return menu;
}

ButtonMenu model_list_expired_text() { return text_only(kExpired); }

ButtonMenu model_menu_text(const MenuContext& context, const std::vector<ProviderModelList>& choices) {
  if (choices.empty()) return text_only(kNoProvider);
  // With a single provider there is nothing to pick, so its own menu opens at once.
  if (choices.size() == 1) return model_menu_buttons(context, choices, choices.front());
  ButtonMenu menu;
  menu.text = fmt::format("{}\n\nPick a provider, or send /model and a word to search.", context.description);
  for (const auto& p : choices) {
    // A new row starts when there is none or the last one holds two buttons, so five providers
    // give rows of 2, 2 and 1.
    if (menu.rows.empty() || menu.rows.back().size() == 2) menu.rows.emplace_back();
    menu.rows.back().push_back(
        {fmt::format("{}{} ({})", is_current_provider(context, p) ? kCheck : "", cut_bytes(p.label, kProviderLabelBytes),
                     p.models.size()),
         fmt::format("mp:{}", p.id)});
  }
  return menu;
}

ButtonMenu model_menu_buttons(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                              const ProviderModelList& provider) {
  std::map<std::string, std::size_t> counts;
  for (const auto& m : provider.models)
    if (auto family = model_family(m.id)) ++counts[*family];
  std::vector<std::pair<std::string, std::size_t>> families;
  // Measured with a three-digit page number, so that a family kept here still fits the data limit
  // on its later pages and not just on page 0.
  for (auto& [family, count] : counts)
    if (page_data(provider.id, 999, family).size() <= kMenuDataBytes) families.emplace_back(family, count);
  // Largest first; the map's order settles ties by name.
  std::stable_sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Families are worth an extra tap only from 25 models and two families on; below that the models
  // are listed directly, with no family filter.
  if (provider.models.size() < kFewModels || families.size() < 2)
    return model_provider_page(context, choices, provider, 0, "");

  ButtonMenu menu;
  menu.text = fmt::format("{}\n\n{} · pick a family, or send /model and a word to search.", context.description,
                          provider.label);
  // Counts only families whose button data fits. They are sorted by now, so the ones left out are
  // the smallest.
  if (families.size() > kFamilyButtonsShown)
    menu.text += fmt::format(" The {} smaller ones are reachable by search.", families.size() - kFamilyButtonsShown);
  for (std::size_t i = 0; i < families.size() && i < kFamilyButtonsShown; ++i) {
    if (menu.rows.empty() || menu.rows.back().size() == 3) menu.rows.emplace_back();
    const auto& [family, count] = families[i];
    menu.rows.back().push_back({fmt::format("{} ({})", family, count), page_data(provider.id, 0, family)});
  }
  add_nav_row(menu, companions::model_menu_nav_buttons(choices.size(), std::nullopt));
  return menu;
}

ButtonMenu model_provider_page(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                               const ProviderModelList& provider, std::size_t page, std::string_view family) {
  // Positions in the full list, not in the filtered one: the buttons carry them and
  // model_menu_press uses them to index provider.models.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < provider.models.size(); ++i)
    if (family.empty() || model_family(provider.models[i].id) == family) positions.push_back(i);
  ButtonMenu menu;
  // Leaving here also keeps the page count below at 1 or more, so `pages - 1` cannot wrap.
  if (positions.empty()) {
    menu.text = family.empty()
                    ? fmt::format("{} has no model list here; change it in Quonvelli under Companions.", provider.label)
                    : fmt::format("{} no longer offers {} models. Send /model again.", provider.label, family);
    add_nav_row(menu, companions::model_menu_nav_buttons(choices.size(), std::nullopt));
    return menu;
  }
  // Rounds up, so a last page that is only partly filled still counts.
  const std::size_t pages = (positions.size() + kModelsPerPage - 1) / kModelsPerPage;
  // An older button can name a page that no longer exists; it then shows the last one.
  page = std::min(page, pages - 1);
  // Stays empty for a provider the companion does not use, so no row gets the check mark there.
  const std::string current =
      context.companion != nullptr && is_current_provider(context, provider) ? context.companion->model : std::string();
  for (std::size_t i = page * kModelsPerPage; i < positions.size() && i < (page + 1) * kModelsPerPage; ++i) {
    const ModelChoice& m = provider.models[positions[i]];
    menu.rows.push_back({model_button_data(provider.id, positions[i], m, !current.empty() && m.id == current)});
  }
  std::vector<MenuButton> nav;
  if (page > 0) nav.push_back({"◀", page_data(provider.id, page - 1, family)});
  std::optional<std::string> families;
  // Set only inside a family, so the shared navigation buttons can tell a family page from the
  // full list.
  if (!family.empty()) families = provider.id;
  for (auto& b : companions::model_menu_nav_buttons(choices.size(), families)) nav.push_back(std::move(b));
  if (page + 1 < pages) nav.push_back({"▶", page_data(provider.id, page + 1, family)});
  add_nav_row(menu, std::move(nav));
  const std::string title =
      family.empty() ? fmt::format("{} models", provider.label) : fmt::format("{} · {} models", provider.label, family);
  // Pages count from 0 in the button data and from 1 in the text.
  menu.text = fmt::format("{}\n\n{} · page {} of {}. Tap one to switch.", context.description, title, page + 1, pages);
  return menu;
}

// Returns either a menu to show or a switch for the caller to make. Data that cannot be read, or
// that names a provider no longer offered, gets the "out of date" text rather than an error.
ModelMenuPress model_menu_press(const MenuContext& context, const std::vector<ProviderModelList>& choices,
                                std::string_view data) {
  if (data == "mb") return {model_menu_text(context, choices), std::nullopt};
  if (data.starts_with("mp:")) {
    const ProviderModelList* p = find_provider_choice(choices, data.substr(3));
    if (p == nullptr) return {model_list_expired_text(), std::nullopt};
    return {model_menu_buttons(context, choices, *p), std::nullopt};
  }
  if (data.starts_with("mf:")) {
    auto fields = split_data(data.substr(3));
    auto page = fields ? parse_number(fields->number) : std::nullopt;
    // A null provider covers both unreadable data and a provider that is gone, so the test below
    // handles the two together.
    const ProviderModelList* p = fields ? find_provider_choice(choices, fields->provider) : nullptr;
    if (!page || p == nullptr) return {model_list_expired_text(), std::nullopt};
    return {model_provider_page(context, choices, *p, *page, fields->rest), std::nullopt};
  }
  if (data.starts_with("mm:")) {
    auto fields = split_data(data.substr(3));
    auto position = fields ? parse_number(fields->number) : std::nullopt;
    const ProviderModelList* p = fields ? find_provider_choice(choices, fields->provider) : nullptr;
    // A stale button never switches to another model than the one it showed.
    if (!position || p == nullptr || *position >= p->models.size() || fields->rest.empty() ||
        !p->models[*position].id.starts_with(fields->rest))
      return {text_only(kListChanged), std::nullopt};
    // The menu is left empty; `change` is what tells the caller that this press is a switch.
    return {ButtonMenu{}, ModelSwitch{p->id, p->label, p->models[*position].id}};
  }
  return {model_list_expired_text(), std::nullopt};
}

// The strings and the connection are taken by value, so they live in the coroutine's frame while
// it is suspended and the lambda's references to them stay valid. `state` is a reference and must
// outlive the task.
Task<std::optional<ButtonMenu>> press_model_button(ChannelsState& state, ChannelConnection connection,
                                                   std::string sender_id, std::string chat_key, std::string data) {
  if (!state.services.model_menus || sender_id.empty()) co_return std::nullopt;
  auto read = [&state, &connection, &sender_id, &chat_key]() -> Result<bool> {
    auto role = sender_role(state.store, connection.id, sender_id);
    if (!role) return std::move(role).error();
    // Only the owner may use the menu. Any other sender, like a chat with commands switched off,
    // gets an empty result with no log entry.
    if (*role != SenderRole::owner) return false;
    // A press is a /model command: the guard's switch for the chat's commands holds for it.
    return resolve_chat_abilities(state.store, false, connection.id, chat_key).abilities[Ability::commands];
  };
  AsyncRuntime* runtime = state.runtime();
  // The store reads run through run_blocking when there is a runtime, and directly on the calling
  // thread when there is none.
  Result<bool> allowed = runtime != nullptr ? co_await runtime->run_blocking(std::move(read)) : read();
  // A failed read counts as not allowed, but unlike a plain refusal it is logged.
  if (!allowed) {
    append_app_log(fmt::format("{} button tap failed: {}", channel_provider_label(connection.provider),
                               allowed.error().message));
    co_return std::nullopt;
  }
  if (!*allowed) co_return std::nullopt;
  ButtonMenu menu = co_await state.services.model_menus->press(connection.companion_id, std::move(data));
  co_return menu;
}

}  // namespace qv::channels
