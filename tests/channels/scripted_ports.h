/*
 * Stands in for the services the channel core calls, so a test can decide their answers and record
 * what they were asked. Each struct implements one port and holds public std::function members;
 * its overrides read those members at the time of the call, so a test may set or replace them
 * after the core already points at the struct. The struct must outlive the calls and tasks made
 * through it, since the coroutines reach their functions through it.
 */
#pragma once
// The channel core's ports as a test scripts them: each method calls the test's function,
// or gives the neutral answer (none, empty, false, nothing done) while the test set none.
// A test points the state's slots at the ones it uses.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/chat_commands.h"
#include "app/channels/model_menu.h"
#include "app/channels/ports.h"
#include "app/channels/services.h"
#include "app/companions/companions.h"

namespace qv::channels::test_support {

// With no run set a turn fails with a sentence, so a test that forgets to script the chat sees an
// error, not an empty reply.
struct ScriptedChat final : ChannelChat {
  std::function<Task<Result<ChannelTurnRun>>(ChannelTurnInput)> run;
  std::function<void(std::string thread_key, std::string text)> append;
  std::function<std::optional<std::string>(const std::string& thread_key)> active;

  // The input is taken by value, so the coroutine owns it until it is moved into the test's
  // function.
  Task<Result<ChannelTurnRun>> run_turn(ChannelTurnInput input) override {
    if (!run) co_return fail("The chat engine is unavailable.");
    co_return co_await run(std::move(input));
  }
  void append_user_message(std::string thread_key, std::string text) override {
    if (append) append(std::move(thread_key), std::move(text));
  }
  std::optional<std::string> active_conversation(const std::string& thread_key) override {
    return active ? active(thread_key) : std::nullopt;
  }
};

// Answers nullopt where a decision is not scripted, which leaves the caller to go on without one.
// A test can script one decision and leave the others unset.
struct ScriptedDecisions final : ChannelDecisions {
  std::function<Task<std::optional<UrgencyRating>>(std::string text)> urgency;
  std::function<Task<std::optional<std::string>>(std::string running, std::string message)> busy;
  std::function<Task<std::optional<std::string>>(std::string state_json)> mode;
  std::function<void(std::string_view thread_key, chat::ReplyRoute mode)> keep_route;
  std::function<std::string(const std::string& thread_key)> earlier;

  Task<std::optional<UrgencyRating>> classify_urgency(std::string text) override {
    if (!urgency) co_return std::nullopt;
    co_return co_await urgency(std::move(text));
  }
  // The TurnDecisions pointer is not passed on, so a scripted answer cannot depend on it;
  // reply_mode drops it in the same way.
  Task<std::optional<std::string>> route_while_busy(std::string running, std::string message,
                                                    extension::TurnDecisions*) override {
    if (!busy) co_return std::nullopt;
    co_return co_await busy(std::move(running), std::move(message));
  }
  Task<std::optional<std::string>> reply_mode(std::string state_json, extension::TurnDecisions*) override {
    if (!mode) co_return std::nullopt;
    co_return co_await mode(std::move(state_json));
  }
  void set_thread_route(std::string_view thread_key, chat::ReplyRoute route) override {
    if (keep_route) keep_route(thread_key, route);
  }
  // An empty string means no earlier requests were scripted.
  std::string recent_requests(const std::string& thread_key) override {
    return earlier ? earlier(thread_key) : std::string();
  }
};

// Lets a test watch threads enter and leave; it keeps no list of its own, so a test that needs the
// running set must record it in on_enter and on_leave.
struct ScriptedThreads final : RunningThreads {
  std::function<void(const RunningChannelThread&)> on_enter;
  std::function<void(const std::string& thread_key)> on_leave;
  std::function<std::function<void()>(const RunningChannelThread&)> first_line;

