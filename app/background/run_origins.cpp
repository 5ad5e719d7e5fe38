/*
 * Turns an origin into JSON text and back, and keeps origins in memory by thread key. Writer and
 * reader must agree on the key names and on the numbers of `Kind`, because a text stored with a
 * task is read again after a restart.
 */
#include "app/background/run_origins.h"

#include <utility>

#include "app/core/json.h"

namespace qv::background {

std::string write_run_origin_text(const RunOrigin& origin) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = static_cast<int>(origin.kind);
  j["first"] = origin.first;
  j["place"] = origin.place;
  j["run"] = origin.run;
  j["member"] = origin.member;
  j["fifth"] = origin.fifth;
  // Null keeps a missing `extra` apart from one that is present but empty; the reader restores
  // both.
  j["extra"] = origin.extra ? OrderedJson(*origin.extra) : OrderedJson(nullptr);
  return j.dump();
}

std::optional<RunOrigin> read_run_origin_text(std::string_view text) {
  auto parsed = parse_json(text, "stored origin");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto kind = j.find("kind");
  if (kind == j.end() || !kind->is_number_integer()) return std::nullopt;
  const auto k = kind->get<std::int64_t>();
  // The range is checked before the cast, so 3 or -1 yields none instead of a value no `Kind`
  // names; a new kind needs this bound raised.
  if (k < 0 || k > 2) return std::nullopt;
  RunOrigin origin;
  origin.kind = static_cast<RunOrigin::Kind>(k);
  for (auto [key, field] : {std::pair{"first", &origin.first}, std::pair{"place", &origin.place},
                            std::pair{"run", &origin.run}, std::pair{"member", &origin.member},
                            std::pair{"fifth", &origin.fifth}}) {
    auto it = j.find(key);
    // One missing or non-text field rejects the whole record, while `extra` below may be absent.
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto extra = j.find("extra"); extra != j.end() && extra->is_string()) origin.extra = extra->get<std::string>();
  return origin;
}

std::optional<RunOrigin> RunOriginRegistry::insert(std::string_view key, RunOrigin origin) {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) {
    origins_.emplace(std::string(key), std::move(origin));
    return std::nullopt;
  }
  // The old record is moved out as the new one goes in, under the same lock.
  RunOrigin old = std::exchange(it->second, std::move(origin));
  return old;
}

std::optional<RunOrigin> RunOriginRegistry::find(std::string_view key) const {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

std::optional<RunOrigin> RunOriginRegistry::take(std::string_view key) {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) return std::nullopt;
  RunOrigin origin = std::move(it->second);
  origins_.erase(it);
  return origin;
}

}  // namespace qv::background
