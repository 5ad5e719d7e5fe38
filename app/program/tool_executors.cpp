#include "app/program/tool_executors.h"

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/chat/mcp_cards.h"
#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/vault/secure_login.h"
#include "app/vault/sign_in_sites.h"

namespace qv::program {
namespace {

// Every device answer of a bot (its computer, terminal and browser) loses the passwords a
// sign-in typed for it; a background task waiting on a computer names the sign-in form open
// on it.
class SignIns final : public tools::BotSignIns {
 public:
  explicit SignIns(const vault::SecureLoginPending* sign_in) : sign_in_(sign_in) {}
  std::optional<tools::PendingSignIn> pending() const override {
    if (sign_in_ == nullptr) return std::nullopt;
    auto request = sign_in_->current();
    if (!request) return std::nullopt;
    return tools::PendingSignIn{request->companion_id, request->site, sign_in_->before_deadline(request->id)};
  }
  std::string hide_secret_values(std::string_view bot_id, std::string text) const override {
    return vault::hide_secret_values(bot_id, std::move(text));
  }

 private:
  const vault::SecureLoginPending* sign_in_;
};

// An MCP App's card stays with the assistant message of the run that called the tool.
class McpCards final : public tools::McpAppCards {
 public:
  McpCards(std::shared_ptr<chat::Chat> chat, AsyncRuntime* runtime) : chat_(std::move(chat)), runtime_(runtime) {}
  Task<Result<void>> attach(const tools::ToolCallInput& call, OrderedJson card) const override {
    if (call.context == nullptr) co_return fail("MCP App cards need the call's conversation.");
    auto store = [this, &call, &card] {
      return chat::attach_mcp_app_card(*chat_, call.context->thread_key, call.run_id, card);
    };
    co_return co_await run_blocking_on(runtime_, std::move(store));
  }

 private:
  std::shared_ptr<chat::Chat> chat_;
  AsyncRuntime* runtime_;
};

// A run's mark goes to the chat's records, which carry it up the run's lineage.
class OutsideMarks final : public tools::OutsideContentMarks {
 public:
  explicit OutsideMarks(std::shared_ptr<chat::Chat> chat) : chat_(std::move(chat)) {}
  void mark(std::string_view run_id) const override { chat_->threads.mark_outside_content(run_id, now_unix_ms()); }

 private:
  std::shared_ptr<chat::Chat> chat_;
};

}  // namespace

std::shared_ptr<tools::ToolsState> make_tools_state(std::shared_ptr<chat::Chat> chat,
                                                    const approvals::Pending* hook_approvals,
                                                    const vault::SecureLoginPending* sign_in,
                                                    AsyncRuntime* runtime) {
  tools::CoreServices services;
  services.hook_approvals = hook_approvals;
  services.sign_ins = std::make_shared<SignIns>(sign_in);
  services.outside_marks = std::make_shared<OutsideMarks>(chat);
  services.mcp_app_cards = std::make_shared<McpCards>(std::move(chat), runtime);
  return std::make_shared<tools::ToolsState>(std::move(services));
}

}  // namespace qv::program
