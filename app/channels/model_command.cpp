/*
 * Turns the argument of /model into either a reply text or a switch for the caller to save.
 * match_model_query decides what the argument names, trying the narrow readings before the wide
 * ones: nothing, a provider, a number or exact model, a substring search, and last an id typed out
 * in full. model_command words that result, and model_switch_reply words the outcome of the save.
 * A ModelQuery points into the caller's list of choices, so that list must outlive it and stay
 * unchanged; a ModelSwitch holds its own copies.
 */
#include "app/channels/model_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "app/core/code_points.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

// Where the first Unicode white space of `text` starts, or npos: words part there as the
// command word does.
std::size_t first_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    if (is_unicode_space(c.value)) return at;
    // The step is at least one byte, so the loop still ends if a decode reports a size of 0.
    at += std::max<std::size_t>(c.size, 1);
  }
  return std::string_view::npos;
}

constexpr std::string_view kNoProvider =
    "No AI provider is set up yet. Add one in Quonvelli under Settings → AI providers.";

// Folds byte by byte. The cast to unsigned char is needed because tolower is undefined for
// negative char values, which UTF-8 bytes can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool same_word(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The first entry in list order wins, by id or by label, so a label equal to a later provider's id
// hides that provider. The result points into `choices`.
const ProviderModelList* provider_named(const std::vector<ProviderModelList>& choices, std::string_view word) {
  for (const auto& p : choices)
    if (same_word(p.id, word) || same_word(p.label, word)) return &p;
  return nullptr;
}

// Digits with an optional leading "+", of any length: a number past every list stays a
// number (saturated), never a search.
std::optional<std::size_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t n = 0;
  for (char c : text) {
    const auto digit = static_cast<std::size_t>(c - '0');
    // The test runs before the multiplication so that n * 10 + digit cannot wrap. Once n is kMax
    // the test holds for each further digit, so it stays there; "12" goes 0, 1, 12.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// `n` is the number a person types, counted from 1. The id is added in parentheses only when a
// different name is shown, as in "3. Some Name (vendor/some)". An empty `current` marks nothing.
std::string model_line(std::size_t n, const ModelChoice& m, std::string_view current) {
  std::string line = m.name != m.id && !m.name.empty() ? fmt::format("{}. {} ({})", n, m.name, m.id)
                                                       : fmt::format("{}. {}", n, m.id);
  if (!current.empty() && m.id == current) line += " ← current";
  return line;
}

std::string provider_models_text(const ProviderModelList& p, std::string_view current) {
  if (p.models.empty()) return fmt::format("{} has no model list here; change it in Quonvelli under Companions.", p.label);
  // A list of exactly 25 is still printed in full; from 26 on only the search hint is sent. The
  // hint uses the provider's id, which match_model_query accepts as the first word.
  if (p.models.size() > kModelLinesShown)
    return fmt::format("{} offers {} models. Send /model {} and a word to search, such as /model {} claude.", p.label,
                       p.models.size(), p.id, p.id);
  std::string out = fmt::format("{} models:", p.label);
  for (std::size_t i = 0; i < p.models.size(); ++i) out += "\n" + model_line(i + 1, p.models[i], current);
  return out;
}

// Empty for a provider the companion does not use, so the same model id offered elsewhere is not
// marked as current. The view points into `c`.
std::string_view current_of(const companions::Companion& c, const ProviderModelList& p) {
  return p.id == c.provider ? std::string_view(c.model) : std::string_view();
}

ModelCommandOutcome switch_to(const ProviderModelList& p, std::string model_id) {
  return ModelCommandOutcome{{}, ModelSwitch{p.id, p.label, std::move(model_id)}};
}

}  // namespace

bool switch_changes_nothing(const companions::Companion& companion, const ModelSwitch& change) {
  return companion.provider == change.provider_id && companion.model == change.model_id;
}

