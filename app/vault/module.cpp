#include "app/vault/module.h"

#include <memory>

#include "app/async/runtime.h"
#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/platform/account.h"
#include "app/platform/session_lock.h"
#include "app/settings/credentials.h"
#include "app/tools/definitions.h"
#include "app/tools/tools.h"
#include "app/vault/commands.h"
#include "app/vault/service.h"
#include "app/vault/tool_credentials.h"

namespace qv::vault {

namespace {

// `secrets` action=list: credential metadata, read on the blocking pool.
tools::ToolExecutor secrets_executor(std::shared_ptr<Vault> vault, AsyncRuntime* runtime) {
  return [vault, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    std::string query;
    if (call.arguments.is_object() && call.arguments.contains("query") && call.arguments["query"].is_string())
      query = call.arguments["query"].get<std::string>();
    auto job = [vault, query] { return vault_tool_entries(*vault, query); };
    Result<std::string> listed;
    if (runtime != nullptr)
      listed = co_await runtime->run_blocking(std::move(job));
    else
      listed = job();
    if (!listed) co_return tools::error_result(listed.error().message);
    co_return tools::ToolResult{std::move(*listed), std::nullopt};
  };
}

}  // namespace

void install(extension::Modules& m) {
  VaultParts parts;
  parts.credentials = m.require<settings::Credentials>();
  parts.data_dir = app_data_dir();
  parts.session = platform::open_session_lock();
  parts.prompt = platform::open_credential_prompt();
  parts.check_account = [](std::string_view password) { return platform::check_account_password(password); };
  auto vault = std::make_shared<Vault>(std::move(parts));
  m.manage(vault);
  install_program_vault(vault);
  register_commands(m.commands());
  if (auto* tools_state = m.find<tools::ToolsState>()) {
    tools_state->definitions.secrets = [] { return tools::secrets_tool_definition(); };
    m.check(tools_state->executors.add("secrets", secrets_executor(vault, m.runtime())));
  }
}

}  // namespace qv::vault
