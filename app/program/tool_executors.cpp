#include "app/program/tool_executors.h"

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/chat/mcp_cards.h"
#include "app/core/log.h"
#include "app/vault/secure_login.h"
#include "app/vault/sign_in_sites.h"

namespace qv::program {

std::shared_ptr<tools::ToolsState> make_tools_state(std::shared_ptr<chat::Chat> chat,
                                                    const approvals::Pending* hook_approvals,
                                                    const vault::SecureLoginPending* sign_in,
                                                    AsyncRuntime* runtime) {
  tools::CoreServices services;
  services.hook_approvals = hook_approvals;
  services.log = [](std::string_view line) { append_app_log(line); };
  // Every device answer of a bot (its computer, terminal and browser) loses the passwords a
  // sign-in typed for it.
  services.hide_secret_values = [](std::string_view bot_id, std::string text) {
    return vault::hide_secret_values(bot_id, std::move(text));
  };
  // A background task waiting on a computer names the sign-in form open on it.
  if (sign_in != nullptr)
    services.pending_sign_in = [sign_in]() -> std::optional<tools::PendingSignIn> {
      auto request = sign_in->current();
      if (!request) return std::nullopt;
      return tools::PendingSignIn{request->companion_id, request->site, sign_in->before_deadline(request->id)};
    };
  // An MCP App's card stays with the assistant message of the run that called the tool.
  services.attach_mcp_app_card = [chat, runtime](const tools::ToolCallInput& call,
                                                 OrderedJson card) -> Task<Result<void>> {
    if (call.context == nullptr) co_return fail("MCP App cards need the call's conversation.");
    auto store = [&chat, &call, &card] {
      return chat::attach_mcp_app_card(*chat, call.context->thread_key, call.run_id, card);
    };
    co_return co_await run_blocking_on(runtime, std::move(store));
  };
  return std::make_shared<tools::ToolsState>(std::move(services));
}

}  // namespace qv::program
