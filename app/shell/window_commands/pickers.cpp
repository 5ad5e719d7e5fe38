// The file pickers and the save dialog of the inbox: one dialog request each, shown on the
// main loop, answered through a one-shot channel that closes when the dialog's callback is
// dropped unanswered.
#include <boost/asio/use_awaitable.hpp>

#include "app/core/mutex.h"
#include "app/core/utf8.h"
#include "app/platform/dialogs.h"
#include "app/async/main_loop.h"
#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/inbox.h"

namespace qv::shell::window_commands {

namespace {

using platform::DialogChoice;

// Shared by the dialog's callback and the waiting coroutine, which may run on different threads.
// It ends once, either with `value` set or with `closed` true, never both. `wake` is set only
// while a waiter is suspended.
struct Channel {
  qv::Mutex mu;
  std::optional<Result<DialogChoice>> value GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  std::function<void()> wake GUARDED_BY(mu);

  // The waiter's wake, taken out so that it runs once the lock is let go.
  std::function<void()> take_wake() REQUIRES(mu) {
    auto taken = std::move(wake);
    // A moved-from std::function has no specified content, so it is cleared explicitly to keep a
    // second caller from waking the waiter again.
    wake = nullptr;
    return taken;
  }
};

// The sending end; dropping the last copy of the callback closes the channel.
struct Sender {
  explicit Sender(std::shared_ptr<Channel> channel) : ch(std::move(channel)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<Channel> ch;
  ~Sender() {
    std::function<void()> wake;
    {
      qv::MutexLock lock(ch->mu);
      // This also runs after a normal answer; `value` is then set, so the channel is not marked
      // closed, and the wake has already been taken.
      if (!ch->value) ch->closed = true;
      wake = ch->take_wake();
    }
    if (wake) wake();
  }
  void send(Result<DialogChoice> answer) {
    std::function<void()> wake;
    {
      qv::MutexLock lock(ch->mu);
      // The first answer wins and later ones are dropped. The value is stored before the wake
      // runs, so the resumed waiter finds it.
      if (ch->value || ch->closed) return;
      ch->value.emplace(std::move(answer));
      wake = ch->take_wake();
    }
    if (wake) wake();
  }
};

// The dialog's answer; none when the dialog ended without one, or when the program has no
// dialogs to show.
Task<std::optional<Result<DialogChoice>>> run_dialog(const ipc::Caller& caller, platform::FileDialogRequest request) {
  auto* shown_by = caller.state().find<platform::FileDialogs>();
  if (shown_by == nullptr) co_return std::nullopt;
  platform::FileDialogs& dialogs = *shown_by;
  auto ch = std::make_shared<Channel>();
  {
    // The block matters: it ends this coroutine's own hold on the sender before the wait. A copy
    // kept in the frame would stop the channel from closing, and a dialog dropped unanswered would
    // leave the coroutine suspended for good.
    auto sender = std::make_shared<Sender>(ch);
    platform::DialogDone done = [sender](Result<DialogChoice> answer) { sender->send(std::move(answer)); };
    auto show = [&dialogs, request = std::move(request), done = std::move(done)]() mutable {
      dialogs.show(request, std::move(done));
    };
    auto* loop = caller.state().find<MainLoop>();
    // The dialog is shown on the main loop. If this already is the loop's thread, or there is no
    // loop, it is shown directly.
    if (loop != nullptr && !loop->on_loop_thread()) loop->post(std::move(show));
    else show();
  }

  auto initiate = [ch](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable target and the coroutine's handler can only be moved, so it
    // is held through a shared pointer. Posting to its executor resumes the coroutine there, not
    // inside the dialog's callback.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [shared, executor] { asio::post(executor, [shared]() mutable { (*shared)(); }); };
    bool ended = false;
    {
      qv::MutexLock lock(ch->mu);
      // The check and the storing of `wake` share one lock. An answer that came before this point
      // resumes at once, and a later one finds `wake` set, so neither is missed.
      ended = ch->value || ch->closed;
      if (!ended) ch->wake = resume;
    }
    if (ended) resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);

  qv::MutexLock lock(ch->mu);
  if (!ch->value) co_return std::nullopt;
  co_return std::move(*ch->value);
}

Result<std::string> entry_text(const std::string& entry) {
  auto path = platform::dialog_entry_path(entry);
  if (!path) return std::move(path).error();
  return lossy_utf8(path->native());
}

}  // namespace

Task<Result<Json>> pick_file(const ipc::Caller& caller) {
  platform::FileDialogRequest request{platform::DialogForm::open_one, std::string(caller.label()), "Attach a file",
                                      std::nullopt};
  auto answer = co_await run_dialog(caller, std::move(request));
  // Three layers are unwrapped in turn: no answer at all, a dialog that failed, and an answer
  // without a choice. The last is not an error and gives null.
  if (!answer) co_return fail("File picker closed unexpectedly.");
  if (!*answer) co_return std::move(*answer).error();
  const DialogChoice& choice = answer->value();
  if (!choice || choice->empty()) co_return Json(nullptr);
  auto text = entry_text(choice->front());
  if (!text) co_return std::move(text).error();
  co_return Json(*text);
}

Task<Result<Json>> pick_files(const ipc::Caller& caller) {
  platform::FileDialogRequest request{platform::DialogForm::open_many, std::string(caller.label()), "Attach files",
                                      std::nullopt};
  auto answer = co_await run_dialog(caller, std::move(request));
  if (!answer) co_return fail("File picker closed unexpectedly.");
  if (!*answer) co_return std::move(*answer).error();
  Json list = Json::array();
  const DialogChoice& choice = answer->value();
  // No choice gives an empty array here, where pick_file gives null. One entry that cannot be
  // turned into a path fails the whole request, so a partial list is never returned.
  if (!choice) co_return list;
  for (const auto& entry : *choice) {
    auto text = entry_text(entry);
    if (!text) co_return std::move(text).error();
    list.push_back(*text);
  }
  co_return list;
}

Task<Result<Json>> save_inbox_file(const ipc::Caller& caller, std::string path) {
  if (caller.label() != "workspace") co_return fail("Not available here.");
  // Resolved before the dialog appears, so a file that is gone is refused without asking for a
  // destination. copy_inbox_file opens it again after the wait, so a removal in the meantime is
  // reported as an error.
  auto source = resolve_inbox_path(path);
  if (!source) co_return std::move(source).error();
  platform::FileDialogRequest request{platform::DialogForm::save, std::string(caller.label()), "Save a copy",
                                      lossy_utf8(source->filename().native())};
  auto answer = co_await run_dialog(caller, std::move(request));
  if (!answer) co_return fail("Save dialog closed unexpectedly.");
  if (!*answer) co_return std::move(*answer).error();
  const DialogChoice& choice = answer->value();
  if (!choice || choice->empty()) co_return Json(nullptr);
  auto destination = platform::dialog_entry_path(choice->front());
  if (!destination) co_return std::move(destination).error();
  if (auto copied = copy_inbox_file(*source, *destination); !copied) co_return std::move(copied).error();
  // The answer is the entry as the dialog gave it, not the converted path used for the copy.
  co_return Json(choice->front());
}

}  // namespace qv::shell::window_commands
