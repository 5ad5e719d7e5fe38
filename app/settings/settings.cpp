// Reading, writing and the live copy of the settings record.

#include "app/settings/settings.h"

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/platform/files.h"
#include "app/settings/read_cache.h"
#include "app/settings/theme.h"
#include "app/settings/record_fields.h"
#include "app/settings/settings_value.h"
#include "app/ipc/events.h"

namespace qv::settings {

const std::array<SupportedLanguage, 20> SUPPORTED_LANGUAGES = {{
    {"pt-BR", "Portuguese (Brazil)"},
    {"pt-PT", "Portuguese (Portugal)"},
    {"en-US", "English (United States)"},
    {"en-GB", "English (United Kingdom)"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"de", "German"},
    {"it", "Italian"},
    {"zh-CN", "Chinese (Simplified)"},
    {"zh-TW", "Chinese (Traditional)"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"ar", "Arabic"},
    {"hi", "Hindi"},
    {"bn", "Bengali"},
    {"ru", "Russian"},
    {"ur", "Urdu"},
    {"id", "Indonesian"},
    {"tr", "Turkish"},
    {"vi", "Vietnamese"},
}};

// Must itself be in `SUPPORTED_LANGUAGES`, because `repair` puts it in place of an unsupported
// code without checking again.
std::string_view default_app_language() { return "pt-BR"; }

// The match is exact, including case: "pt-br" is not found, so `repair` would turn it into
// "pt-BR".
bool is_supported_language(std::string_view code) {
  for (const auto& lang : SUPPORTED_LANGUAGES)
    if (lang.code == code) return true;
  return false;
}

// An unknown code gets the name that belongs to `default_app_language`; change the two together.
std::string_view language_name(std::string_view code) {
  for (const auto& lang : SUPPORTED_LANGUAGES)
    if (lang.code == code) return lang.name;
  return "Portuguese (Brazil)";
}

namespace {

std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

Result<Settings> read_settings(const detail::JValue& v) {
  Settings s;
  auto r = detail::read_record(v, s);
  if (!r) return std::move(r).error();
  return s;
}

// An unreadable file is the user's only copy of their settings: keep it before the next
// save replaces it. Only the newest one is kept.
void keep_unreadable_copy(const std::string& text) {
  auto bad = settings_path();
  bad += ".bad";
  // A broken file is read again on later loads; when the copy already holds the same text, no new
  // write is made.
  if (auto old = read_file(bad); old && *old == text) return;
  if (auto kept = write_file_atomic(bad, text, kSettingsFileMode); !kept)
    log_line("ui  the unreadable settings could not be kept in {}: {}", bad.string(), kept.error().message);
}

// Changes only the record in memory; the file keeps its old values until something saves.
void repair(Settings& s, std::optional<std::span<const DecisionModelRef>> catalog) {
  s.theme = normalize_theme(s.theme);
  if (!is_supported_language(s.app_language)) s.app_language = std::string(default_app_language());
  s.moa = normalize_moa_presets(std::move(s.moa));
  // No catalog and an empty catalog differ: without one the routes stay as they are, while an
  // empty one removes them all.
  if (catalog) normalize_decision_routes(s.decision_models, *catalog);
  s.review_rules = normalize_review_rules(s.review_rules);
}

// `J` is the target JSON type, so one walk serves both `Json` and `OrderedJson`.
template <class J>
J to_json(const detail::JValue& v) {
  using K = detail::JValue::Kind;
  switch (v.kind) {
    case K::null: return nullptr;
    case K::boolean: return v.b;
    case K::integer: return v.i;
    case K::unsigned_integer: return v.u;
    // JSON has no NaN or infinity, so these become null.
    case K::floating: return std::isfinite(v.f) ? J(v.f) : J(nullptr);
    case K::string: return v.s;
    case K::array: {
      J out = J::array();
      for (const auto& item : v.items) out.push_back(to_json<J>(item));
      return out;
    }
    case K::object: {
      J out = J::object();
      // Assigning by key means that the later of two repeated keys wins.
      for (const auto& [key, member] : v.members) out[key] = to_json<J>(member);
      return out;
    }
  }
  return nullptr;
}

// `text`, when given, receives what was written.
Result<void> write_settings_locked(const Settings& s, std::string* text = nullptr) {
  std::error_code ec;
  // A directory that already exists is no error here.
  std::filesystem::create_directories(app_data_dir(), ec);
  if (ec) return fail(os_error(ec));
  // Works on a copy, so the caller's record keeps its rules as given. Only the review rules are
  // cleaned before a save; the other repairs happen on load.
  Settings copy = clone_settings(s);
  copy.review_rules = normalize_review_rules(copy.review_rules);
  std::string written = settings_to_pretty_json(copy);
  auto r = write_file_atomic(settings_path(), written, kSettingsFileMode);
  if (r && text != nullptr) *text = std::move(written);
  return r;
}

}  // namespace

std::filesystem::path settings_path() { return app_data_dir() / "settings.json"; }

Settings default_settings() { return Settings{}; }

Settings clone_settings(const Settings& s) { return s; }

// Applies no repair, so out-of-range values come back as read.
Result<Settings> settings_from_json(std::string_view text) {
  auto tree = detail::parse_jvalue(text);
  if (!tree) return std::move(tree).error();
  return read_settings(*tree);
}

Result<Settings> settings_from_value(const Json& value) { return read_settings(detail::jvalue_from_json(value)); }

Result<MoaSettings> moa_settings_from_value(const Json& value) {
  MoaSettings moa;
  if (auto r = detail::read_record(detail::jvalue_from_json(value), moa); !r) return std::move(r).error();
  return moa;
}

namespace {
// The argument's value in the request's text, its repeated keys kept; none when the text
// gives no such argument.
Result<std::optional<detail::JValue>> request_argument(std::string_view request, std::string_view argument) {
  auto tree = detail::parse_jvalue(request);
  if (!tree) return std::move(tree).error();
  // Later matches overwrite earlier ones: with two `args` objects that both give the argument, the
  // second counts, but if the second lacks it the first stays. A request that is not an object
  // yields none, not an error.
  std::optional<detail::JValue> found;
  if (tree->is_object())
    for (auto& [key, args] : tree->members)
      if (key == "args" && args.is_object())
        for (auto& [name, value] : args.members)
          if (name == argument) found = std::move(value);
  return found;
}
}  // namespace

// The raw text is preferred because it still shows repeated keys. `value` serves only when the
// text is empty or lacks the argument; text that cannot be parsed is an error, not a reason to
// fall back.
Result<Settings> settings_from_request(std::string_view request, std::string_view argument, const Json& value) {
  if (request.empty()) return settings_from_value(value);
  ASSIGN_OR_RETURN(auto found, request_argument(request, argument));
  if (!found) return settings_from_value(value);
  return read_settings(*found);
}

Result<MoaSettings> moa_settings_from_request(std::string_view request, std::string_view argument,
                                              const Json& value) {
  if (request.empty()) return moa_settings_from_value(value);
  ASSIGN_OR_RETURN(auto found, request_argument(request, argument));
  if (!found) return moa_settings_from_value(value);
  MoaSettings moa;
  if (auto r = detail::read_record(*found, moa); !r) return std::move(r).error();
  return moa;
}

OrderedJson moa_settings_to_ordered_value(const MoaSettings& moa) {
  return to_json<OrderedJson>(detail::write_record(moa));
}

Json settings_to_value(const Settings& s) { return to_json<Json>(detail::write_record(s)); }

OrderedJson settings_to_ordered_value(const Settings& s) { return to_json<OrderedJson>(detail::write_record(s)); }

namespace {

// `cache`, when given, is the reader's last read of the file.
Settings load_settings_repaired(std::optional<std::span<const DecisionModelRef>> catalog,
                                detail::SettingsReadCache* cache) {
  const std::string path = settings_path().string();
  std::optional<platform::FileMeta> before;
  if (cache != nullptr) before = platform::read_meta_nofollow(path);
  if (before)
    if (auto kept = cache->find(path, *before)) {
      // The cache holds the record as read, before repair, so a hit is repaired here with the
      // catalog of this call.
      repair(*kept, catalog);
      return std::move(*kept);
    }
  // Any failed read, a missing file included, gives plain defaults, and a link is refused.
  auto text = read_file(path, Links::refuse);
  if (!text) return default_settings();
  if (!is_valid_utf8(*text)) {
    keep_unreadable_copy(*text);
    return default_settings();
  }
  auto read = settings_from_json(*text);
  Settings s;
  if (read) {
    s = std::move(read).value();
    // Kept only when nothing touched the file while it was read.
    if (before) {
      const auto after = platform::read_meta_nofollow(path);
      // The metadata from before and after must agree, otherwise the text may mix two versions of
      // the file. `offer` still applies its own age test.
      if (after && before->inode == after->inode && before->changed_ns == after->changed_ns)
        cache->offer(path, *after, platform::file_clock_now_ns(), s);
    }
  } else {
    // `s` keeps its defaults in this case.
    keep_unreadable_copy(*text);
  }
  // Must follow `offer`, or one caller's catalog would shape the record that later callers get.
  repair(s, catalog);
  return s;
}

// The next `Shared::load` takes the program's own save as a read of it would give it,
// without reading the file again. Still under the writer lock, so the file is the one
// written unless another process replaced it in these few moments.
void keep_written(detail::SettingsReadCache& cache, const std::string& text) {
  const std::string path = settings_path().string();
  const auto meta = platform::read_meta_nofollow(path);
  // Parses the saved text instead of taking the caller's record, since saving may have changed the
  // review rules. If either step fails, nothing new is stored.
  auto read = settings_from_json(text);
  if (meta && read) cache.keep_written(path, *meta, *read);
}

}  // namespace

Settings load_settings() { return load_settings_repaired(std::nullopt, nullptr); }

Settings load_settings(std::span<const DecisionModelRef> catalog) { return load_settings_repaired(catalog, nullptr); }

std::string settings_to_json(const Settings& s) { return detail::write_jvalue(detail::write_record(s), false); }

std::string settings_to_pretty_json(const Settings& s) {
  return detail::write_jvalue(detail::write_record(s), true);
}

Result<void> write_settings(const Settings& s) { return write_settings_locked(s); }

Result<void> emit_settings_changed(ipc::EventSink& sink, Settings s) {
  sink.emit_all("settings-changed", settings_to_ordered_value(s));
  return ok();
}

// Both branches read through the file path or its cache; neither returns the live copy that
// `Shared::settings` gives.
Settings current_settings(const Shared* shared) { return shared != nullptr ? shared->load() : load_settings(); }

Shared::Shared(Settings initial)
    : settings_(std::move(initial)), read_cache_(std::make_unique<detail::SettingsReadCache>()) {}

// Defined here, where `SettingsReadCache` is a complete type that the `unique_ptr` can delete.
Shared::~Shared() = default;

Settings Shared::load() const {
  std::shared_ptr<const DecisionModelCatalog> catalog;
  {
    qv::MutexLock lock(mutex_);
    // Copies the pointer and releases the lock before any file is read. The local copy also keeps
    // the catalog alive while its `refs` are in use.
    catalog = catalog_;
  }
  const auto refs = catalog != nullptr ? catalog->refs() : nullptr;
  if (refs == nullptr) return load_settings_repaired(std::nullopt, read_cache_.get());
  return load(*refs);
}

// Takes effect at the next `load`; a null pointer makes `load` leave the routes alone again.
void Shared::hold_routes_to(std::shared_ptr<const DecisionModelCatalog> catalog) {
  qv::MutexLock lock(mutex_);
  catalog_ = std::move(catalog);
}

Settings Shared::load(std::span<const DecisionModelRef> catalog) const {
  return load_settings_repaired(catalog, read_cache_.get());
}

Settings Shared::settings() const {
  qv::MutexLock lock(mutex_);
  return clone_settings(settings_);
}

void Shared::store(Settings s) {
  // Waits for a running `update`, whose last step would otherwise overwrite this record. Wherever
  // both locks are held, `writer_mu_` is taken first.
  qv::MutexLock writer(writer_mu_);
  qv::MutexLock lock(mutex_);
  settings_ = std::move(s);
}

// Saves to the file only; the live copy stays as it was.
Result<void> Shared::write(const Settings& s) {
  qv::MutexLock writer(writer_mu_);
  return write_held(s);
}

// The caller must hold `writer_mu_`, so that no other save through this object comes between the
// write and the metadata read that follows it.
Result<void> Shared::write_held(const Settings& s) {
  std::string text;
  if (auto r = write_settings_locked(s, &text); !r) return r;
  keep_written(*read_cache_, text);
  return ok();
}

// The writer lock covers the whole read, change and save, so concurrent updates do not lose each
// other's changes. `change` must not call `store`, `write` or an update on the same object, as
// that would take `writer_mu_` again. The file is written first: if `change` or the save fails,
// the live copy is untouched.
Result<Settings> Shared::update(const std::function<Result<void>(Settings&)>& change) {
  qv::MutexLock writer(writer_mu_);
  Settings next = settings();
  if (auto r = change(next); !r) return std::move(r).error();
  if (auto w = write_held(next); !w) return std::move(w).error();
  qv::MutexLock lock(mutex_);
  settings_ = next;
  return next;
}

// The reverse order of `update`: the live copy changes first and keeps the change even when the
// save fails and the error is returned.
Result<Settings> Shared::update_keeping(const std::function<Result<void>(Settings&)>& change) {
  qv::MutexLock writer(writer_mu_);
  Settings next = settings();
  if (auto r = change(next); !r) return std::move(r).error();
  {
    // This scope ends before the save, so callers of `settings` do not wait for the disk.
    qv::MutexLock lock(mutex_);
    settings_ = next;
  }
  if (auto w = write_held(next); !w) return std::move(w).error();
  return next;
}

}  // namespace qv::settings
