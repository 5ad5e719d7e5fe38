#pragma once
// What an action asks the approval gate: the tool as the approvals log knows it, the card's
// title and body, marks, the literal input that review rules match, and the action's class.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::approvals {

enum class ActionClass : std::uint8_t {
  kRead = 0,
  kLocalWrite = 1,
  kTerminal = 2,
  kNetworkWrite = 3,
  kComputer = 4,
  kSubagent = 5,
  kMoney = 6,
  kSecurity = 7,
  kUnknown = 8,
};

// Mark codes and target kinds of the requests built for device actions.
inline constexpr std::uint8_t kMarkSecretFlag = 0;     // the typed text carries a secret-bearing flag
inline constexpr std::uint8_t kMarkLocalAddress = 1;   // the action opens a local or private address
inline constexpr std::uint8_t kMarkIrreversible = 2;   // what is done cannot be taken back
inline constexpr std::uint8_t kMarkSharesData = 3;     // data leaves for someone else
inline constexpr std::uint8_t kTargetNone = 0;
inline constexpr std::uint8_t kTargetPath = 1;
inline constexpr std::uint8_t kTargetCommand = 2;
inline constexpr std::uint8_t kTargetAddress = 3;

struct ApprovalRequest {
  std::string tool;
  std::string title;
  std::string detail;
  std::vector<std::uint8_t> marks;
  std::optional<std::string> target;
  std::uint8_t target_kind = kTargetNone;
  ActionClass action_class = ActionClass::kRead;
  bool operator==(const ApprovalRequest&) const = default;
};

// True when the text holds one of the secret-carrying command flags ("--password",
// "--token", "--api-key", "--apikey", "--secret", "--authorization"), compared case-folded.
bool approval_secret_flag_match(std::string_view text);

}  // namespace qv::approvals