  void enter(const RunningChannelThread& thread) override {
    if (on_enter) on_enter(thread);
  }
  void leave(const std::string& thread_key) override {
    if (on_leave) on_leave(thread_key);
  }
  // Returns a function for the caller to keep. Unset, that function is itself empty, and calling
  // an empty std::function throws, so it has to be tested first.
  std::function<void()> start_first_line(const RunningChannelThread& thread) override {
    return first_line ? first_line(thread) : std::function<void()>();
  }
};

// Reading tasks gives empty lists when unscripted, but changing one fails with a sentence, so a
// redirect or cancel cannot seem to have worked by default.
struct ScriptedTasks final : ChatTasks {
  std::function<std::vector<ChatTask>(std::string_view connection_id, std::string_view chat_key)> listed;
  std::function<Result<void>(std::string_view task_id, std::string update)> redirected;
  std::function<Result<void>(std::string_view task_id)> cancelled;

  // The ids of a chat whose records do not all read; unset: those `listed` gives.
  std::function<std::vector<std::string>(std::string_view connection_id, std::string_view chat_key)> listed_ids;

  std::vector<ChatTask> live(std::string_view connection_id, std::string_view chat_key) override {
    return listed ? listed(connection_id, chat_key) : std::vector<ChatTask>();
  }
  std::vector<std::string> live_ids(std::string_view connection_id, std::string_view chat_key) override {
    // Setting listed_ids lets the two lists differ: with ids "a" and "b" here and only "a" from
    // listed, task "b" is live but cannot be read. Unset, the ids are taken from live() and the
    // two agree.
    if (listed_ids) return listed_ids(connection_id, chat_key);
    std::vector<std::string> ids;
    for (const auto& task : live(connection_id, chat_key)) ids.push_back(task.id);
    return ids;
  }
  Result<void> redirect(std::string_view task_id, std::string update) override {
    if (!redirected) return fail("No task can be redirected.");
    return redirected(task_id, std::move(update));
  }
  Result<void> cancel(std::string_view task_id) override {
    if (!cancelled) return fail("No task can be cancelled.");
    return cancelled(task_id);
  }
};

// Nothing is pending or waiting unless scripted. No state links the members: resolving a request
// through answered does not change what is_waiting says, so a test that needs this must share a
// variable between them.
struct ScriptedApprovals final : ChannelApprovals {
  std::function<bool()> pending;
  std::function<bool(std::string_view request_id)> is_waiting;
  std::function<void(std::string request_id, std::string decision, std::optional<std::string> reason)> answered;
  std::function<std::function<void()>(const std::string& thread_key, std::string note)> noted;
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view, std::string_view)> run_chat;

  // The first operand guards the second: an unset function gives false and is not called.
  bool any_pending() override { return pending && pending(); }
  bool waiting(std::string_view request_id) override { return is_waiting && is_waiting(request_id); }
  void resolve(std::string request_id, std::string decision, std::optional<std::string> reason) override {
    if (answered) answered(std::move(request_id), std::move(decision), std::move(reason));
  }
  // The returned function may be empty, as with start_first_line, and needs the same test before
  // it is called.
  std::function<void()> note(const std::string& thread_key, std::string text) override {
    return noted ? noted(thread_key, std::move(text)) : std::function<void()>();
  }
  // Gives the pair the test chose for a conversation and run, or nullopt when no such run is
  // scripted.
  std::optional<std::pair<std::string, std::string>> background_run_chat(std::string_view conversation_id,
                                                                          std::string_view run_id) override {
    return run_chat ? run_chat(conversation_id, run_id) : std::nullopt;
  }
};

// on_command, on_menu and on_press have no fallback here: set them before the core can reach the
// matching method, because awaiting through an empty std::function throws std::bad_function_call.
// Only matches answers without a script.
struct ScriptedMenus final : ModelMenus {
  std::function<Task<std::string>(companions::Companion companion, std::string argument)> on_command;
  std::function<Task<ButtonMenu>(std::string companion_id)> on_menu;
  std::function<Task<ButtonMenu>(std::string companion_id, std::string data)> on_press;
  std::function<Task<std::optional<ButtonMenu>>(std::string companion_id, std::string argument)> on_matches;

