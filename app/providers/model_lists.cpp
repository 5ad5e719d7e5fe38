// Live model lists, the picker entries built from them, and their refresh policy.

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/credentials.h"
#include "app/providers/internal.h"
#include "app/providers/models.h"
#include "app/providers/state.h"
#include "app/providers/usage.h"
#include "app/core/mutex.h"
#include "app/http/url.h"

namespace qv::providers {

namespace {

// Ages in seconds: 5 minutes, 1 hour and 7 days. Below the fresh limit a cached list is used as it
// is; from there up to `kStale` it is still shown while a refresh is started; beyond that it is
// not used.
constexpr std::uint64_t kFreshLocal = 300, kFreshOther = 3600, kStale = 604800;
constexpr std::chrono::seconds kFailureBackoff{120};
// Applies to one request, so a list read in several pages may take longer in total.
constexpr std::chrono::milliseconds kListTimeout{8000};
constexpr std::string_view kListUserAgent = "Quonvelli/0.1.1";

bool ends_with(std::string_view s, std::string_view x) { return s.size() >= x.size() && s.substr(s.size() - x.size()) == x; }

// The `contains` test comes first because `at` throws on a missing path. The result points into
// `v` and is valid only as long as `v` is.
const Json* at_pointer(const Json& v, const char* ptr) {
  auto p = Json::json_pointer(ptr);
  return v.contains(p) ? &v.at(p) : nullptr;
}

// Null, negative, fractional and text values all give nullopt, so callers can pass the result of
// `at_pointer` straight in.
std::optional<std::uint64_t> non_negative(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Prices come as numbers or as text. Text must be a number to its last character: "0.000002" is
// read, while "0.1 USD" and "" give nullopt, which means unknown and not free.
std::optional<double> pricing_value(const Json& v, const char* field) {
  const Json* p = at_pointer(v, fmt::format("/pricing/{}", field).c_str());
  if (!p) return std::nullopt;
  if (p->is_number()) return p->get<double>();
  if (p->is_string()) {
    const auto& s = p->get_ref<const std::string&>();
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

// Wall-clock seconds go into the cache file and must make sense after a restart. The steady clock
// below measures the failure pause, so setting the system clock does not stretch or shorten it.
std::uint64_t io_now_secs(ModelListIo& io) { return io.time->unix_ms() / 1000; }
std::chrono::steady_clock::time_point io_now_mono(ModelListIo& io) {
  return io.time->steady();
}

// A transport failure, a status outside 200 to 299 and a body that is not JSON all end as nullopt.
// The caller adds the URL and the authentication headers; the rest is set here.
Task<std::optional<Json>> model_list_request(ModelListIo& io, OutboundRequest req) {
  req.method = "GET";
  req.headers.emplace_back("accept", "application/json");
  req.total_timeout = kListTimeout;
  req.body_cap = kModelCacheFileCap;
  req.user_agent = std::string(kListUserAgent);
  auto r = co_await io.transport->fetch(std::move(req));
  auto* resp = std::get_if<InboundResponse>(&r);
  if (!resp || resp->status < 200 || resp->status > 299) co_return std::nullopt;
  Json v = parse_json_or_discarded(resp->body);
  if (v.is_discarded()) co_return std::nullopt;
  co_return v;
}

// Judges by id and label only, which is why `live_models_to_entries` writes the free mark into the
// label.
bool entry_is_free(const ModelEntry& e) {
  std::string id = ascii_lower(e.id);
  return ends_with(id, ":free") || ends_with(id, "-free") || label_marks_free(e.label);
}

}  // namespace

// The first entry has an empty id and stands for the engine's own default. An id that is not
// listed gives an empty list.
std::vector<ModelEntry> cli_engine_models(std::string_view id) {
  auto e = [](std::string_view model, std::string_view label) {
    return ModelEntry{std::string(model), std::string(label), std::nullopt};
  };
  if (id == "claude-code") return {e("", "Claude Code default"), e("sonnet", "Sonnet"), e("opus", "Opus"), e("haiku", "Haiku")};
  if (id == "codex-cli") return {e("", "Codex default"), e("gpt-5-codex", "gpt-5-codex"), e("gpt-5", "gpt-5")};
  if (id == "opencode-cli") return {e("", "OpenCode default")};
  if (id == "gemini-cli")
    return {e("", "Gemini CLI default"), e("gemini-2.5-pro", "gemini-2.5-pro"), e("gemini-2.5-flash", "gemini-2.5-flash")};
  return {};
}

// "Foo (Free)" and "Foo Free" match, but "carefree" does not, since the ending needs its space.
bool label_marks_free(std::string_view label) {
  std::string l = to_lower(label);
  return l.find("(free)") != std::string::npos || (l.size() > 4 && ends_with(l, " free"));
}

// Turns one entry of a provider's reply into a model, or nullopt when it has no usable id or does
// not look like a text chat model. Fields the reply lacks stay unset instead of being guessed.
std::optional<LiveModel> parse_live_model(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* raw = nullptr;
  // The first key present decides, even if its value is unusable: an entry with a numeric "id" and
  // a good "name" is rejected.
  for (const char* k : {"id", "model", "name"})
    if (auto it = v.find(k); it != v.end()) {
      raw = &*it;
      break;
    }
  if (!raw || !raw->is_string()) return std::nullopt;
  const std::string& raw_id = raw->get_ref<const std::string&>();
  std::string_view cleaned = raw_id;
  if (cleaned.substr(0, 7) == "models/") cleaned.remove_prefix(7);
  std::string id = trim(cleaned);
  // Counted in characters and not bytes, after the "models/" prefix and outer white space are
  // gone. "models/abc" gives "abc" with length 3.
  std::size_t len = utf8_length(id);
  if (len < 1 || len > 200) return std::nullopt;

  // Rejects only when the list exists and lacks "text"; an entry without this list goes on to the
  // checks below.
  if (const Json* out = at_pointer(v, "/architecture/output_modalities"); out && out->is_array()) {
    if (std::find(out->begin(), out->end(), Json("text")) == out->end()) return std::nullopt;
  }
  if (auto t = v.find("type"); t != v.end() && t->is_string()) {
    std::string type = ascii_lower(t->get<std::string>());
    for (auto bad : {"tts", "image", "audio", "video", "rerank", "speech", "embedding", "embeddings", "moderation", "transcription"})
      if (type == bad) return std::nullopt;
  }
  // These are matched anywhere in the lowercased id, unlike the whole-word types above:
  // "text-embedding-3-small" is dropped because it contains "embed".
  std::string lid = ascii_lower(id);
  for (auto bad : {"embed", "tts", "whisper", "transcribe", "moderation", "rerank", "dall-e", "gpt-image", "imagen", "-image",
                   "stable-diffusion", "sdxl", "flux", "veo-", "sora", "text-to-image", "text-to-video", "text-to-speech",
                   "speech-to-text", "realtime", "audio-preview", "babbage"})
    if (lid.find(bad) != std::string::npos) return std::nullopt;

  LiveModel m;
  m.id = id;
  // A name that only repeats the id adds nothing and is passed over, so the next key gets its
  // chance. If none is left, the name stays empty and the id later serves as the label.
  for (const char* k : {"display_name", "displayName", "name"}) {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) continue;
    std::string name = trim(it->get_ref<const std::string&>());
    if (name.empty() || name == raw_id || name == id || name.rfind("models/", 0) == 0) continue;
    m.name = cut_chars(name, 120);
    break;
  }
  for (const char* k : {"context_length", "context_window", "max_input_tokens", "max_context_length", "input_token_limit",
                        "inputTokenLimit", "max_model_len", "max_sequence_length"}) {
    auto it = v.find(k);
    if (it == v.end()) continue;
    // A key with an unusable value, such as text, does not end the search; the next key is tried.
    if (auto n = non_negative(&*it)) {
      m.context = *n;
      break;
    }
  }
  if (!m.context) m.context = non_negative(at_pointer(v, "/top_provider/context_length"));
  // A length of zero is treated as not known.
  if (m.context && *m.context == 0) m.context.reset();

  auto prompt = pricing_value(v, "prompt"), completion = pricing_value(v, "completion");
  auto input = pricing_value(v, "input"), output = pricing_value(v, "output");
  // When both prompt and completion prices are present, they alone decide: 0 and 0 is free, 0 and
  // 0.5 is not, whatever input and output say. The second pair counts only if the first is
  // incomplete, and a missing price never makes a model free.
  m.free = ends_with(lid, ":free") || ends_with(lid, "-free") || label_marks_free(m.name) ||
           (prompt && completion ? (*prompt == 0 && *completion == 0) : (input && output && *input == 0 && *output == 0));

  // The first modality list found settles the answer, also when that answer is no. The boolean
  // flags are asked only when there is no such list, and `images` stays unset if neither exists.
  bool decided = false;
  for (const char* p : {"/architecture/input_modalities", "/modalities/input", "/input_modalities"}) {
    const Json* arr = at_pointer(v, p);
    if (!arr || !arr->is_array()) continue;
    bool image = false;
    for (const auto& e : *arr)
      if (e.is_string() && ascii_lower(e.get<std::string>()) == "image") image = true;
    m.images = image;
    decided = true;
    break;
  }
  if (!decided)
    for (const char* p : {"/capabilities/vision", "/capabilities/image_input", "/supports_vision", "/vision"}) {
      const Json* b = at_pointer(v, p);
      if (b && b->is_boolean()) {
        m.images = b->get<bool>();
        break;
      }
    }
  return m;
}

// Takes a bare array, or the value under "data" or, failing that, "models". Any other shape gives
// an empty list, which `fetch_live_models` counts as a failed read.
std::vector<LiveModel> parse_model_list(const Json& reply) {
  const Json* list = &reply;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end()) list = &*it;
    else if (auto m = reply.find("models"); m != reply.end()) list = &*m;
  }
  std::vector<LiveModel> out;
  if (!list->is_array()) return out;
  for (const auto& e : *list)
    if (auto m = parse_live_model(e)) out.push_back(std::move(*m));
  return out;
}

// A roster row is an array of id, label and thinking settings, of which only the id is required.
// Rows without a text id are skipped, and a missing label becomes the id.
std::vector<ModelEntry> roster_models(std::string_view provider) {
  std::vector<ModelEntry> out;
  const Json& roster = chat_model_roster();
  auto rows = roster.find(std::string(provider));
  if (rows == roster.end() || !rows->is_array()) return out;
  for (const auto& row : *rows) {
    if (!row.is_array() || row.empty() || !row[0].is_string()) continue;
    ModelEntry e;
    e.id = row[0].get<std::string>();
    e.label = row.size() >= 2 && row[1].is_string() ? row[1].get<std::string>() : e.id;
    if (row.size() >= 3)
      if (auto spec = parse_thinking_spec(&row[2]))
        e.thinking = ThinkingView{std::string(thinking_mode_name(spec->mode)), spec->efforts, spec->default_level};
    out.push_back(std::move(e));
  }
  return out;
}

// What the picker shows without a live list: the packaged roster, else the provider's default
// model alone, else nothing.
std::vector<ModelEntry> fallback_model_list(std::string_view provider) {
  auto roster = roster_models(provider);
  if (!roster.empty()) return roster;
  if (auto row = builtin_provider(provider); row && !row->default_model.empty())
    return {ModelEntry{std::string(row->default_model), std::string(row->default_model), std::nullopt}};
  return {};
}

// Joins live models with the packaged roster. For an id found in both, the roster entry wins,
// because it carries the curated label and the thinking settings that a live model lacks.
std::vector<ModelEntry> live_models_to_entries(std::string_view provider, const std::vector<LiveModel>& models) {
  std::map<std::string, ModelEntry> roster;
  for (auto& e : roster_models(provider)) roster[e.id] = e;
  std::vector<ModelEntry> out;
  std::set<std::string> produced;
  for (const auto& m : models) {
    // Of repeated ids the first one is kept.
    if (!produced.insert(m.id).second) continue;
    ModelEntry e;
    if (auto it = roster.find(m.id); it != roster.end()) {
      e = it->second;
    } else {
      e.id = m.id;
      std::string name = trim(m.name);
      e.label = name.empty() ? m.id : name;
    }
    // The test prevents a doubled mark: "Foo" becomes "Foo (FREE)", while "Foo (free)" stays as it
    // is.
    if (m.free && !label_marks_free(e.label)) e.label += " (FREE)";
    out.push_back(std::move(e));
  }
  // Labels are compared without regard to case, then ids. Ids are unique by now, so the order does
  // not depend on the order of the reply.
  std::stable_sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) {
    auto la = to_lower(a.label), lb = to_lower(b.label);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
  return out;
}

// Moves free entries to the front; the stable sort keeps the existing order inside both groups.
void sort_free_first(std::vector<ModelEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ModelEntry& a, const ModelEntry& b) { return entry_is_free(a) && !entry_is_free(b); });
}

