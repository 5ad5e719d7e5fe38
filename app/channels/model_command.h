#pragma once
// The text face of /model: the chat's companion's current model, its providers and their
// models, and a switch by number, model id, name or a word search. Pure: the caller loads
// the choices and saves the switch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/companions.h"

namespace qv::channels {

inline constexpr std::size_t kModelLinesShown = 25;

struct ModelChoice {
  std::string id;
  std::string name;
};

// One provider offered to /model, its models in list order.
struct ProviderModelList {
  std::string id;
  std::string label;
  std::vector<ModelChoice> models;
};

struct ModelSwitch {
  std::string provider_id;
  std::string provider_label;
  std::string model_id;
};

// What /model answers: a text, or a switch for the caller to make (`set_model_reply`).
struct ModelCommandOutcome {
  std::string reply;
  std::optional<ModelSwitch> change;
};

// What an argument of /model names, within a non-empty list of choices.
struct ModelMatch {
  const ProviderModelList* provider = nullptr;
  std::size_t position = 0;
};
struct ModelQuery {
  enum class Kind {
    list,         // no argument
    provider,     // a provider's name or id: `provider`
    model,        // one model: `provider` and `model_id`
    bad_number,   // a number past the first provider's list
    several,      // `matches` (more than one), for the words of `query`
    none,         // nothing matches `query`
  };
  Kind kind = Kind::none;
  const ProviderModelList* provider = nullptr;
  std::string model_id;
  std::string query;
  std::vector<ModelMatch> matches;
};
ModelQuery match_model_query(const companions::Companion& companion, const std::vector<ProviderModelList>& choices,
                             std::string_view argument);

// `provider_name` is the display name of the companion's engine.
ModelCommandOutcome model_command(const companions::Companion& companion, std::string_view provider_name,
                                  const std::vector<ProviderModelList>& choices, std::string_view argument);

// The reply to a switch: "already uses" when it changes nothing (then nothing is saved),
// else the save's failure (`save_failure`) or the sentence of the new model.
std::string model_switch_reply(const companions::Companion& before, const ModelSwitch& change,
                               const std::optional<std::string>& save_failure);
// True when the switch names the model and provider the companion already uses.
bool switch_changes_nothing(const companions::Companion& companion, const ModelSwitch& change);

}  // namespace qv::channels