  Task<std::string> command(companions::Companion companion, std::string argument) override {
    co_return co_await on_command(std::move(companion), std::move(argument));
  }
  Task<ButtonMenu> menu(std::string companion_id) override { co_return co_await on_menu(std::move(companion_id)); }
  Task<ButtonMenu> press(std::string companion_id, std::string data) override {
    co_return co_await on_press(std::move(companion_id), std::move(data));
  }
  Task<std::optional<ButtonMenu>> matches(std::string companion_id, std::string argument) override {
    // With nullopt there is no menu of matches for the argument, which differs from a menu that
    // has no buttons.
    if (!on_matches) co_return std::nullopt;
    co_return co_await on_matches(std::move(companion_id), std::move(argument));
  }
};

// The actions that would change something fail with a sentence when unscripted, so a command's
// error path can be tested with no set-up.
struct ScriptedActions final : ChatCommandActions {
  std::function<std::string(const companions::Companion&)> text;
  std::function<Result<void>(std::string thread_key)> fresh;
  std::function<Result<bool>(bool paused)> pause;
  std::function<Result<void>(const companions::Companion&)> save;

  std::string model_text(const companions::Companion& companion) override {
    // A fixed text, so a test can compare a whole answer that includes the model without scripting
    // it.
    return text ? text(companion) : "no model (not available)";
  }
  Result<void> new_conversation(std::string thread_key) override {
    if (!fresh) return fail("The chat store is not available.");
    return fresh(std::move(thread_key));
  }
  // The bool inside the Result is whatever the test's function returns; the requested value is not
  // echoed by itself.
  Result<bool> set_paused(bool paused) override {
    if (!pause) return fail("The pause is not available.");
    return pause(paused);
  }
  Result<void> save_companion(const companions::Companion& companion) override {
    if (!save) return fail("The companion store is not available.");
    return save(companion);
  }
};

// Lists, runs and switches are scripted apart. Switching a routine does not alter what listed
// returns later unless the test's functions share the data.
struct ScriptedRoutines final : ChatRoutines {
  std::function<Result<std::vector<ChatRoutine>>(std::string_view companion_id)> listed;
  std::function<Result<ChatRoutine>(std::string_view routine_id)> ran;
  std::function<Result<ChatRoutine>(std::string_view routine_id, bool enabled)> switched;

  Result<std::vector<ChatRoutine>> list(std::string_view companion_id) override {
    // A failure, not an empty list, so an unscripted port differs from a companion that has no
    // routines.
    if (!listed) return fail("The routines are not available.");
    return listed(companion_id);
  }
  Result<ChatRoutine> run(std::string_view routine_id) override {
    if (!ran) return fail("Routine runs are not available.");
    return ran(routine_id);
  }
  Result<ChatRoutine> set_enabled(std::string_view routine_id, bool enabled) override {
    if (!switched) return fail("The routines are not available.");
    return switched(routine_id, enabled);
  }
};

// Decides in two stages: the optional says at once whether the message is a command, and the Task
// inside it gives the text later.
struct ScriptedCommands final : CommandAnswers {
  std::function<std::optional<Task<std::string>>(const ChannelConnection&, const InboundMessage&, bool owner,
                                                 const Abilities&)>
      answered;

  std::optional<Task<std::string>> answer(const ChannelConnection& connection, const InboundMessage& message,
                                          bool owner, const Abilities& abilities) override {
    // Not a coroutine, so a message that is no command is known without awaiting anything. The
    // arguments after this are passed by reference; a scripted task that reads them after it
    // suspends needs its own copies.
    if (!answered) return std::nullopt;
    return answered(connection, message, owner, abilities);
  }
};

}  // namespace qv::channels::test_support
