#include "app/connectors/onepassword.h"

#include <memory>

#include "app/async/runtime.h"
#include "app/core/text.h"
#include "app/platform/environment.h"
#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::connectors {
namespace {

constexpr std::string_view kInstall = "Install 1Password CLI (op) and make it available in PATH, then try again.";
constexpr std::string_view kTokenVariable = "OP_SERVICE_ACCOUNT_TOKEN";

bool starts_with_op_prefix(std::string_view name) {
  return name.size() >= 3 && (name[0] == 'O' || name[0] == 'o') && (name[1] == 'P' || name[1] == 'p') &&
         name[2] == '_';
}

bool is_vault_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (unsigned char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

Result<std::optional<std::string>> check_onepassword_arguments(std::string_view operation_id,
                                                               const OrderedJson& arguments) {
  if (!arguments.is_object()) return fail("Use an argument object.");
  if (operation_id == "listVaults" && arguments.empty()) return std::optional<std::string>();
  if (operation_id == "listItems" && arguments.size() == 1) {
    auto vault = arguments.find("query_vault");
    if (vault != arguments.end() && vault->is_string()) return std::optional<std::string>(vault->get<std::string>());
    return fail("Choose a vault ID using query_vault.");
  }
  return fail("Use only the arguments in this 1Password tool's schema.");
}

Result<std::filesystem::path> find_onepassword_program() {
  // The program is handed the service account's token: only an `op` no other user could
  // have put there.
  if (auto found = platform::find_trusted_program("op")) return *found;
  return fail(std::string(kInstall));
}

Result<std::vector<std::string>> onepassword_listing_arguments(const std::optional<std::string>& vault) {
  std::vector<std::string> args;
  if (!vault) {
    args = {"vault", "list"};
  } else {
    if (!is_vault_id(*vault)) return fail("Use a vault ID returned by List vaults.");
    args = {"item", "list", "--vault", *vault};
  }
  args.emplace_back("--format");
  args.emplace_back("json");
  return args;
}

std::map<std::string, std::optional<std::string>> onepassword_child_environment(
    const std::vector<std::pair<std::string, std::string>>& inherited, std::string_view token) {
  std::map<std::string, std::optional<std::string>> env;
  // A bare "OP_" names no 1Password setting, so it passes.
  for (const auto& [name, value] : inherited)
    if (!(starts_with_op_prefix(name) && name.size() > 3)) env[name] = value;
  env[std::string(kTokenVariable)] = std::string(token);
  return env;
}

Result<OrderedJson> read_onepassword_listing(std::string_view output, std::string_view token) {
  if (output.size() > kOnePasswordOutputLimit) return fail("The 1Password metadata response is too large.");
  const OrderedJson parsed = parse_ordered_json_or_discarded(output);
  if (parsed.is_discarded()) return fail("1Password returned invalid metadata.");
  if (!parsed.is_array()) return fail("1Password did not return a metadata list.");
  OrderedJson shaped = OrderedJson::array();
  for (const auto& element : parsed) {
    OrderedJson entry = OrderedJson::object();
    if (element.is_object())
      for (const char* key : {"id", "name", "title", "category"})
        if (auto it = element.find(key); it != element.end() && it->is_string()) entry[key] = *it;
    shaped.push_back(std::move(entry));
  }
  std::string text = shaped.dump();
  replace_every(text, token, "[redacted]");
  OrderedJson redacted = parse_ordered_json_or_discarded(text);
  if (redacted.is_discarded()) return fail("Could not redact 1Password metadata.");
  return redacted;
}

Task<Result<OrderedJson>> run_onepassword_listing(AsyncRuntime& runtime, std::string token,
                                                  std::optional<std::string> vault,
                                                  std::chrono::milliseconds time_limit) {
  auto program = find_onepassword_program();
  if (!program) co_return std::move(program).error();
  auto args = onepassword_listing_arguments(vault);
  if (!args) co_return std::move(args).error();

  auto options = std::make_shared<platform::SpawnOptions>();
  options->argv.push_back(program->string());
  for (auto& a : *args) options->argv.push_back(std::move(a));
  options->inherit_env = false;
  options->env = onepassword_child_environment(platform::environment_variables(), token);
  options->in = platform::Stdio::null;
  options->out = platform::Stdio::pipe;
  options->err = platform::Stdio::null;  // its text could carry the token

  struct Ran {
    bool started = false;
    platform::ProcessOutput output;
  };
  const platform::SpawnOptions* opts = options.get();
  auto work = [opts, time_limit]() -> Ran {
    auto child = platform::spawn_process(*opts);
    if (!child) return Ran{};
    return Ran{true, platform::communicate(**child, {}, time_limit, kOnePasswordOutputLimit)};
  };
  Ran ran = co_await runtime.run_blocking(std::move(work));
  if (!ran.started) co_return fail(std::string(kInstall));
  if (ran.output.timed_out) co_return fail("1Password did not respond within 25 seconds.");
  if (ran.output.truncated) co_return fail("The 1Password metadata response is too large.");
  if (!ran.output.status.success())
    co_return fail("1Password rejected the request. Check the token and its read-only vault access.");
  co_return read_onepassword_listing(ran.output.out, token);
}

}  // namespace qv::connectors
