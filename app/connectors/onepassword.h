#pragma once
// The 1Password integration: which vaults and items a service account can reach, read with
// the 1Password command-line program `op` and shown only as metadata (ids, names, titles,
// categories), never a field value. The token goes to the child in its environment, never
// in its arguments; inherited OP_* variables are dropped so the user's own session cannot
// stand in for the service account; the output and the run are bounded.
//
// Thread safety: the runner keeps no state; several listings may run at once, each in its
// own child process.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::connectors {

inline constexpr std::size_t kOnePasswordOutputLimit = 524'288;
inline constexpr std::chrono::milliseconds kOnePasswordTimeLimit{25'000};

// The vault `listItems` lists (none for `listVaults`), or the sentence for the companion.
Result<std::optional<std::string>> check_onepassword_arguments(std::string_view operation_id,
                                                               const OrderedJson& arguments);

// `op` by its bare name on the trusted search path (the Windows installers' folders do not
// exist here); none: "Install 1Password CLI (op) and make it available in PATH, then try
// again.".
Result<std::filesystem::path> find_onepassword_program();

// "vault list" or "item list --vault ID", then "--format json"; a vault ID must be 1-80 ASCII
// letters and digits.
Result<std::vector<std::string>> onepassword_listing_arguments(const std::optional<std::string>& vault);

// The child's whole environment: `inherited` without any name that starts with "OP_" in any
// case, and OP_SERVICE_ACCOUNT_TOKEN set to the token.
std::map<std::string, std::optional<std::string>> onepassword_child_environment(
    const std::vector<std::pair<std::string, std::string>>& inherited, std::string_view token);

// `op`'s standard output shaped into the listing: a list of objects with only the text
// members id, name, title and category, every occurrence of the token "[redacted]".
Result<OrderedJson> read_onepassword_listing(std::string_view output, std::string_view token);

// Runs `op` once with the token and lists the vaults (no vault) or one vault's items.
Task<Result<OrderedJson>> run_onepassword_listing(AsyncRuntime& runtime, std::string token,
                                                  std::optional<std::string> vault,
                                                  std::chrono::milliseconds time_limit = kOnePasswordTimeLimit);

}  // namespace qv::connectors
