/*
 * Builds, appends and reads back the approval log. Each record becomes one line of JSON with
 * target and detail redacted while it is built, so the writer receives text that is ready to
 * store. The reader loads the whole file and parses it line by line.
 */
#include "app/approvals/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/approvals/redaction.h"
#include "app/core/log.h"
#include "app/core/paths.h"

namespace qv::approvals {

std::filesystem::path approvals_log_path() { return local_app_dir() / "approvals.jsonl"; }

OrderedJson approval_log_record(std::uint64_t at_ms, const std::optional<TurnScope>& scope,
                                const ApprovalAction& action, const LoggedDecision& decision) {
  // Stands in when there is no turn, so the id keys are present with empty texts.
  const TurnScope none;
  const TurnScope& s = scope ? *scope : none;
  OrderedJson o = OrderedJson::object();
  o["t"] = at_ms;
  o["companion"] = s.companion_id;
  o["conversationId"] = s.conversation_id;
  o["toolCallId"] = s.tool_call_id;
  o["class"] = settings::name_of(action.action_class);
  o["tool"] = action.tool;
  o["target"] = action.target ? redact_command_secrets(*action.target) : std::string();
  o["detail"] = redact_command_secrets(action.detail);
  o["decision"] = decision.decision;
  o["source"] = decision.source;
  o["ruleId"] = decision.rule_id ? OrderedJson(*decision.rule_id) : OrderedJson(nullptr);
  o["reason"] = decision.reason;
  return o;
}

void append_approval_log(const std::filesystem::path& path, const OrderedJson& record) {
  // Indent -1 keeps the record on one line, and JSON escapes line breaks inside texts. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  const std::string line = record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  append_log_line(path, line, static_cast<long long>(kLogRestartBytes));
}

std::vector<OrderedJson> read_approval_log(const std::filesystem::path& path) {
  std::vector<OrderedJson> out;
  // As the writer: only a regular file of that name is the log, and a FIFO is never waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return out;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; any other error keeps what was read so far.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      text.append(buf, static_cast<std::size_t>(r));
    }
  }
  ::close(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    OrderedJson value = parse_ordered_json_or_discarded(rest.substr(0, end));
    // A line that does not parse, such as a half-written one, is skipped without losing the rest.
    if (!value.is_discarded()) out.push_back(std::move(value));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace qv::approvals
