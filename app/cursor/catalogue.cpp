#include "app/cursor/catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "app/async/all_of.h"
#include "app/core/mutex.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/cursor/protobuf.h"

namespace qv::cursor {

namespace {

constexpr std::array<std::string_view, 6> kEfforts = {"minimal", "low", "medium", "high", "xhigh", "max"};
constexpr std::array<std::string_view, 4> kEffortKeys = {"reasoning", "reasoning_effort", "thinking_effort", "effort"};

bool is_effort_key(std::string_view key) {
  return std::find(kEffortKeys.begin(), kEffortKeys.end(), key) != kEffortKeys.end();
}

std::string text_field(std::string_view message, std::uint32_t number) { return trim(pb_string_field(message, number)); }

std::vector<std::string> text_fields(std::string_view message, std::uint32_t number) {
  std::vector<std::string> out;
  for (auto bytes : pb_bytes_fields(message, number)) out.push_back(trim(lossy_utf8(bytes)));
  return out;
}

// The last varint of that number, or none when the message has none.
std::optional<std::uint64_t> varint_if_present(std::string_view message, std::uint32_t number) {
  std::optional<std::uint64_t> found;
  for (const auto& f : pb_parse_fields(message))
    if (f.number == number && f.kind == ProtoKind::varint) found = f.value;
  return found;
}

bool is_hidden(std::string_view model) {
  if (auto shown = varint_if_present(model, 5); shown && *shown == 0) return true;
  for (std::uint32_t n : {4u, 35u, 46u})
    if (pb_varint_field(model, n) != 0) return true;
  return false;
}

std::string replace_chars(std::string text, std::string_view from, char to) {
  for (char& c : text)
    if (from.find(c) != std::string_view::npos) c = to;
  return text;
}

std::string with_capital(std::string word) {
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

using Params = std::vector<std::pair<std::string, std::string>>;

std::string joined_params(const Params& params) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) parts.push_back(fmt::format("{}={}", k, v));
  return fmt::format("{}", fmt::join(parts, ","));
}

// The display built from the model's display and the words its params and max flag add.
std::string words_display(const std::string& model_display, const Params& params, bool max) {
  std::vector<std::string> words = {model_display};
  for (const auto& [key, value] : params) {
    const std::string lowered = to_lower(value);
    if (lowered.empty() || lowered == "none" || lowered == "off" || lowered == "false") continue;
    std::string word = lowered == "on" || lowered == "true" ? replace_chars(key, "_", ' ') : replace_chars(value, "_-", ' ');
    word = with_capital(std::move(word));
    if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
  }
  if (max && std::none_of(words.begin(), words.end(), [](const std::string& w) { return ascii_iequals(w, "max"); }))
    words.push_back("Max");
  return fmt::format("{}", fmt::join(words, " · "));
}

std::optional<std::string> effort_of(const Params& params) {
  for (const auto& [key, value] : params) {
    if (!is_effort_key(key)) continue;
    std::string v;
    for (char c : to_lower(value))
      if (c != '_' && c != '-' && c != ' ') v += c;
    if (v == "minimal") return "minimal";
    if (v == "low") return "low";
    if (v == "med" || v == "medium") return "medium";
    if (v == "high") return "high";
    if (v == "xhigh" || v == "veryhigh" || v == "extrahigh") return "xhigh";
    if (v == "max" || v == "maximum") return "max";
    return std::nullopt;
  }
  return std::nullopt;
}

std::string group_key_of(const std::string& model, const Params& params) {
  std::vector<std::string> rest;
  for (const auto& [k, v] : params)
    if (!is_effort_key(k)) rest.push_back(fmt::format("{}={}", k, v));
  std::sort(rest.begin(), rest.end());
  return fmt::format("{}|{}", model, fmt::join(rest, ","));
}

struct Usable {
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::string> display;
  std::vector<std::string> order;  // ids in answer order, repeats included
};

std::optional<Usable> read_usable(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  Usable u;
  for (auto model : pb_bytes_fields(*answer, 1)) {
    std::string id = text_field(model, 1);
    if (id.empty()) continue;
    std::string display = text_field(model, 4);
    if (display.empty()) display = text_field(model, 3);
    if (display.empty()) display = id;
    u.ids.insert(id);
    u.display[id] = std::move(display);
    u.order.push_back(std::move(id));
  }
  return u;
}

struct Reading {
  const std::optional<Usable>& usable;
  std::vector<CursorModelEntry> entries;
  std::unordered_set<std::string> entry_ids;
  std::unordered_set<std::string> names;