// Each entry becomes a three-element array whose last element is null when the model has no
// thinking settings. Readers depend on these positions.
OrderedJson model_entries_json(const std::vector<ModelEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson thinking = nullptr;
    if (e.thinking) {
      thinking = OrderedJson::object();
      thinking["mode"] = e.thinking->mode;
      thinking["efforts"] = e.thinking->efforts;
      thinking["default"] = e.thinking->default_level ? OrderedJson(*e.thinking->default_level) : OrderedJson(nullptr);
    }
    out.push_back(OrderedJson::array({e.id, e.label, thinking}));
  }
  return out;
}

// Reads the whole list from the provider and records the outcome: success replaces the cache entry
// and ends the failure pause, failure starts the pause and leaves an older cache entry alone.
// Parameters are taken by value because the task may run on after its caller returned.
Task<std::optional<std::vector<LiveModel>>> fetch_live_models(ModelListIo& io, LiveReadParams p) {
  std::string base = trim_trailing_slashes(p.base_url);
  std::vector<LiveModel> list;
  bool failed = false;
  if (p.dialect == kDialectOpenAi) {
    OutboundRequest req;
    req.url = base + "/models";
    if (!p.key.empty()) req.headers.emplace_back("authorization", fmt::format("Bearer {}", p.key));
    auto reply = co_await model_list_request(io, std::move(req));
    if (!reply) failed = true;
    else list = parse_model_list(*reply);
  } else {
    std::optional<std::string> cursor;
    // Bounds the number of requests, however long the peer keeps reporting more pages.
    for (int page = 0; page < 20; ++page) {
      OutboundRequest req;
      req.url = base + "/v1/models?limit=1000";
      // The cursor is the peer's text: encoded, it cannot add parameters or change the path.
      if (cursor) req.url += "&after_id=" + http::percent_encode(*cursor);
      req.headers.emplace_back("x-api-key", p.key);
      req.headers.emplace_back("anthropic-version", "2023-06-01");
      auto reply = co_await model_list_request(io, std::move(req));
      if (!reply) {
        // One failed page fails the whole read, so the pages already collected are not saved as if
        // they were the full list.
        failed = true;
        break;
      }
      auto more = parse_model_list(*reply);
      list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      // Leaving here with too many models leads to the failure branch below, since the size is
      // checked again there.
      if (list.size() > kMaxModelsPerProvider) break;
      if (!reply->is_object()) break;
      auto has_more = reply->find("has_more");
      auto last = reply->find("last_id");
      // Goes on only with a true "has_more" and a text "last_id" that differs from the cursor just
      // used. A peer that repeats its cursor would otherwise be asked for the same page again.
      if (has_more == reply->end() || *has_more != true || last == reply->end() || !last->is_string() ||
          (cursor && *cursor == last->get<std::string>()))
        break;
      cursor = last->get<std::string>();
    }
  }
  // An empty list counts as a failure too, so it cannot replace a useful cached one.
  if (!failed && !list.empty() && list.size() <= kMaxModelsPerProvider) {
    io.state->list_reads.clear_failed(p.provider);
    // The file is written inside the callback, from the same map that was just changed. A failed
    // write is only logged, and the new list remains in memory.
    io.state->models.with([&](ModelCacheMap& map) {
      map[p.provider] = CacheEntry{p.fingerprint, io_now_secs(io), list};
      save_model_cache(map);
      return 0;
    });
    co_return list;
  }
  io.state->list_reads.mark_failed(p.provider, p.fingerprint, io_now_mono(io));
  co_return std::nullopt;
}

