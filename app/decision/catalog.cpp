/*
 * Builds the list of decision models from the compiled-in JSON text and the optional saved file,
 * and answers with it through a snapshot cached per file stamp. Both sources go through
 * `read_decision_catalog_json`, which checks shape and types, and then `decision_model_valid`,
 * which checks values. `build_decision_catalog` merges them, and `DecisionCatalog::snapshot`
 * decides whether a parse can be reused. `rows` and `refs` are two views of that one snapshot. The
 * writer emits the keys the reader expects, so a list written here can be read back.
 */
#include "app/decision/catalog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/json_repeats.h"
#include "app/core/paths.h"
#include "app/core/mutex.h"
#include "app/core/utf8.h"

namespace qv::decision {

namespace {

// Parsed on every use, like the saved file, so both go through the same reader.
constexpr std::string_view kBuiltinCatalog = R"json([
{"provider":"openrouter","model":"morph/reflex","name":"Morph: Reflex","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"cloudflare/clairic","name":"Cloudflare: Clairic","inputPrice":"0.0000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"baseten/joey-1","name":"Baseten: Joey 1","inputPrice":"0.00000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"liquid/d1.1","name":"LiquidAI: d1.1","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"~liquid/d1-ultra-latest","name":"LiquidAI: d1-ultra Latest","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"~liquid/d1-latest","name":"LiquidAI: d1 Latest","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"baseten/mammoth-1","name":"Baseten: Mammoth 1","inputPrice":"0.0000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"baseten/elephant-1","name":"Baseten: Elephant 1","inputPrice":"0.000000035","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"nace-ai/drex-max","name":"Nace.AI: Drex Max","inputPrice":"0.00000006","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"perplexity/pplx-decider-flash-v1.2","name":"Perplexity: Decider Flash V1.2","inputPrice":"0.00000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"perplexity/pplx-decider-v1.2","name":"Perplexity: Decider V1.2","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"~perplexity/pplx-decider-flash-latest","name":"Perplexity: Decider Flash Latest","inputPrice":"0.00000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"respan/span-02","name":"Respan: Span-02","inputPrice":"0.00000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"liquid/d1-ultra","name":"LiquidAI: d1-ultra","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"typesafe/jev-1.14","name":"TypeSafe: Jev 1.14","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"~perplexity/pplx-decider-latest","name":"Perplexity: Decider Latest","inputPrice":"0.000000019","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"scaledown/classify-1","name":"ScaleDown: Classify-1","inputPrice":"0.00000004","outputPrice":"0","inputModalities":["text","image","file"],"available":false},
{"provider":"openrouter","model":"nace-ai/drex-v2.0","name":"Nace.AI: Drex v2.0","inputPrice":"0.00000006","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"microsoft/microsoft-decision-1","name":"Microsoft: Microsoft-Decision-1","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"nace-ai/drex-v1.5","name":"Nace.AI: Drex v1.5","inputPrice":"0.00000004","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"cloudflare/clef-omni","name":"Cloudflare: Clef Omni","inputPrice":"0.00000015","outputPrice":"0","inputModalities":["text","image","audio","video"],"available":false},
{"provider":"openrouter","model":"upstage/solar-decide-flash","name":"Upstage: Solar Decide Flash","inputPrice":"0.00000005","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"openai/gpt-6-luna-decisions","name":"OpenAI: GPT-6 Luna Decisions","inputPrice":"0.0000001","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"liquid/d1","name":"LiquidAI: d1","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"cloudflare/clef-flash","name":"Cloudflare: Clef Flash","inputPrice":"0.000000038","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"cloudflare/clef","name":"Cloudflare: Clef","inputPrice":"0.000000192","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"togethercomputer/tev1-4b-experimental","name":"Together: Tev1 4B Experimental","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"inception/mercury-decide","name":"Inception: Mercury Decide","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"upstage/solar-decide","name":"Upstage: Solar Decide","inputPrice":"0.00000005","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"respan/span-01","name":"Respan: Span-01","inputPrice":"0.00000002","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"respan/span-01-lite","name":"Respan: Span-01 Lite","inputPrice":"0","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"respan/span-01-lite:free","name":"Respan: Span-01 Lite (free)","inputPrice":"0","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"kestrel-lab/quill-4b-decide","name":"Kestrel Lab: Quill 4B Decide","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"openrouter","model":"~typesafe/jev-latest","name":"TypeSafe: Jev Latest","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"openrouter","model":"typesafe/jev-1.13","name":"TypeSafe: Jev 1.13","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text","image"],"available":false},
{"provider":"typesafe","model":"jev-1.14.0","name":"TypeSafe: jev-1.14.0","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text"],"available":false},
{"provider":"typesafe","model":"jev-latest","name":"TypeSafe: jev-latest","inputPrice":"0.000000042","outputPrice":"0","inputModalities":["text"],"available":false}
])json";

// The input kinds `decision_model_valid` accepts, compared exactly. A saved row naming any other
// kind fails validation, and with it the whole saved file is passed over.
constexpr std::array<std::string_view, 5> kModalities = {"text", "image", "audio", "video", "file"};

// Refuses control characters in a name. Validity is checked first because in valid UTF-8 the byte
// 0xC2 can only start a two-byte sequence, so looking at the next byte is enough: U+0085 (C2 85)
// is refused, U+00A0 (C2 A0) passes. Empty text passes, so the caller checks the length itself.
bool printable(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls are the two-byte sequences 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Decimal syntax only: an optional sign, digits with at most one point, an optional
// exponent; "inf", "nan" and hexadecimal forms are not prices.
bool decimal_syntax(std::string_view t) {
  // One index walks the text once, and the text is accepted only if the walk reaches its end.
  // "1.5e-7" counts two digits and one exponent digit and ends at 6, its size. "1.2.3" stops at
  // the second point, at 3 of 5, and is refused.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  // The count covers both sides of the point, so ".5" and "5." pass while "." and a lone sign do
  // not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == t.size();
}

bool valid_price(const std::optional<std::string>& price) {
  if (!price) return true;
  // The syntax check has to come before `strtod`, which by itself would accept "inf", hexadecimal,
  // leading spaces and a number followed by other text.
  if (price->size() > 40 || !decimal_syntax(*price)) return false;
  const double value = std::strtod(price->c_str(), nullptr);
  // Correct syntax can still overflow: "1e400" is a well-formed decimal that `strtod` turns into
  // infinity, so the result is tested as well. An absent price has already passed above.
  return std::isfinite(value) && value >= 0.0;  // -0 passes: it is not below zero
}

// Points into `object`, so the result is good only while that object lives unchanged. A missing
// key gives null, whereas a key holding JSON null gives a pointer to that null value.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A price may be missing or null; any other non-text value spoils the row.
bool read_price(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* v = member(object, key);
  // Both cases leave `out` untouched, which for the fresh row in `read_row` means no price.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Checks shape and types only, and one wrong member refuses the row. Unknown keys are ignored. An
// empty `inputModalities` array or an unknown provider gets through here and is caught later by
// `decision_model_valid`, so rows from this reader must not be used before that check.
std::optional<DecisionModel> read_row(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  DecisionModel row;
  auto provider = text_member(object, "provider");
  auto model = text_member(object, "model");
  auto name = text_member(object, "name");
  const Json* kinds = member(object, "inputModalities");
  if (!provider || !model || !name || !kinds || !kinds->is_array()) return std::nullopt;
  row.provider = std::move(*provider);
  row.model = std::move(*model);
  row.name = std::move(*name);
  for (const auto& kind : *kinds) {
    if (!kind.is_string()) return std::nullopt;
    row.input_modalities.push_back(kind.get<std::string>());
  }
  if (!read_price(object, "inputPrice", row.input_price) || !read_price(object, "outputPrice", row.output_price))
    return std::nullopt;
  // Optional, unlike the four members above: when the key is missing the row keeps its default of
  // false. A JSON null is not a boolean and refuses the row.
  if (const Json* available = member(object, "available")) {
    if (!available->is_boolean()) return std::nullopt;
    row.available = available->get<bool>();
  }
  return row;
}

}  // namespace

std::filesystem::path decision_catalog_path() { return app_data_dir() / "decision-models.json"; }

std::optional<DecisionHosts> loopback_decision_hosts(std::string_view origin) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!origin.starts_with(kLoopback)) return std::nullopt;
  const std::string_view port = origin.substr(kLoopback.size());
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return DecisionHosts{std::string(origin), std::string(origin)};
}