// `before` must be the companion as it was ahead of the save; with the updated one the reply would
// be "already uses". That check also comes ahead of `save_failure`, since a switch that changes
// nothing has nothing to save.
std::string model_switch_reply(const companions::Companion& before, const ModelSwitch& change,
                               const std::optional<std::string>& save_failure) {
  if (switch_changes_nothing(before, change))
    return fmt::format("{} already uses {} on {}.", before.name, change.model_id, change.provider_label);
  if (save_failure) return fmt::format("Could not change the model: {}", *save_failure);
  if (before.provider == change.provider_id)
    return fmt::format("{} now uses {} on {}. It applies from the next message.", before.name, change.model_id,
                       change.provider_label);
  return fmt::format("{} now uses {} on {}. It applies from the next message, in {}'s own conversation.", before.name,
                     change.model_id, change.provider_label, change.provider_label);
}

ModelQuery match_model_query(const companions::Companion& companion, const std::vector<ProviderModelList>& choices,
                             std::string_view raw_argument) {
  using Kind = ModelQuery::Kind;
  ModelQuery out;
  const std::string argument = trim(raw_argument);
  out.query = argument;
  if (argument.empty()) {
    out.kind = Kind::list;
    return out;
  }
  // The kind is still `none` here. Past this line `choices` has at least one entry, which the
  // scope below depends on.
  if (choices.empty()) return out;
  // Returns a copy of `out` as it stands, so anything that should not reach the caller has to be
  // cleared before the call.
  auto model = [&out](const ProviderModelList& p, std::string id) {
    out.kind = Kind::model;
    out.provider = &p;
    out.model_id = std::move(id);
    return out;
  };
  // The whole argument is tried as a provider before it is split, so a label with a space in it is
  // found, and a provider named like a number wins over that number.
  if (const ProviderModelList* p = provider_named(choices, argument)) {
    out.kind = Kind::provider;
    out.provider = p;
    return out;
  }
  const ProviderModelList* own = nullptr;
  for (const auto& p : choices)
    if (p.id == companion.provider) own = &p;

  // The scope: one named provider, or all with the companion's first.
  std::vector<const ProviderModelList*> scope;
  std::string query = argument;
  bool scoped = false;
  // Only the first word can name the scope. In "acme opus" the query becomes "opus" if "acme" is a
  // provider; otherwise all of "acme opus" is the query for every provider.
  if (auto space = first_space(argument); space != std::string::npos) {
    const std::string rest = trim(std::string_view(argument).substr(space));
    if (const ProviderModelList* p = provider_named(choices, argument.substr(0, space)); p && !rest.empty()) {
      scope.push_back(p);
      query = rest;
      scoped = true;
    }
  }
  if (!scoped) {
    // The companion's provider goes first so that bare numbers count in its list and its models
    // win when an exact name occurs at several providers.
    if (own) scope.push_back(own);
    for (const auto& p : choices)
      if (&p != own) scope.push_back(&p);
  }
  out.query = query;
  const ProviderModelList& first = *scope.front();
  const auto number = whole_number(query);

  // Direct match.
  if (scoped || first.id == companion.provider) {
    if (number) {
      // Numbers count from 1, so "3" takes models[2]. 0 and numbers past the end fall through to
      // `bad_number`.
      if (*number >= 1 && *number <= first.models.size()) return model(first, first.models[*number - 1].id);
    } else {
      // An exact id or name is settled ahead of the search, so "model-4" switches at once even
      // when "model-4-mini" contains it too.
      for (const auto& m : first.models)
        if (same_word(m.id, query) || same_word(m.name, query)) return model(first, m.id);
      for (const auto* p : scope)
        for (const auto& m : p->models)
          if (same_word(m.id, query) || same_word(m.name, query)) return model(*p, m.id);
    }
  }
  if (number) {
    out.kind = Kind::bad_number;
    return out;
  }

  // The query is looked for as one piece, spaces included, in the id or the name. Positions are
  // kept rather than models because replies and buttons number models by their place in the
  // provider's list.
  const std::string needle = lower(query);
  for (const auto* p : scope)
    for (std::size_t i = 0; i < p->models.size(); ++i)
      if (lower(p->models[i].id).find(needle) != std::string::npos ||
          lower(p->models[i].name).find(needle) != std::string::npos)
        out.matches.push_back({p, i});
  if (out.matches.size() == 1) {
    // A copy, because clearing the vector would leave a reference to its front dangling.
    const ModelMatch only = out.matches.front();
    out.matches.clear();
    return model(*only.provider, only.provider->models[only.position].id);
  }
  if (out.matches.size() > 1) {
    out.kind = Kind::several;
    return out;
  }
  const bool one_word = first_space(query) == std::string::npos;
  // An id missing from the list can still be chosen: a single word with "/" or ":", such as
  // "vendor/new-model", is taken as typed, case kept, for the named provider or the companion's
  // own. Listed ids that contain it were already handled by the search.
  if (one_word && query.find_first_of("/:") != std::string::npos && (scoped || first.id == companion.provider))
    return model(first, query);
  return out;
}

