#pragma once
// The update check: fetches "version.json" from the product's web site and, when it names
// a newer version than this program's, tells every window with `update-available`. It
// downloads and installs nothing.
//
// The pieces are callable one by one: `check_for_update` is one check, `update_check_task`
// the check the settings switch starts, and `run_update_schedule` the loop of the update
// thread (first after 90 s, then 24 h after each check, hourly while checks are off) with
// its sleeping and its reading of the setting handed in, so the thread that setup starts is
// one line and tests run the schedule on a fake clock.
//
// Thread safety: every function may be called from any thread. The last announced update
// sits behind its own lock, held only to compare and to replace, never across a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/http/http.h"
#include "app/ipc/events.h"

namespace qv::shell::update {

inline constexpr std::string_view kAppVersion = "0.1.1";
inline constexpr std::string_view kUpdateUserAgent = "Quonvelli/0.1.1";
inline constexpr std::string_view kUpdateSiteUrl = "https://quonvelli.drevamon.com/";
inline constexpr std::size_t kVersionDocumentLimit = 16'384;
inline constexpr std::chrono::seconds kUpdateRequestTimeout{15};

struct ParsedVersion {
  std::vector<std::uint64_t> parts;
  bool prerelease = false;
  bool operator==(const ParsedVersion&) const = default;
};

// Never fails: white space trimmed, leading "v"s dropped, a "-" makes a prerelease and ends
// the numbers; each "."-separated piece is its decimal value (an optional "+" in front),
// 0 when empty, not a number or too large.
ParsedVersion parse_version(std::string_view text);

// Whether `published` is newer than `own`: parts compared after padding both with zeros to
// the longer length (at least 3); equal parts are newer only over a prerelease.
bool is_newer_version(const ParsedVersion& published, const ParsedVersion& own);

struct UpdateInfo {
  std::string version;  // as published, trimmed
  std::string url;      // the published page when it is on the site, else the site itself
  std::string notes;    // without control characters, at most 280 characters
  bool operator==(const UpdateInfo&) const = default;
};

// The payload of `update-available`: {"version", "url", "notes"}.
OrderedJson update_info_json(const UpdateInfo& info);

// The update announced last in this run.
class LastUpdate {
 public:
  // Whether `found` must be announced (an update that differs from the last one), then
  // remembers it (or forgets the last one when nothing was found).
  bool replace(const std::optional<UpdateInfo>& found);
  std::optional<UpdateInfo> get() const;

 private:
  mutable qv::Mutex mu_;
  std::optional<UpdateInfo> last_ GUARDED_BY(mu_);
};

struct UpdateCheckContext {
  ipc::EventSink* events = nullptr;            // receives `update-available`; required
  LastUpdate* last = nullptr;  // null: every update found is announced; the update thread keeps one
  std::string site_url = std::string(kUpdateSiteUrl);  // an address ending in "/"
  std::string own_version = std::string(kAppVersion);
  std::chrono::milliseconds timeout = kUpdateRequestTimeout;  // the whole request
  http::HttpClientOptions client;  // the user agent is set by the check; proxy unset: the system's
};

// One check on the current executor. Success whether or not an update was found; a
// failure carries the sentence that `update_check_task` and the thread log. `context` must
// outlive the check (spawn `update_check_task`, which owns its copy).
Task<Result<void>> check_for_update(const UpdateCheckContext& context);

// The check started when the user switches checks on: one check, its failure logged as
// "ui  update check: {}".
Task<void> update_check_task(UpdateCheckContext context);

// Runs one check on `runtime` and waits for it; for the update thread.
Result<void> run_update_check_blocking(AsyncRuntime& runtime, const UpdateCheckContext& context);

// What the update thread's schedule runs on; every call is made on that thread.
class UpdateSchedule {
 public:
  virtual ~UpdateSchedule() = default;
  // Waits `d`; false ends the schedule (the workers stop, or a test's fake clock runs out).
  virtual bool sleep(std::chrono::seconds d) = 0;
  // The `updateCheck` setting, read anew from the settings file on every call.
  virtual bool checks_enabled() = 0;
  // One check, blocking until it ends.
  virtual Result<void> check() = 0;
};

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{90};
inline constexpr std::chrono::seconds kUpdateCheckInterval{86'400};
inline constexpr std::chrono::seconds kUpdateCheckOffInterval{3'600};

// The update thread's body: sleep 90 s, then forever: when checks are off sleep an hour;
// otherwise check (a failure logged as "ui  update check: {}") and sleep a day.
void run_update_schedule(UpdateSchedule& schedule);

}  // namespace qv::shell::update