// Also serves as the list of known providers: `decision_model_valid` asks it whether a provider
// exists. A new provider needs a branch here before any of its rows can survive validation.
std::optional<std::string> decision_endpoint(std::string_view provider, const DecisionHosts& hosts) {
  if (provider == "openrouter") return hosts.openrouter + "/api/alpha/decisions";
  if (provider == "typesafe") return hosts.typesafe + "/v1/systemone";
  return std::nullopt;
}

std::string decision_listing_url(const DecisionHosts& hosts) {
  return hosts.openrouter + "/api/v1/models?output_modalities=decisions";
}

bool valid_model_id(std::string_view id) {
  // `all_of` is true for an empty range, which is why `decision_model_valid` tests for an empty id
  // separately. The cast keeps bytes above 0x7F from reaching `isalnum` as negative values, which
  // would be undefined behaviour.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' || c == '/' ||
           c == '~';
  });
}

// Judges one row by itself and does not look for duplicates among rows. It is applied to listing
// rows before they are saved, to saved rows when they are read and to the merged catalogue, so
// tightening a rule can make an already saved file unusable until the next refresh.
bool decision_model_valid(const DecisionModel& row) {
  if (!decision_endpoint(row.provider)) return false;
  if (row.model.empty() || row.model.size() > 200 || !valid_model_id(row.model)) return false;
  if (row.name.empty() || row.name.size() > 300 || !printable(row.name)) return false;
  const auto& kinds = row.input_modalities;
  // Repeated kinds are not refused, so the limit of 8 matters although only five kinds are known:
  // "text" eight times passes, nine times does not.
  if (std::find(kinds.begin(), kinds.end(), "text") == kinds.end() || kinds.size() > 8) return false;
  for (const auto& kind : kinds)
    if (std::find(kModalities.begin(), kModalities.end(), kind) == kModalities.end()) return false;
  return valid_price(row.input_price) && valid_price(row.output_price);
}

