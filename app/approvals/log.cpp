#include "app/approvals/log.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/approvals/redaction.h"
#include "app/core/paths.h"

namespace qv::approvals {

std::filesystem::path approvals_log_path() { return local_app_dir() / "approvals.jsonl"; }

OrderedJson approval_log_record(std::uint64_t at_ms, const std::optional<TurnScope>& scope,
                                const ApprovalAction& action, const LoggedDecision& decision) {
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
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRestartBytes) std::filesystem::remove(path, ec);
  const std::string line = record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::setvbuf(f, nullptr, _IONBF, 0);  // one write call for the whole line
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::vector<OrderedJson> read_approval_log(const std::filesystem::path& path) {
  std::vector<OrderedJson> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    OrderedJson value = parse_ordered_json_or_discarded(line);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace qv::approvals