  bool usable_has(const std::string& id) const { return usable->ids.count(id) != 0; }
  const std::string* usable_display(const std::string& id) const {
    if (!usable) return nullptr;
    auto it = usable->display.find(id);
    return it == usable->display.end() ? nullptr : &it->second;
  }

  void read_model(std::string_view model) {
    const std::string name = text_field(model, 1);
    if (name.empty()) return;
    std::vector<std::string> aliases = text_fields(model, 36);
    for (auto& alias : text_fields(model, 37)) aliases.push_back(std::move(alias));
    names.insert(name);
    for (const auto& alias : aliases) names.insert(alias);
    if (is_hidden(model)) return;
    std::string display = text_field(model, 17);
    if (display.empty()) display = name;
    const auto variants = pb_bytes_fields(model, 30);
    if (variants.empty()) {
      const bool offered = !usable || usable_has(name) ||
                           std::any_of(aliases.begin(), aliases.end(), [&](const std::string& a) { return usable_has(a); });
      if (!offered) return;
      CursorModelEntry e = bare_cursor_model_entry(name);
      e.display_name = display;
      entry_ids.insert(name);
      entries.push_back(std::move(e));
      return;
    }
    std::unordered_set<std::string> seen;
    for (std::size_t number = 1; number <= variants.size(); ++number)
      read_variant(name, display, variants[number - 1], number, seen);
  }

  void read_variant(const std::string& name, const std::string& model_display, std::string_view variant,
                    std::size_t number, std::unordered_set<std::string>& seen) {
    Params params;
    for (auto param : pb_bytes_fields(variant, 1)) {
      std::string key = text_field(param, 1);
      if (key.empty()) continue;
      params.emplace_back(std::move(key), text_field(param, 2));
    }
    const std::string params_text = joined_params(params);
    const std::string first_id = text_field(variant, 11);
    std::string id = !first_id.empty() ? first_id : text_field(variant, 9);
    if (id.empty())
      id = !params_text.empty() ? fmt::format("{}@{}", name, params_text) : fmt::format("{}@variant-{}", name, number);
    const bool max = pb_varint_field(variant, 3) != 0;
    if (usable && !usable_has(first_id) && !usable_has(id) && !usable_has(name)) return;
    if (!seen.insert(params_text + std::string(1, '\0') + (max ? "true" : "false")).second) return;

    std::optional<std::string> label;
    for (std::uint32_t n : {8u, 2u}) {
      std::string candidate = text_field(variant, n);
      if (!candidate.empty() && !ascii_iequals(candidate, model_display)) {
        label = std::move(candidate);
        break;
      }
    }
    std::string display;
    if (label) {
      display = to_lower(*label).find(to_lower(model_display)) != std::string::npos
                    ? *label
                    : fmt::format("{} {}", model_display, *label);
    } else if (const std::string* shown = usable_display(id); shown && !ascii_iequals(*shown, model_display)) {
      display = *shown;
    } else {
      display = words_display(model_display, params, max);
    }
    if (entry_ids.count(id)) return;

    CursorModelEntry e;
    e.id = id;
    e.base_model = name;
    e.params = params;
    e.display_name = std::move(display);
    e.effort = effort_of(params);
    if (e.effort) e.group_key = group_key_of(name, params);
    e.max = max;
    entry_ids.insert(id);
    entries.push_back(std::move(e));
  }