// Nothing is validated or dropped here. `OrderedJson` keeps the keys in the order they are
// assigned, so moving these lines changes the written text. The key names must match those
// `read_row` looks up.
std::string write_decision_catalog_json(const std::vector<DecisionModel>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) {
    OrderedJson o = OrderedJson::object();
    o["provider"] = row.provider;
    o["model"] = row.model;
    o["name"] = row.name;
    o["inputPrice"] = json_or_null(row.input_price);
    o["outputPrice"] = json_or_null(row.output_price);
    o["inputModalities"] = row.input_modalities;
    o["available"] = row.available;
    out.push_back(std::move(o));
  }
  return dump_json(out);
}

std::optional<std::vector<DecisionModel>> read_decision_catalog_json(std::string_view text) {
  // A key given twice inside a row spoils the whole list.
  auto parsed = parse_json_noting_repeats(text, "decision model list");
  if (!parsed || parsed->repeated_member || !parsed->value.is_array()) return std::nullopt;
  const Json& doc = parsed->value;
  std::vector<DecisionModel> rows;
  // All or nothing: one unreadable row gives no list at all instead of a shorter one. An empty
  // array is still a list and gives zero rows, which `saved_rows` refuses for itself.
  for (const auto& item : doc) {
    auto row = read_row(item);
    if (!row) return std::nullopt;
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The compiled-in text is not checked when the program is built. An edit that breaks the JSON,
// repeats a key within a row or gives a member the wrong type turns the whole built-in list into
// an empty one, with no error reported.
std::vector<DecisionModel> builtin_decision_models() {
  auto rows = read_decision_catalog_json(kBuiltinCatalog);
  return rows ? std::move(*rows) : std::vector<DecisionModel>{};
}

namespace {

// The saved file is used whole or not at all. It is passed over when it is missing, unreadable,
// empty, longer than 1,024 rows, or when one row is invalid or belongs to a provider other than
// `openrouter`. The caller then keeps the built-in rows, so a damaged file does not leave the
// catalogue empty.
std::optional<std::vector<DecisionModel>> saved_rows() {
  auto text = read_file_limited(decision_catalog_path(), kCatalogFileLimit);
  if (!text) return std::nullopt;
  auto rows = read_decision_catalog_json(*text);
  if (!rows || rows->empty() || rows->size() > kMaxCatalogRows) return std::nullopt;
  for (const auto& row : *rows)
    if (row.provider != "openrouter" || !decision_model_valid(row)) return std::nullopt;
  return rows;
}

}  // namespace

namespace {

std::vector<DecisionModel> build_decision_catalog() {
  auto rows = builtin_decision_models();
  // A saved list replaces the built-in `openrouter` rows instead of being merged with them, so a
  // model gone from the saved list does not linger. With 50 saved rows the result is the two
  // `typesafe` rows followed by those 50, 52 in all.
  if (auto saved = saved_rows()) {
    std::erase_if(rows, [](const DecisionModel& row) { return row.provider == "openrouter"; });
    rows.insert(rows.end(), std::make_move_iterator(saved->begin()), std::make_move_iterator(saved->end()));
  }
  // Saved rows have already passed this check, so it matters for the built-in ones: an invalid
  // compiled-in row is dropped by itself and the others stay.
  std::erase_if(rows, [](const DecisionModel& row) { return !decision_model_valid(row); });
  return rows;
}

// Errors become part of the stamp instead of being reported. When the size or the time can't be
// read, `present` stays false, and two such stamps of the same path compare equal, so a missing
// file can be cached like an existing one.
detail::CatalogStamp stamp_of(const std::filesystem::path& path) {
  detail::CatalogStamp stamp;
  stamp.path = path;
  std::error_code ec;
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return stamp;
  stamp.modified = std::filesystem::last_write_time(path, ec);
  stamp.present = !ec;
  return stamp;
}

}  // namespace

// One parse per change of the file; every route check and settings read asks for it, so
// readers share one immutable copy instead of copying a thousand rows each.
struct detail::CatalogSnapshot {
  std::vector<DecisionModel> rows;
  // One pair per entry of `rows`, in the same order. It lives inside the snapshot so that `refs`
  // can hand out a pointer to it without copying.
  std::vector<settings::DecisionModelRef> refs;
};

std::shared_ptr<const detail::CatalogSnapshot> DecisionCatalog::snapshot() const {
  const detail::CatalogStamp before = stamp_of(decision_catalog_path());
  {
    // Before the first cached parse `stamp_` is empty and equals no stamp, so the null `parsed_`
    // is not returned. The two are set together under this lock and must stay a pair. The lock
    // ends with this block, before the file is read.
    qv::MutexLock lock(mu_);
    if (stamp_ == before) return parsed_;
  }
  // Threads that miss the cache at the same time each parse for themselves, and the last to store
  // wins. That costs a repeated parse but keeps the disk outside the lock.
  auto built = std::make_shared<detail::CatalogSnapshot>();
  built->rows = build_decision_catalog();
  built->refs.reserve(built->rows.size());
  for (const auto& row : built->rows) built->refs.push_back({row.provider, row.model});
  std::shared_ptr<const detail::CatalogSnapshot> snapshot = std::move(built);
  // File times move in coarse steps, so a file changed in the last second could change
  // again with the same stamp: such a file is not cached yet (a missing one always is).
  const bool settled =
      !before.present || before.modified + std::chrono::seconds(1) < std::filesystem::file_time_type::clock::now();
  // The second stamp shows whether the file changed during the parse. If it did, or if it is too
  // fresh, this caller still gets its rows but nothing is stored, and the next call parses again.
  // A file written 0.6 seconds ago is parsed on each call until it is more than a second old.
  if (settled && stamp_of(before.path) == before) {
    qv::MutexLock lock(mu_);
    stamp_ = before;
    parsed_ = snapshot;
  }
  return snapshot;
}

// Copies all rows, so the caller may change its list freely, as the marking of `available` for the
// settings page does.
std::vector<DecisionModel> DecisionCatalog::rows() const { return snapshot()->rows; }

CatalogRefs DecisionCatalog::refs() const {
  auto parsed = snapshot();
  // This `shared_ptr` points at `refs` but shares ownership of the whole snapshot, so the list
  // outlives a later replacement of `parsed_`. Calls served from the same snapshot return the same
  // address.
  return CatalogRefs(parsed, &parsed->refs);
}

}  // namespace qv::decision
