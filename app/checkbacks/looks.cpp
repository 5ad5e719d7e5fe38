#include "app/checkbacks/looks.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"

namespace qv::checkbacks {
namespace {

void say(const EndServices& s, const std::string& line) {
  s.log->line(line);
}

void not_recorded(const EndServices& s, const CheckBack& watch, std::string_view why) {
  say(s, fmt::format("ui  check-back look not recorded {}: {}", watch.id, why));
}

void announce(const EndServices& s, const CheckBack& watch) {
  if (s.events != nullptr) emit_check_backs_changed(*s.events, watch.companion_id);
}

std::int64_t saturating_times(std::int64_t v, std::int64_t k) {
  if (v > std::numeric_limits<std::int64_t>::max() / k) return std::numeric_limits<std::int64_t>::max();
  return v * k;
}

struct Decision {
  std::string report;
  bool unclear = false;
  std::optional<std::string> end_state;  // none: the watch goes on
  std::string message;
  std::optional<std::int64_t> next_at;
};

}  // namespace

std::int64_t next_look_spacing(std::int64_t every_ms, std::int64_t n) {
  const std::int64_t cap = saturating_times(every_ms, 4);
  std::int64_t w = every_ms;
  const std::int64_t steps = std::min<std::int64_t>(std::max<std::int64_t>(n, 0), 16);
  for (std::int64_t i = 0; i < steps; ++i) {
    w = saturating_times(w, 3) / 2;
    if (w >= cap) {
      w = cap;
      break;
    }
  }
  return std::min(w, kLongestSpacingMs);
}

OrderedJson check_back_end_message(const CheckBack& watch, std::string_view state, std::string_view text) {
  std::string content = trim(text);
  if (content.empty()) content = std::string(kEmptyEndText);
  OrderedJson marker = OrderedJson::object();
  marker["id"] = watch.id;
  marker["state"] = state;
  marker["result"] = true;
  OrderedJson message = OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = content;
  message["quonvelli_check_back"] = std::move(marker);
  return message;
}

void end_check_back(const EndServices& s, const CheckBack& watch, std::string_view state, std::string_view text,
                    std::int64_t now_ms) {
  say(s, fmt::format("ui  check-back ended {} as {}", watch.id, state));
  if (s.host) s.host->post_message(watch, check_back_end_message(watch, state, text));
  std::string_view kind;
  if (state == "done") kind = "check_back_done";
  else if (state == "needs_you" || state == "expired") kind = "check_back_needs_you";
  if (!kind.empty() && s.host) s.host->raise_checkin(watch, kind, text, now_ms);
  if (s.events == nullptr) return;
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = watch.companion_id;
  payload["conversationId"] = watch.conversation_id;
  payload["id"] = watch.id;
  payload["about"] = watch.about;
  payload["state"] = state;
  payload["report"] = text;
  s.events->emit_all("check-back-ended", payload);
}

void finish_check_back_look(const EndServices& s, Db& db, const CheckBack& given, const LookOutcome& outcome,
                            std::int64_t now_ms) {
  using V = LookOutcome::Verdict;
  auto loaded = load_check_back(db, given.id);
  if (!loaded || !*loaded || (*loaded)->state != "open") {
    not_recorded(s, given, !loaded   ? loaded.error().message
                           : !*loaded ? std::string("This check-back no longer exists.")
                                      : std::string("This check-back has already ended."));
    announce(s, given);
    return;
  }
  const CheckBack& watch = **loaded;
  const std::int64_t n = watch.checks + 1;
  Decision d;
  bool not_yet = false;
  if (outcome.verdict == V::done) {
    d.report = d.message = outcome.text;
    d.end_state = "done";
  } else if (outcome.verdict == V::needs_you) {
    d.report = d.message = outcome.text;
    d.end_state = "needs_you";
  } else if (outcome.verdict == V::none) {
    std::int64_t unclear = 0;
    if (auto st = db.prepare("SELECT unclear FROM check_backs WHERE id=?1"); !st) {
      not_recorded(s, watch, check_backs_error(st.error()).message);
    } else {
      st->bind(1, watch.id);
      auto row = st->step();
      if (!row) not_recorded(s, watch, check_backs_error(row.error()).message);
      else if (*row) unclear = st->int64(0);
    }
    d.report = watch.last_report;
    if (unclear <= 0) {
      d.unclear = true;
      not_yet = true;
    } else {
      d.end_state = "needs_you";
      d.message = std::string(kUnclearTwice);
    }
  } else {
    d.report = outcome.text;
    not_yet = true;
  }
  if (not_yet) {
    const bool time_watch = !watch.wake.is_event();
    if (time_watch) d.next_at = now_ms + next_look_spacing(watch.every_ms, n);
    if (n >= watch.max_checks || (time_watch && *d.next_at >= watch.until_at)) {
      const std::string_view reason =
          n < watch.max_checks ? "Stopped at its time limit" : "Stopped after the last allowed check";
      d.message = d.report.empty() ? std::string(reason) : fmt::format("{}. Last look: {}", reason, d.report);
      d.end_state = "expired";
      d.next_at.reset();
    }
  }
  const std::string r = cut_chars(d.report, kReportChars);
  const int u = d.unclear ? 1 : 0;
  // Only while the watch is still open: a cancel that came during the look stands.
  Result<void> written = d.end_state
                             ? db.run("UPDATE check_backs SET checks=?2, unclear=?3, last_report=?4, last_at=?5, "
                                      "next_at=NULL, state=?6, ended_at=?5 WHERE id=?1 AND state='open'",
                                      watch.id, n, u, r, now_ms, *d.end_state)
                             : db.run("UPDATE check_backs SET checks=?2, unclear=?3, last_report=?4, last_at=?5, "
                                      "next_at=?6 WHERE id=?1 AND state='open'",
                                      watch.id, n, u, r, now_ms, d.next_at);
  if (!written) {
    not_recorded(s, watch, check_backs_error(written.error()).message);
    announce(s, watch);
    return;
  }
  if (db.changes() == 0) {
    not_recorded(s, watch, "This check-back has already ended.");
    announce(s, watch);
    return;
  }
  if (!d.end_state) {
    say(s, fmt::format("ui  check-back not yet {}: next {}", watch.id,
                       d.next_at ? std::to_string(*d.next_at) : std::string("none")));
  } else {
    CheckBack ended = watch;
    ended.state = *d.end_state;
    ended.checks = n;
    end_check_back(s, ended, *d.end_state, d.message, now_ms);
  }
  announce(s, watch);
}

}  // namespace qv::checkbacks
