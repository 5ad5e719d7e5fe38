/*
 * Turns the chat's provider list into the model choices of /model in two steps.
 * model_list_providers filters and orders the providers, and its result is passed as `offered` to
 * fetch_model_lists, which fetches all their models together and keeps that order.
 */
#include "app/channel_runs/model_lists.h"

#include <algorithm>


#include "app/async/all_of.h"
#include "app/core/utf8.h"

namespace qv::channel_runs {

namespace {

// Entries without an id are dropped, and an empty label is replaced by the id: ("m1", "") becomes
// ("m1", "m1").
channels::ProviderModelList as_choice(std::string id, std::string label,
                                      const std::vector<providers::ModelEntry>& entries) {
  channels::ProviderModelList out{std::move(id), std::move(label), {}};
  for (const auto& m : entries)
    if (!m.id.empty()) out.models.push_back({m.id, m.label.empty() ? m.id : m.label});
  return out;
}

// Takes the id by value so that the coroutine's frame owns it; `io` and `settings` are only
// borrowed.
Task<std::vector<providers::ModelEntry>> fetch_one(providers::ModelListIo* io,
                                                   const providers::ProviderSettings* settings, std::string id) {
  co_return co_await providers::fetch_provider_models(*io, *settings, std::move(id));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> model_list_providers(const OrderedJson& provider_list,
                                                                      const settings::Settings& settings,
                                                                      std::string_view companion_provider) {
  const bool gateway = !trim(settings.custom_base_url).empty() && !trim(settings.custom_model).empty();
  std::vector<std::pair<std::string, std::string>> kept;
  if (!provider_list.is_array()) return kept;
  for (const auto& e : provider_list) {
    if (!e.is_object() || !e.value("id", OrderedJson()).is_string()) continue;
    // This comes before the companion check, so even the companion's own provider is left out
    // while it is unavailable.
    if (auto why = e.find("unavailable"); why != e.end() && !why->is_null()) continue;
    const std::string id = e["id"];
    const bool custom = e.value("isCustom", false);
    // For a custom entry only the gateway settings count; its `keyPresent` is not looked at.
    const bool stays = id == companion_provider || (custom ? gateway : e.value("keyPresent", false));
    if (stays) kept.emplace_back(id, e.value("label", id));
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
    // True sorts before false, and the stable sort leaves the rest alone: a, b, c with companion
    // provider b becomes b, a, c.
    return (a.first == companion_provider) > (b.first == companion_provider);
  });
  return kept;
}

Task<std::vector<channels::ProviderModelList>> fetch_model_lists(
    providers::ModelListIo& io, const providers::ProviderSettings& settings,
    std::vector<std::pair<std::string, std::string>> offered) {
  std::vector<channels::ProviderModelList> out;
  if (offered.empty()) co_return out;
  std::vector<Task<std::vector<providers::ModelEntry>>> fetches;
  fetches.reserve(offered.size());
  for (const auto& [id, label] : offered) fetches.push_back(fetch_one(&io, &settings, id));
  auto lists = co_await all_of(std::move(fetches));
  out.reserve(offered.size());
  for (std::size_t i = 0; i < offered.size(); ++i) {
    auto& [id, label] = offered[i];
    std::vector<providers::ModelEntry> entries;
    // The results line up with `offered` by index. An empty one gets the fallback list, so one
    // failed fetch does not cost the other providers theirs.
    if (!lists[i]) {
      entries = providers::fallback_model_list(id);
      providers::sort_free_first(entries);
    } else {
      entries = std::move(*lists[i]);
    }
    // Moves the id out of `offered`, so it must come after the fallback lookup that still reads
    // it.
    out.push_back(as_choice(std::move(id), std::move(label), entries));
  }
  co_return out;
}

}  // namespace qv::channel_runs
