// `quon_ui_query`: small read-only questions that cards ask by name.

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/core/utf8.h"
#include "app/companions/settings_view.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::interface {

namespace {

constexpr std::size_t kRecentSessions = 5;
constexpr std::size_t kMaxQueryChars = 2000;

// A member that is missing, not a string or empty counts as not given.
std::optional<std::string> text_member(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The named companion (none when it cannot be loaded), else the first of the listing.
Result<std::optional<companions::Companion>> choose_companion(const companions::CompanionsStore& store, const Json& args,
                                                              const companions::CompanionSettings& settings) {
  if (auto id = text_member(args, "companionId")) {
    auto loaded = companions::load_companion(store, *id, settings);
    if (!loaded) return std::optional<companions::Companion>();
    return std::optional<companions::Companion>(std::move(loaded).value());
  }
  auto all = companions::list_companions(store, settings);
  if (!all) return std::move(all).error();
  if (all->empty()) return std::optional<companions::Companion>();
  return std::optional<companions::Companion>(std::move(all->front()));
}

Result<OrderedJson> sessions_recent(const companions::CompanionsStore& store, InterfaceState& state, const Json& args,
                                    const companions::CompanionSettings& settings) {
  auto chosen = choose_companion(store, args, settings);
  if (!chosen) return std::move(chosen).error();
  OrderedJson sessions = OrderedJson::array();
  if (*chosen) {
    const auto& companion = **chosen;
    if (!state.chat) return fail("Chat storage is unavailable.");
    auto listing = state.chat->conversation_list(fmt::format("{}:conversation", companion.id));
    if (!listing) return std::move(listing).error();
    for (std::size_t i = 0; i < listing->size() && i < kRecentSessions; ++i) {
      const auto& entry = (*listing)[i];
      OrderedJson summary = OrderedJson::object();
      summary["id"] = entry.id;
      summary["companionId"] = companion.id;
      summary["title"] = entry.title;
      summary["preview"] = json_or_null(entry.preview);
      summary["updatedAt"] = entry.updated_at;
      sessions.push_back(std::move(summary));
    }
  }
  return OrderedJson{{"sessions", std::move(sessions)}};
}

Result<OrderedJson> memory_search(const companions::CompanionsStore& store, InterfaceState& state, const Json& args,
                                  const companions::CompanionSettings& settings) {
  const OrderedJson empty{{"text", ""}};
  std::string query = trim(text_member(args, "query").value_or(""));
  if (query.empty() || utf8_length(query) > kMaxQueryChars) return empty;
  auto chosen = choose_companion(store, args, settings);
  if (!chosen) return std::move(chosen).error();
  if (!*chosen || !state.chat) return empty;
  auto lines = state.chat->memory_fact_lines((*chosen)->id, query);
  if (!lines) return empty;
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*lines)[i];
  }
  return OrderedJson{{"text", std::move(text)}};
}

Result<OrderedJson> companion_status(const companions::CompanionsStore& store, const companions::CompanionSettings& settings) {
  auto all = companions::list_companions(store, settings);
  if (!all) return std::move(all).error();
  OrderedJson list = OrderedJson::array();
  for (const auto& c : *all) {
    OrderedJson summary = OrderedJson::object();
    summary["id"] = c.id;
    summary["name"] = c.name;
    summary["provider"] = c.provider;
    summary["model"] = c.model;
    summary["effort"] = c.effort;
    list.push_back(std::move(summary));
  }
  OrderedJson out = OrderedJson::object();
  out["companions"] = std::move(list);
  out["activeCompanionId"] = all->empty() ? OrderedJson(nullptr) : OrderedJson(all->front().id);
  return out;
}

}  // namespace

Result<OrderedJson> quon_ui_query(companions::CompanionsStore& store, settings::Shared& shared, InterfaceState& state, std::string name,
                                  std::optional<Json> args) {
  const Json members = args.value_or(Json::object());
  const auto settings = companions::companion_settings(shared.settings());
  if (name == "sessions.recent") return sessions_recent(store, state, members, settings);
  if (name == "memory.search") return memory_search(store, state, members, settings);
  if (name == "companion.status") return companion_status(store, settings);
  return fail("Unknown Quon UI query.");
}

}  // namespace qv::shell::interface