// Builds the picker entries for one provider and always gives a list, possibly an empty one,
// instead of an error. Presets, command-line engines and account providers are answered first,
// without the model cache. The others go through cache, failure pause and live read in that order.
Task<std::vector<ModelEntry>> fetch_provider_models(ModelListIo& io, const ProviderSettings& settings,
                                                    std::string id) {
  if (id == "moa") {
    std::vector<ModelEntry> presets;
    for (const auto& [name, preset] : settings.moa.presets) {
      std::size_t enabled = 0;
      for (const auto& slot : preset.reference_models) enabled += slot.enabled ? 1 : 0;
      // A preset with two enabled reference models reads "name · 2→1 · aggregator model"; disabled
      // slots are not counted.
      presets.push_back(ModelEntry{name, fmt::format("{} · {}→1 · {}", name, enabled, preset.aggregator.model), std::nullopt});
    }
    co_return presets;
  }
  if (is_cli_engine(id)) co_return cli_engine_models(id);
  if (is_account_provider(id)) {
    std::vector<ModelEntry> list;
    if (io.accounts != nullptr)
      if (auto live = co_await io.accounts->models(id)) list = std::move(*live);
    if (list.empty()) list = fallback_model_list(id);
    sort_free_first(list);
    co_return list;
  }
  std::string key = stored_provider_key(*io.credentials, fmt::format("provider-{}", id)).value_or("");

  std::string base;
  std::uint8_t dialect = kDialectOpenAi;
  bool keyless = false;
  bool usable = true;
  // The custom gateway needs only an http or https base URL. A missing key does not rule it out,
  // unlike a built-in provider that is not keyless.
  if (id == "custom") {
    base = trim(settings.custom_base_url);
    usable = base.rfind("https://", 0) == 0 || base.rfind("http://", 0) == 0;
    dialect = settings.custom_dialect == "anthropic" ? kDialectAnthropic : kDialectOpenAi;
    keyless = true;
  } else if (auto row = builtin_provider(id, settings)) {
    usable = !row->note && !row->base_url.empty() && (row->keyless || !key.empty());
    base = std::string(row->base_url);
    dialect = row->dialect;
    keyless = row->keyless;
  } else {
    usable = false;
  }
  // Nothing can be asked without a usable address or a required key, so neither the cache nor the
  // network is touched.
  if (!usable) {
    auto list = fallback_model_list(id);
    sort_free_first(list);
    co_return list;
  }

  std::string fp = io.state->models.fingerprint(*io.credentials, base, key);
  // Keyless built-in providers get the short limit. The custom gateway gets the hour although it
  // is marked keyless above.
  std::uint64_t fresh = keyless && id != "custom" ? kFreshLocal : kFreshOther;
  auto cached = io.state->models.with([&](ModelCacheMap& map) -> std::optional<CacheEntry> {
    auto it = map.find(id);
    // An entry made with another base URL or key is ignored, so changing either leads to a new
    // read.
    if (it == map.end() || it->second.fp != fp) return std::nullopt;
    return it->second;
  });
  LiveReadParams params{id, base, key, dialect, fp};
  if (cached) {
    std::uint64_t now = io_now_secs(io);
    // An entry dated in the future, as after the clock was set back, counts as age zero; the
    // unsigned subtraction would otherwise wrap to a huge age.
    std::uint64_t age = now > cached->at ? now - cached->at : 0;
    if (age < fresh) co_return live_models_to_entries(id, cached->models);
    if (age < kStale) {
      // False when a refresh for this provider is already running, so repeated calls do not pile
      // up requests.
      if (io.state->list_reads.start_refresh(id)) {
        // The lambda captures nothing and takes copies, because a spawned task can outlive this
        // call and its references. The provider name is saved before `p` is moved, as
        // `end_refresh` needs it afterwards.
        auto refresh = [](ModelListIo io_copy, LiveReadParams p) -> Task<void> {
          std::string provider = p.provider;
          (void)co_await fetch_live_models(io_copy, std::move(p));
          io_copy.state->list_reads.end_refresh(provider);
          co_return;
        };
        // Without a runtime the refresh runs here and the caller waits for it.
        if (io.runtime) io.runtime->spawn(refresh(io, params), "model list refresh");
        else co_await refresh(io, params);
      }
      // Still the list from before the refresh; a new one shows on a later call.
      co_return live_models_to_entries(id, cached->models);
    }
  }
  // Reached without a usable cached list. After a recent failure the fallback is shown at once,
  // sparing the caller another wait for a timeout.
  if (io.state->list_reads.backing_off(id, fp, io_now_mono(io), kFailureBackoff)) {
    auto list = fallback_model_list(id);
    sort_free_first(list);
    co_return list;
  }
  auto live = co_await fetch_live_models(io, params);
  auto list = live ? live_models_to_entries(id, *live) : fallback_model_list(id);
  sort_free_first(list);
  co_return list;
}

