#pragma once
// The choices /model offers in a channel chat: the providers usable now, the companion's
// first, each with its model list. The lists are fetched at the same time and joined, so a
// slow provider delays the reply by its own wait only.
//
// Thread safety: the fetches share `io`, whose cache and read marks take their own locks;
// nothing here holds a lock across a fetch.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/model_command.h"
#include "app/core/json.h"
#include "app/providers/models.h"
#include "app/settings/settings.h"

namespace qv::channel_runs {

// (id, label) of the entries of `provider_list` (as `chat_provider_list` gives it) that
// /model offers: available, and the companion's provider, the custom gateway when its
// address and model are set, or a provider with a key or sign-in. The companion's provider
// comes first; the others keep the list's order.
std::vector<std::pair<std::string, std::string>> model_list_providers(const OrderedJson& provider_list,
                                                                      const settings::Settings& settings,
                                                                      std::string_view companion_provider);

// Each provider's models, fetched at the same time, in the order of `offered`. A provider
// whose list cannot be fetched keeps the list `fetch_provider_models` falls back to (or its
// fallback when the fetch threw), which may be empty. Requires `io.state`, `io.transport`
// and `io.credentials`; `io` and `settings` must outlive the task.
Task<std::vector<channels::ProviderModelList>> fetch_model_lists(
    providers::ModelListIo& io, const providers::ProviderSettings& settings,
    std::vector<std::pair<std::string, std::string>> offered);

}  // namespace qv::channel_runs
