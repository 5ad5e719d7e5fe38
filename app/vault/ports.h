#pragma once
// The services a sign-in takes from the areas that own them. Each is a small interface here;
// the owning module implements it and manages it (`manage<Port>`), and the vault module
// points the sign-in's slots at them once every module is installed (`need`), so a start
// without one fails with the port named. A `SecureSignIn` made by hand (tests) may leave a
// port null: the answer of each null is given at its slot.
//
// Thread safety: many turns call a port at once; an implementation guards its own state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::vault {

struct DesktopCapture {
  std::optional<std::string> png;
  std::optional<std::string> provider;  // "InstaBox" or "Daytona" for a cloud computer
};

// The companion's bot computer, each step under its computer lock.
class BotDesktop {
 public:
  virtual ~BotDesktop() = default;
  // Refused when off or while the person holds control; woken, then captured.
  virtual Task<Result<DesktopCapture>> capture(std::string companion_id) const = 0;
  // Types both values into the focused window and presses Return.
  virtual Task<Result<void>> type(std::string companion_id, std::string username, std::string password) const = 0;
};

// The companion's bot browser, each step under its browser lock.
class BotBrowser {
 public:
  virtual ~BotBrowser() = default;
  // "login_form" or "login_fill"; refused ("The user has control of this browser. ...")
  // while the person holds control.
  virtual Task<Result<OrderedJson>> request(std::string companion_id, std::string operation,
                                            OrderedJson payload) const = 0;
  virtual bool human_control(std::string_view companion_id) const = 0;
};

// The chat as the channel approvals record it: the connection and the chat within it.
struct ChatRoute {
  std::string connection;
  std::string chat;
  bool operator==(const ChatRoute&) const = default;
};

// A live background task's entry; no route when it answers no chat (a room's or a group's
// work, or the person's own).
struct LiveTask {
  std::string task_id;
  std::optional<ChatRoute> route;
};

// What the channel core and the background work know of the chat a turn answers. Each read
// takes its registry's own lock once; the task reads touch the store.
class ChatRoutes {
 public:
  virtual ~ChatRoutes() = default;
  // The chat a channel reply running in this conversation answers.
  virtual std::optional<ChatRoute> running_reply(std::string_view conversation_id) const = 0;
  // The live entry of a background task, by its id.
  virtual std::optional<LiveTask> live_task(std::string_view task_id) const = 0;
  // Every live background task's entry.
  virtual std::vector<LiveTask> live_tasks() const = 0;
  // The run id of the turn that scheduled the stored task; none when it has none or is gone.
  virtual std::optional<std::string> scheduling_run(std::string_view task_id) const = 0;
};

// The words of a sign-in request: the program's language and the companion's name.
class SignInNames {
 public:
  virtual ~SignInNames() = default;
  virtual std::string language() const = 0;
  // "" for a companion that is not there.
  virtual std::string companion_name(std::string_view companion_id) const = 0;
};

// The account's sign-in check with this prompt text, on a blocking thread: verified or not.
class AccountCheck {
 public:
  virtual ~AccountCheck() = default;
  virtual Task<Result<bool>> unlock(std::string prompt) const = 0;
};

}  // namespace qv::vault