  void add_usable_only() {
    if (!usable) return;
    for (const auto& id : usable->order) {
      if (entry_ids.count(id) || names.count(id)) continue;
      CursorModelEntry e = bare_cursor_model_entry(id);
      e.display_name = usable->display.at(id);
      entry_ids.insert(id);
      entries.push_back(std::move(e));
    }
  }
};

std::map<std::string, CursorEffortGroup> group_entries(std::vector<CursorModelEntry>& entries) {
  std::map<std::string, CursorEffortGroup> groups;
  for (auto& e : entries) {
    if (!e.effort) continue;
    auto& members = groups[e.group_key].members;
    const bool taken = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == *e.effort; });
    if (taken)
      e.group_key.clear();
    else
      members.emplace_back(*e.effort, e.id);
  }
  std::erase_if(groups, [](const auto& g) { return g.second.members.size() < 2; });
  for (auto& [key, group] : groups)
    std::stable_sort(group.members.begin(), group.members.end(),
                     [](const auto& a, const auto& b) { return effort_rank(a.first) < effort_rank(b.first); });
  for (auto& e : entries)
    if (!e.group_key.empty() && !groups.count(e.group_key)) e.group_key.clear();
  return groups;
}

std::vector<CursorPickerRow> picker_rows(const std::vector<CursorModelEntry>& entries,
                                         const std::map<std::string, CursorEffortGroup>& groups) {
  std::unordered_map<std::string, const CursorModelEntry*> by_id;
  for (const auto& e : entries) by_id.emplace(e.id, &e);
  std::unordered_set<std::string> done;
  std::vector<CursorPickerRow> rows;
  for (const auto& e : entries) {
    if (e.group_key.empty()) {
      rows.push_back({e.id, e.display_name, std::nullopt});
      continue;
    }
    if (!done.insert(e.group_key).second) continue;
    const auto& members = groups.at(e.group_key).members;
    const CursorModelEntry* rep = nullptr;
    for (const auto& [effort, id] : members) {
      const CursorModelEntry* m = by_id.at(id);
      if (strip_effort_words(m->display_name) == trim(m->display_name)) {
        rep = m;
        break;
      }
    }
    if (!rep)
      for (const auto& [effort, id] : members)
        if (effort == "medium") {
          rep = by_id.at(id);
          break;
        }
    if (!rep) rep = by_id.at(members.front().second);
    CursorEffortChoice choice;
    for (const auto& [effort, id] : members) choice.efforts.push_back(effort);
    choice.default_effort = *rep->effort;
    std::string name = strip_effort_words(rep->display_name);
    if (name.empty()) name = rep->display_name;
    rows.push_back({rep->id, std::move(name), std::move(choice)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const CursorPickerRow& a, const CursorPickerRow& b) {
    const std::string la = to_lower(a.name), lb = to_lower(b.name);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
  return rows;
}

// The process-wide caches.
struct EntryCache {
  qv::Mutex mu;
  std::map<std::string, CursorModelEntry> map GUARDED_BY(mu);
};
struct GroupCache {
  qv::Mutex mu;
  std::map<std::string, CursorEffortGroup> map GUARDED_BY(mu);
};
EntryCache& entry_cache() {
  static EntryCache cache;
  return cache;
}
GroupCache& group_cache() {
  static GroupCache cache;
  return cache;
}

std::optional<CursorModelEntry> cached_entry(const std::string& id, bool& any) {
  auto& cache = entry_cache();
  qv::MutexLock lock(cache.mu);
  any = !cache.map.empty();
  auto it = cache.map.find(id);
  if (it == cache.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

int effort_rank(std::string_view name) {
  for (std::size_t i = 0; i < kEfforts.size(); ++i)
    if (kEfforts[i] == name) return static_cast<int>(i);
  return 0;
}

std::string strip_effort_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  auto core = [](const std::string& word) {
    std::size_t b = 0, e = word.size();
    while (b < e && !std::isalnum(static_cast<unsigned char>(word[b]))) ++b;
    while (e > b && !std::isalnum(static_cast<unsigned char>(word[e - 1]))) --e;
    return ascii_lower(std::string_view(word).substr(b, e - b));
  };
  std::vector<std::string> kept;
  for (std::size_t n = 0; n < words.size(); ++n) {
    const std::string c = core(words[n]);
    if (c == "low" || c == "max" || c == "minimal" || c == "medium" || c == "high" || c == "xhigh") continue;
    if ((c == "very" || c == "extra") && n + 1 < words.size() && ascii_lower(words[n + 1]) == "high") {
      ++n;
      continue;
    }
    kept.push_back(words[n]);
  }
  return trim(fmt::format("{}", fmt::join(kept, " ")));
}

CursorCatalogue build_cursor_catalogue(const std::optional<std::string>& usable_answer,
                                       const std::optional<std::string>& available_answer) {
  const std::optional<Usable> usable = read_usable(usable_answer);
  Reading reading{usable, {}, {}, {}};
  if (available_answer)
    for (auto model : pb_bytes_fields(*available_answer, 2)) reading.read_model(model);
  reading.add_usable_only();
  CursorCatalogue out;
  out.entries = std::move(reading.entries);
  if (out.entries.empty()) return out;
  out.groups = group_entries(out.entries);
  out.rows = picker_rows(out.entries, out.groups);
  return out;
}

Task<Result<std::string>> cursor_catalog_call(const CursorService& service, std::string access_token,
                                              std::string_view path, std::string body) {
  co_return co_await cursor_unary_call(service, path, std::move(access_token), std::move(body), "Cursor answered {}.");
}

Task<std::vector<CursorPickerRow>> cursor_model_catalog(const CursorService& service, std::string access_token) {
  std::vector<Task<Result<std::string>>> calls;
  calls.push_back(cursor_catalog_call(service, access_token, kGetUsableModelsPath, std::string()));
  calls.push_back(cursor_catalog_call(service, access_token, kAvailableModelsPath, std::string(kAvailableModelsBody)));
  auto answers = co_await all_of(std::move(calls));
  auto answer_of = [&](std::size_t n) -> std::optional<std::string> {
    if (n >= answers.size() || !answers[n] || !answers[n]->ok()) return std::nullopt;
    return std::move(*answers[n]).value();
  };
  CursorCatalogue catalogue = build_cursor_catalogue(answer_of(0), answer_of(1));
  if (catalogue.entries.empty()) co_return std::vector<CursorPickerRow>{};
  {
    auto& cache = entry_cache();
    qv::MutexLock lock(cache.mu);
    cache.map.clear();
    for (const auto& e : catalogue.entries) cache.map[e.id] = e;
  }
  {
    auto& cache = group_cache();
    qv::MutexLock lock(cache.mu);
    cache.map = std::move(catalogue.groups);
  }
  co_return std::move(catalogue.rows);
}

Task<CursorModelEntry> cursor_models_cached(const CursorService& service, std::string access_token, std::string id) {
  bool any = false;
  if (auto found = cached_entry(id, any)) co_return std::move(*found);
  if (!any) {
    auto rows = co_await cursor_model_catalog(service, std::move(access_token));
    (void)rows;
    if (auto found = cached_entry(id, any)) co_return std::move(*found);
  }
  co_return bare_cursor_model_entry(id);
}

std::optional<std::string> cursor_model_for_effort(std::string_view id, std::string_view effort) {
  std::string key;
  {
    auto& cache = entry_cache();
    qv::MutexLock lock(cache.mu);
    auto it = cache.map.find(std::string(id));
    if (it == cache.map.end() || it->second.group_key.empty()) return std::nullopt;
    key = it->second.group_key;
  }
  if (std::find(kEfforts.begin(), kEfforts.end(), effort) == kEfforts.end()) return std::nullopt;
  const int requested = effort_rank(effort);
  std::vector<std::pair<std::string, std::string>> members;
  {
    auto& cache = group_cache();
    qv::MutexLock lock(cache.mu);
    auto it = cache.map.find(key);
    if (it == cache.map.end()) return std::nullopt;
    members = it->second.members;
  }
  if (members.empty()) return std::nullopt;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (effort_rank(it->first) <= requested) return it->second;
  return members.front().second;
}

}  // namespace qv::cursor