ModelCommandOutcome model_command(const companions::Companion& companion, std::string_view provider_name,
                                  const std::vector<ProviderModelList>& choices, std::string_view raw_argument) {
  using Kind = ModelQuery::Kind;
  if (choices.empty()) return {std::string(kNoProvider), std::nullopt};
  const ModelQuery q = match_model_query(companion, choices, raw_argument);
  switch (q.kind) {
    case Kind::list: {
      // Stays null when the companion's provider is not among the choices; the reply then names
      // the current model but lists none.
      const ProviderModelList* own = nullptr;
      for (const auto& p : choices)
        if (p.id == companion.provider) own = &p;
      std::string providers;
      for (const auto& p : choices)
        providers += (providers.empty() ? "" : ", ") + fmt::format("{} ({})", p.label, p.id);
      std::string out = fmt::format("{} uses {} on {}.\n\nYour providers: {}.", companion.name,
                                    companion.model.empty() ? "the provider's default model" : companion.model,
                                    provider_name, providers);
      if (own) out += "\n\n" + provider_models_text(*own, companion.model);
      out += "\n\nSend /model and a number or a model id to switch, or /model and a provider to see its models.";
      return {out, std::nullopt};
    }
    case Kind::provider:
      return {provider_models_text(*q.provider, current_of(companion, *q.provider)) +
                  fmt::format("\n\nSend /model {} and a number or a model id to switch.", q.provider->id),
              std::nullopt};
    case Kind::model:
      return switch_to(*q.provider, q.model_id);
    case Kind::bad_number:
      return {"No model has that number. Send /model for the list.", std::nullopt};
    case Kind::several: {
      std::string out = fmt::format("{} models match \"{}\":", q.matches.size(), q.query);
      for (std::size_t i = 0; i < q.matches.size() && i < kModelLinesShown; ++i) {
        const auto& m = q.matches[i];
        // The number shown is the model's place in its provider's full list, not the row of this
        // reply, because "/model provider number" looks it up there.
        out += fmt::format("\n{} · {}", m.provider->id,
                           model_line(m.position + 1, m.provider->models[m.position], current_of(companion, *m.provider)));
      }
      // With 30 matches, 25 lines are printed and this adds "and 5 more".
      if (q.matches.size() > kModelLinesShown)
        out += fmt::format("\n…and {} more: search with more words.", q.matches.size() - kModelLinesShown);
      out += fmt::format("\n\nSend /model, the provider and a number to switch, such as /model {} {}.",
                         q.matches[0].provider->id, q.matches[0].position + 1);
      return {out, std::nullopt};
    }
    // Leaves the switch for the shared "no model matches" reply below.
    case Kind::none:
      break;
  }
  return {fmt::format("No model on your providers matches \"{}\". Send /model and another word to search.", q.query),
          std::nullopt};
}

}  // namespace qv::channels