// A newer failure replaces the older one, which restarts the pause from `at`.
void ModelListReads::mark_failed(std::string_view provider, std::string fingerprint,
                                 std::chrono::steady_clock::time_point at) {
  qv::MutexLock lock(failed_mu_);
  failed_.insert_or_assign(std::string(provider), Failed{at, std::move(fingerprint)});
}

void ModelListReads::clear_failed(std::string_view provider) {
  qv::MutexLock lock(failed_mu_);
  if (auto it = failed_.find(provider); it != failed_.end()) failed_.erase(it);
}

// The fingerprint must match, so a corrected key or URL is tried immediately. The elapsed time is
// cut to whole seconds: with a backoff of 120, 119.9 seconds still waits and 120 does not.
bool ModelListReads::backing_off(std::string_view provider, std::string_view fingerprint,
                                 std::chrono::steady_clock::time_point now, std::chrono::seconds backoff) const {
  qv::MutexLock lock(failed_mu_);
  auto it = failed_.find(provider);
  return it != failed_.end() && it->second.fingerprint == fingerprint &&
         std::chrono::duration_cast<std::chrono::seconds>(now - it->second.at) < backoff;
}

// Test and insert happen under one lock, so only one of several simultaneous callers gets true.
// That caller must call `end_refresh`, or the provider stays marked as refreshing.
bool ModelListReads::start_refresh(std::string_view provider) {
  qv::MutexLock lock(refresh_mu_);
  return refreshing_.emplace(provider).second;
}

// Ending a refresh that is not marked does nothing.
void ModelListReads::end_refresh(std::string_view provider) {
  qv::MutexLock lock(refresh_mu_);
  if (auto it = refreshing_.find(provider); it != refreshing_.end()) refreshing_.erase(it);
}

// A snapshot only: the answer may be outdated once the lock is released. Use `start_refresh` to
// claim a refresh.
bool ModelListReads::refresh_running(std::string_view provider) const {
  qv::MutexLock lock(refresh_mu_);
  return refreshing_.find(provider) != refreshing_.end();
}

}  // namespace qv::providers
