/*
 * Fetches OpenRouter's model listing, turns its elements into catalogue rows and replaces the
 * saved file with them. `catalog_refresh_due` judges age by the file's modification time alone, so
 * a successful write is also what resets the clock. `refresh_decision_catalog` moves from request
 * to parse to key check to write, and a failure at any step ends in one log line and leaves the
 * saved list in use. The catalogue is not told: it notices the new file by its stamp.
 */
#include "app/decision/catalog_refresh.h"

#include <chrono>
#include <filesystem>
#include <set>

#include "app/core/files.h"
#include "app/core/json_members.h"
#include "app/http/http.h"

namespace qv::decision {

namespace {

constexpr std::size_t kListingLimit = 2'097'152;
constexpr std::chrono::seconds kRefreshLimit{10};
constexpr const char* kUnreadable = "the catalog could not be read";

// Gives no row for an element that isn't a decision model or can't be used, and the caller skips
// it. Validation happens here because `saved_rows` would refuse the whole file for one invalid
// row.
std::optional<DecisionModel> listing_row(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto architecture = element.find("architecture");
  if (architecture == element.end() || !architecture->is_object()) return std::nullopt;
  auto outputs = architecture->find("output_modalities");
  if (outputs == architecture->end() || !outputs->is_array()) return std::nullopt;
  bool decisions = false;
  for (const auto& kind : *outputs) decisions = decisions || kind == "decisions";
  if (!decisions) return std::nullopt;
  auto id = optional_string_member(element, "id");
  auto name = optional_string_member(element, "name");
  auto inputs = architecture->find("input_modalities");
  if (!id || !name || inputs == architecture->end() || !inputs->is_array()) return std::nullopt;
  DecisionModel row;
  row.provider = "openrouter";
  row.model = std::move(*id);
  row.name = std::move(*name);
  for (const auto& kind : *inputs) {
    if (!kind.is_string()) return std::nullopt;
    row.input_modalities.push_back(kind.get<std::string>());
  }
  if (auto pricing = element.find("pricing"); pricing != element.end()) {
    row.input_price = optional_string_member(*pricing, "prompt");
    row.output_price = optional_string_member(*pricing, "completion");
  }
  if (!decision_model_valid(row)) return std::nullopt;
  return row;
}

void log(const DecisionEngine& engine, std::string_view line) { engine.log->line(line); }

}  // namespace

bool catalog_refresh_due(std::uint64_t now_ms) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(decision_catalog_path(), ec);
  if (ec) return true;
  const auto at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified));
  const std::uint64_t at_ms = unix_ms_of(at);
  // Tested before the subtraction because both values are unsigned and the difference would wrap.
  if (at_ms > now_ms) return true;
  // With a file time of 1,000,000 the refresh falls due at exactly 87,400,000. A failed refresh
  // leaves the file time alone, so it stays due.
  return now_ms - at_ms >= kCatalogRefreshAgeMs;
}

std::optional<std::vector<DecisionModel>> read_decision_listing(std::string_view body) {
  Json doc = parse_json_or_discarded(body);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->empty() || data->size() > kMaxCatalogRows) return std::nullopt;
  std::vector<DecisionModel> rows;
  std::set<std::string> seen;
  for (const auto& element : *data) {
    auto row = listing_row(element);
    // Only a usable row claims its id, so an invalid element doesn't block a later valid one with
    // the same id. The set takes its copy of the id before the row is moved away.
    if (row && seen.insert(row->model).second) rows.push_back(std::move(*row));
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

Task<Result<void>> refresh_decision_catalog(const DecisionEngine& engine) {
  // Stands for every failure before there are rows: no client, a failed request, a status outside
  // 200 to 299 or an unusable body.
  Result<void> outcome = fail(kUnreadable);
  std::optional<std::vector<DecisionModel>> rows;
  if (engine.client) {
    http::HttpRequest req;
    req.url = decision_listing_url(engine.hosts);
    req.total_timeout = kRefreshLimit;
    req.connect_timeout = kRefreshLimit;
    req.idle_timeout = std::chrono::milliseconds(0);
    req.max_body_bytes = kListingLimit;
    http::HttpResult got = co_await engine.client->send(std::move(req));
    if (got && got->status >= 200 && got->status <= 299) rows = read_decision_listing(got->body);
  }
  if (rows) {
    // Asked after the download, since the key may have been removed while the request was under
    // way. Only its presence counts; it is not sent.
    const bool connected = engine.keys != nullptr && engine.keys->key("provider-openrouter").has_value();
    if (!connected) {
      outcome = fail("OpenRouter was disconnected");
    } else {
      std::error_code ec;
      // An existing folder is not an error here, so `ec` is tested and not the returned bool.
      std::filesystem::create_directories(decision_catalog_path().parent_path(), ec);
      // Written beside and renamed: a reader never sees half a file.
      if (ec) outcome = fail(ec.message());
      else outcome = write_file_atomic(decision_catalog_path(), write_decision_catalog_json(*rows));
    }
  }
  if (outcome) log(engine, "decision: catalog refreshed from OpenRouter");
  else log(engine, "decision: catalog refresh failed, keeping the saved one: " + outcome.error().message);
  co_return outcome;
}

}  // namespace qv::decision
