/*
 * Recognises slash commands in chat messages and produces their reply text. answer_chat_command()
 * parses the text, checks the sender's rights and returns a task, or nothing for an ordinary
 * message. The task first runs answer_in_place() on a blocking thread, where most commands are
 * answered from the stores and services; /model and /skills go on to their own asynchronous
 * handlers. Services may be null, and a command that needs a missing one replies with a sentence
 * saying so or reports nothing running. Failures too come back as reply text, not as errors.
 */
#include "app/channels/chat_commands.h"

#include <fmt/format.h>

#include <array>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/reply_turn.h"
#include "app/channels/store.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::channels {

namespace {

using K = ChatCommandKind;

// Feeds the help text and chat_command_table(), in this order. It does not drive parsing: a new
// command needs a line here and a branch in command_of_word(), where the aliases live.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> HELP_TABLE{{
    {"status", "Companion, model and what is running"},
    {"new", "Start a fresh conversation"},
    {"stop", "Stop the current reply and background work"},
    {"pause", "Pause every companion until /resume"},
    {"resume", "Let companions work again"},
    {"model", "Show or change the model"},
    {"computer", "Turn computer control on or off"},
    {"coding", "Turn coding tools on or off"},
    {"connectors", "Turn connectors on or off"},
    {"skills", "List skills, turn one on or off"},
    {"tasks", "Background work for this chat"},
    {"routines", "List routines, pause, resume or run one"},
    {"help", "All commands"},
}};

// The label is what replies call the tool, the word is the command that switches it.
struct ToolInfo {
  std::string_view label;
  std::string_view word;
};
// Indexed by the numeric value of ToolToggleKind, so the order here has to follow the enum's.
constexpr std::array<ToolInfo, 3> TOOLS{{{"Computer control", "computer"}, {"Coding tools", "coding"},
                                         {"Connectors", "connectors"}}};

// Returns a reference into the companion passed in: writing through it changes that object, which
// must outlive the reference.
bool& tool_flag(companions::Companion& c, ToolToggleKind kind) {
  switch (kind) {
    case ToolToggleKind::coding: return c.coding_tools;
    case ToolToggleKind::connectors: return c.mcp_tools;
    case ToolToggleKind::computer: break;
  }
  return c.computer_use;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view on_off(bool on) { return on ? "on" : "off"; }

// Decodes one code point at `i` (advancing it); malformed bytes read as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the sequence length. For "ã", bytes C3 A3, C3 >> 5 is 6, so two bytes:
  // 0x03 shifted left by 6, joined with 0x23, gives U+00E3.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A stray or cut-off lead byte uses up just one byte, so `i` moves forward on each call and the
  // callers' loops end.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += n;
  return cp;
}

// Covers the wide and no-break spaces as well as the ASCII ones, so a command typed with a phone
// or East Asian keyboard still splits from its argument.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Expects a word already in lower case. Aliases map to the same command, and an unknown word is
// kept in `word` so that the reply can name it.
std::optional<ChatCommand> command_of_word(const std::string& word) {
  auto is = [&word](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (word == w) return true;
    return false;
  };
  ChatCommand c;
  if (is({"start", "help", "commands"})) c.kind = K::help;
  else if (is({"status"})) c.kind = K::status;
  else if (is({"new", "reset"})) c.kind = K::new_chat;
  else if (is({"stop", "cancel"})) c.kind = K::stop;
  else if (is({"pause", "pausar"})) c = ChatCommand{.kind = K::pause, .pause = true};
  else if (is({"resume", "retomar"})) c = ChatCommand{.kind = K::pause, .pause = false};
  else if (is({"computer"})) c = ChatCommand{.kind = K::tool_toggle, .tool = ToolToggleKind::computer};
  else if (is({"coding"})) c = ChatCommand{.kind = K::tool_toggle, .tool = ToolToggleKind::coding};
  else if (is({"mcp", "connectors"})) c = ChatCommand{.kind = K::tool_toggle, .tool = ToolToggleKind::connectors};
  else if (is({"model"})) c.kind = K::model;
  else if (is({"skills", "skill"})) c.kind = K::skills;
  else if (is({"tasks"})) c.kind = K::tasks;
  else if (is({"routines", "routine"})) c.kind = K::routines;
  else c.word = word;
  return c;
}

// For the other commands the rest of the message is dropped, so "/stop please" acts as "/stop".
bool keeps_argument(K kind) {
  return kind == K::tool_toggle || kind == K::model || kind == K::skills || kind == K::routines;
}

// Loaded anew for each command, so the answer reflects the present settings. Without a settings
// service the defaults apply; a failed load gives nothing, whatever its cause. The companion store
// itself is dereferenced and must be set.
std::optional<companions::Companion> chat_companion(const ChannelsState& state, const ChannelConnection& connection) {
  const settings::Settings live =
      state.services.settings ? state.services.settings->settings() : settings::default_settings();
  auto companion = companions::load_companion(*state.services.companions, connection.companion_id, companions::companion_settings(live));
  if (!companion) return std::nullopt;
  return std::move(*companion);
}

// Works without a companion, so help still answers after the companion was removed.
std::string help_reply(const std::optional<companions::Companion>& companion) {
  std::vector<std::string> lines{"Quonvelli commands"};
  command_help_line(lines);
  lines.emplace_back();
  lines.push_back(fmt::format("Anything else you write goes to {}.", companion ? companion->name : "Your companion"));
  return join(lines, "\n");
}

// A copy of the two facts, so no pointer to the BusyChat is used after with_entry() returns.
struct BusyView {
  bool running = false;
  std::uint64_t waiting = 0;
};

BusyView busy_view(ChannelsState& state, std::string_view connection_id, std::string_view chat_key) {
  BusyView view;
  state.busy_chats.with_entry(busy_chat_key(connection_id, chat_key), [&view](BusyChat* chat) {
    // No entry for the chat means idle with nothing waiting.
    if (chat == nullptr) return;
    view.running = chat->stop != nullptr;
    view.waiting = chat->waiting;
  });
  return view;
}

std::vector<ChatTask> chat_tasks(const ChatCommandServices& services, std::string_view connection_id,
                                 std::string_view chat_key) {
  // Without a task service the chat counts as having no background work.
  if (!services.tasks) return {};
  return services.tasks->live(connection_id, chat_key);
}

// Every live one, also those whose stored record does not read: these still run.
std::vector<std::string> chat_task_ids(const ChatCommandServices& services, std::string_view connection_id,
                                       std::string_view chat_key) {
  if (!services.tasks) return {};
  return services.tasks->live_ids(connection_id, chat_key);
}

std::string status_reply(ChannelsState& state, const ChatCommandServices& services,
                         const ChannelConnection& connection, const InboundMessage& message,
                         const companions::Companion& companion) {
  const std::string model = services.actions ? services.actions->model_text(companion) : "no model (not available)";
  const BusyView busy = busy_view(state, connection.id, message.chat_key);
  std::string now = "idle";
  // Waiting messages are mentioned only while a reply runs: two of them give "replying, 2 more
  // waiting".
  if (busy.running) now = busy.waiting == 0 ? "replying" : fmt::format("replying, {} more waiting", busy.waiting);
  // The task number counts live ids, so it can be higher than the number of lines /tasks shows.
  return fmt::format(
      "{}\nModel: {}\nComputer control: {} · Coding tools: {} · Connectors: {}\nNow: {}\nBackground tasks: {}\n"
      "Channel: {} ({})",
      companion.name, model, on_off(companion.computer_use), on_off(companion.coding_tools),
      on_off(companion.mcp_tools), now, chat_task_ids(services, connection.id, message.chat_key).size(), connection.name,
      channel_provider_label(connection.provider));
}

std::string new_reply(ChannelsState& state, const ChatCommandServices& services, const ChannelConnection& connection,
                      const InboundMessage& message, const companions::Companion& companion) {
  // Refused while a reply runs, because that reply still belongs to the conversation about to be
  // replaced.
  if (busy_view(state, connection.id, message.chat_key).running)
    return "A reply is still running. Send /stop first, then /new.";
  // Built from companion, provider, connection and chat, so a fresh start in one chat leaves the
  // companion's other chats alone.
  const std::string key = channel_conversation_key(companion.id, companion.provider, connection.id, message.chat_key);
  Result<void> started = services.actions ? services.actions->new_conversation(key)
                                                   : Result<void>(fail("The chat store is not available."));
  if (!started) return "Could not start a new conversation: " + started.error().message;
  return fmt::format("Started a new conversation with {}.", companion.name);
}

// Only 1 is singular: "1 background task", but "0 background tasks".
std::string plural(std::uint64_t n, std::string_view thing) {
  return fmt::format("{} {}{}", n, thing, n == 1 ? "" : "s");
}

// Stops three things: the running reply, the messages queued behind it and the chat's background
// tasks. The answer lists only what was really stopped, such as "Stopped the current reply, 2
// waiting messages."
std::string stop_reply(ChannelsState& state, const ChatCommandServices& services, const ChannelConnection& connection,
                       const InboundMessage& message) {
  bool stopped_reply = false;
  std::uint64_t waiting = 0;
  state.busy_chats.with_entry(busy_chat_key(connection.id, message.chat_key), [&](BusyChat* chat) {
    if (chat == nullptr) return;
    // Raised even when no reply is running, as long as the chat has an entry.
    ++chat->stop_count;
    if (chat->stop) {
      chat->stop->request();
      stopped_reply = true;
    }
    // Reads and clears the count in one step inside the entry, so a second /stop does not report
    // the same messages again.
    waiting = std::exchange(chat->waiting, 0);
  });
  // Only successful cancels count, so a task that could not be cancelled is left out of the reply.
  // Without a task service the id list is empty and the pointer is not touched.
  std::uint64_t cancelled = 0;
  for (const auto& id : chat_task_ids(services, connection.id, message.chat_key))
    if (services.tasks->cancel(id)) ++cancelled;
  std::vector<std::string> parts;
  if (stopped_reply) parts.emplace_back("the current reply");
  if (waiting > 0) parts.push_back(plural(waiting, "waiting message"));
  if (cancelled > 0) parts.push_back(plural(cancelled, "background task"));
  if (parts.empty()) return "Nothing is running.";
  return fmt::format("Stopped {}.", join(parts, ", "));
}

std::string pause_reply(const ChatCommandServices& services, bool pause) {
  Result<bool> now = services.actions ? services.actions->set_paused(pause)
                                         : Result<bool>(fail("The pause is not available."));
  if (!now) return "Could not change the pause: " + now.error().message;
  // The wording follows the state that set_paused() reports back, not the one asked for.
  return *now ? "Paused every companion. Nothing starts until you send /resume." : "Companions can work again.";
}

// Any kind besides model and skills reads as "routines", so a further kind needs its own case.
std::string_view command_name(K kind) {
  switch (kind) {
    case K::model: return "model";
    case K::skills: return "skills";
    default: return "routines";
  }
}

// A whole number with an optional leading "+".
std::optional<std::size_t> whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // At most nine digits, so the largest value is 999999999 and the sum below cannot overflow even
  // a 32-bit size. A lone "+" is empty by now and refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// The first word (up to white space) and the trimmed rest.
std::pair<std::string, std::string> first_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // The position before decoding ends the word, while `i` has already moved past the space:
    // "pause  3" gives "pause" and "3". Text starting with a space would give an empty word, so
    // the caller trims first.
    std::size_t at = i;
    if (unicode_space(next_code_point(text, i))) return {std::string(text.substr(0, at)), trim(text.substr(i))};
  }
  return {std::string(text), ""};
}

}  // namespace

// With no argument it lists the routines; otherwise the first word picks the action and the rest
// picks the routine.
std::string routines_command(const ChatCommandServices& services, ipc::EventSink* events,
                             const companions::Companion& companion, std::string_view argument) {
  // Read again on each call, so in "/routines pause 2" the number counts in the present list,
  // which may have changed since the user last saw it.
  auto listed = services.routines ? services.routines->list(companion.id)
                                       : Result<std::vector<ChatRoutine>>(fail("The routines are not available."));
  if (!listed) return "Could not read the routines: " + listed.error().message;
  const auto& routines = *listed;
  const std::string arg = trim(argument);
  if (arg.empty()) {
    if (routines.empty())
      return fmt::format("{} has no routines. Ask it to create one, or add one in Quonvelli.", companion.name);
    std::vector<std::string> lines{fmt::format("{}'s routines", companion.name)};
    for (std::size_t i = 0; i < routines.size(); ++i)
      lines.push_back(fmt::format("{}. {} — {} ({})", i + 1, routines[i].name, routines[i].schedule,
                                  routines[i].enabled ? "on" : "paused"));
    lines.emplace_back();
    lines.emplace_back("Send /routines pause 1, /routines resume 1 or /routines run 1.");
    return join(lines, "\n");
  }
  auto [word, rest] = first_word(arg);
  const std::string action = to_lower(word);
  enum class Act { run, pause, resume };
  Act act = Act::run;
  // On/off words are tried after the action words, so "/routines off 2" pauses and "/routines on
  // 2" resumes. Any other first word gets the usage hint, even if it is a routine's name.
  if (action == "run" || action == "now" || action == "rodar") act = Act::run;
  else if (action == "pause" || action == "pausar") act = Act::pause;
  else if (action == "resume" || action == "retomar") act = Act::resume;
  else if (auto on = parse_on_off(word)) act = *on ? Act::resume : Act::pause;
  else return "Send /routines to list them, then pause, resume or run one by number or name.";
  // Points into `listed`, which must stay alive until the reply is built. A rest that reads as a
  // number is a position counted from 1 and is not tried as a name; 0 or one past the end picks
  // nothing.
  const ChatRoutine* chosen = nullptr;
  if (auto n = whole_number(rest)) {
    if (*n >= 1 && *n <= routines.size()) chosen = &routines[*n - 1];
  } else if (!rest.empty()) {
    for (const auto& r : routines)
      if (ascii_iequals(r.id, rest) || ascii_iequals(r.name, rest)) {
        // Id and name are compared without regard to ASCII case; with duplicate names the first in
        // the list wins.
        chosen = &r;
        break;
      }
  }
  if (chosen == nullptr) return "No routine has that number or name. Send /routines for the list.";
  // A run leaves the routine's enabled state as it is and returns here, before the switching
  // below.
  if (act == Act::run) {
    auto ran = services.routines ? services.routines->run(chosen->id)
                                    : Result<ChatRoutine>(fail("Routine runs are not available."));
    if (!ran) return fmt::format("Could not run {}: {}", chosen->name, ran.error().message);
    return fmt::format("{} is running now. Its result goes to {}'s chat in Quonvelli.", chosen->name, companion.name);
  }
  const bool enable = act == Act::resume;
  auto switched = services.routines ? services.routines->set_enabled(chosen->id, enable)
                                               : Result<ChatRoutine>(fail("The routines are not available."));
  if (!switched) return fmt::format("Could not change {}: {}", chosen->name, switched.error().message);
  if (events != nullptr) {
    // The change is already stored at this point, so an exception from the event is swallowed and
    // the user still hears of the success.
    try {
      events->emit_all("routine-changed", OrderedJson{{"companionId", switched->companion_id}});
    } catch (const std::exception&) {
    }
  }
  return fmt::format("{} is {}.", chosen->name, enable ? "on again" : "paused");
}

// Gives nothing for ordinary text and a command for any well-formed slash word, known or not, so a
// mistyped command gets an answer instead of going to the companion.
std::optional<ChatCommand> chat_command_words(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!unicode_space(next_code_point(text, i))) {
      // Steps back to the first character that is not a space, since decoding had already moved
      // past it.
      i = at;
      break;
    }
  }
  // Text that is empty, blank or does not open with a slash is an ordinary message.
  if (i >= text.size() || text[i] != '/') return std::nullopt;
  const std::size_t word_start = ++i;
  std::size_t word_end = text.size();
  while (i < text.size()) {
    std::size_t at = i;
    if (unicode_space(next_code_point(text, i))) {
      word_end = at;
      break;
    }
  }
  std::string_view whole = text.substr(word_start, word_end - word_start);
  // Drops a bot name added to the command: "/status@my_bot" becomes "status". Without an "@",
  // find() returns npos and substr() keeps the whole word.
  std::string word(whole.substr(0, whole.find('@')));
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The length limit and the character test below keep slash-led text from being taken as a
  // command: "/usr/bin" has a second slash in its word and stays an ordinary message.
  if (word.empty() || word.size() > 32) return std::nullopt;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  auto command = command_of_word(word);
  // When no space followed the word, word_end is the text's size and the argument comes out empty.
  if (command && keeps_argument(command->kind)) command->argument = trim(text.substr(word_end));
  return command;
}

// The table is a constant with static storage, so the span stays valid.
std::span<const std::pair<std::string_view, std::string_view>> chat_command_table() { return HELP_TABLE; }

void command_help_line(std::vector<std::string>& lines) {
  for (auto [command, description] : HELP_TABLE) lines.push_back(fmt::format("/{} — {}", command, description));
}

// Accepts English and Portuguese words in any case. No value means the word is neither, which
// callers answer with a hint instead of guessing.
std::optional<bool> parse_on_off(std::string_view word) {
  const std::string w = to_lower(word);
  for (std::string_view on : {"on", "1", "yes", "sim", "true", "ligar", "enable", "ligado"})
    if (w == on) return true;
  for (std::string_view off : {"off", "0", "no", "nao", "não", "false", "disable", "desligar", "desligado"})
    if (w == off) return false;
  return std::nullopt;
}

// True when a sender recorded in this chat is listed as an owner for the same connection. Each
// database failure also gives true, so that chat_command_allowed() then refuses /new and /stop to
// anyone but an owner.
bool owner_in_chat(const ChannelsStore& store, std::string_view connection_id, std::string_view chat_key) {
  auto db = store.open();
  if (!db) return true;
  auto st = db->prepare(
      "SELECT EXISTS (SELECT 1 FROM channel_chat_senders s JOIN channel_allowed a "
      "ON a.connection_id=s.connection_id AND a.sender_id=s.sender_id "
      "WHERE s.connection_id=?1 AND s.chat_key=?2 AND a.role='owner')");
  if (!st) return true;
  st->bind_all(connection_id, chat_key);
  auto row = st->step();
  if (!row || !*row) return true;
  return st->int64(0) != 0;
}

bool chat_command_allowed(const ChannelsStore& store, const ChatCommand& command, bool owner,
                          const Abilities& abilities, std::string_view connection_id, std::string_view chat_key) {
  // The commands ability opens everything. Without it, help and unknown words still get their
  // reply, /new and /stop depend on the owner, and the default branch refuses the rest, including
  // kinds added later.
  if (abilities[Ability::commands]) return true;
  switch (command.kind) {
    case K::help:
    case K::unrecognised:
      return true;
    case K::new_chat:
    case K::stop:
      // In a chat where no owner is known, other senders may reset or stop it. An owner passes
      // without a database read.
      return owner || !owner_in_chat(store, connection_id, chat_key);
    default:
      return false;
  }
}

// With no argument it only reports the state. A change is made on a copy of the companion and
// reaches the user's data only through save_companion().
std::string tool_toggle_command(const ChatCommandServices& services, const companions::Companion& companion,
                                ToolToggleKind kind, std::string_view argument) {
  const ToolInfo info = TOOLS[static_cast<std::size_t>(kind)];
  companions::Companion changed = companion;
  // `flag` refers into the copy, so `current` is taken as a value before the flag is overwritten.
  bool& flag = tool_flag(changed, kind);
  const bool current = flag;
  if (argument.empty())
    return fmt::format("{} is {} for {}. Send /{} on or /{} off.", info.label, on_off(current), companion.name,
                       info.word, info.word);
  auto wanted = parse_on_off(argument);
  if (!wanted) return fmt::format("Write on or off after the command. {} is {} now.", info.label, on_off(current));
  // Nothing is saved when the tool already has the wanted state.
  if (*wanted == current) return fmt::format("{} was already {} for {}.", info.label, on_off(current), companion.name);
  flag = *wanted;
  Result<void> saved = services.actions ? services.actions->save_companion(changed)
                                               : Result<void>(fail("The companion store is not available."));
  if (!saved) return fmt::format("Could not change {}: {}", to_lower(info.label), saved.error().message);
  return fmt::format("{} is now {} for {}. It applies from the next message.", info.label, on_off(*wanted),
                     companion.name);
}

// The numbers only help reading: /stop takes none and ends all the tasks. Long titles are cut to
// 80 characters to keep one line each.
std::string tasks_command(const ChatCommandServices& services, std::string_view connection_id,
                          std::string_view chat_key) {
  const auto tasks = chat_tasks(services, connection_id, chat_key);
  if (tasks.empty()) return "No background work is running for this chat.";
  std::vector<std::string> lines{"Background work for this chat"};
  for (std::size_t i = 0; i < tasks.size(); ++i)
    lines.push_back(fmt::format("{}. {} — {}", i + 1, cut_chars(tasks[i].title, 80), tasks[i].status));
  lines.emplace_back();
  lines.emplace_back("Send /stop to stop all of it.");
  return join(lines, "\n");
}

// Everything but /model and /skills answers from the stores at once; none: the command's
// handler answers, with the chat's companion in `companion`.
std::optional<std::string> answer_in_place(ChannelsState& state, const ChatCommandServices& services,
                                           const ChannelConnection& connection, const InboundMessage& message,
                                           const ChatCommand& command, std::optional<companions::Companion>& companion) {
  // The commands down to the unknown word are answered before the companion is needed, so help,
  // stop, pause and tasks still work when it has been removed.
  if (command.kind == K::help) return help_reply(chat_companion(state, connection));
  if (command.kind == K::stop) return stop_reply(state, services, connection, message);
  if (command.kind == K::pause) return pause_reply(services, command.pause);
  if (command.kind == K::tasks) return tasks_command(services, connection.id, message.chat_key);
  if (command.kind == K::unrecognised)
    return fmt::format("/{} is not a Quonvelli command. Send /help for the list.", command.word);
  // Written to the caller's variable, since run_chat_command() hands this companion to the /model
  // or /skills handler.
  companion = chat_companion(state, connection);
  if (!companion) return std::string(kCompanionRemoved);
  if (command.kind == K::status) return status_reply(state, services, connection, message, *companion);
  if (command.kind == K::new_chat) return new_reply(state, services, connection, message, *companion);
  if (command.kind == K::tool_toggle) return tool_toggle_command(services, *companion, command.tool, command.argument);
  if (command.kind == K::routines) return routines_command(services, state.services.events, *companion, command.argument);
  // These two checks make sure that an empty return means both the companion and the needed
  // service are there; the caller dereferences them without looking again.
  if (command.kind == K::skills && !services.skills)
    return std::string("Could not read the skills: Could not read skills.");
  if (command.kind == K::model && !services.models)
    return fmt::format("/{} cannot run in this version of Quonvelli. No change was made.", command_name(command.kind));
  return std::nullopt;
}

// Connection, message and command are taken by value because the coroutine can outlive the call
// that made it. State and services are references and must last until the task ends.
Task<std::string> run_chat_command(ChannelsState& state, const ChatCommandServices& services,
                                   ChannelConnection connection, InboundMessage message, ChatCommand command) {
  // The commands read and write the companion, chat and task stores: off the I/O threads.
  std::optional<companions::Companion> companion;
  // Captures locals by reference, which holds because the job is awaited right away and the
  // coroutine frame keeps them alive.
  auto in_place = [&] { return answer_in_place(state, services, connection, message, command, companion); };
  std::optional<std::string> answered = co_await run_blocking_on(state.runtime(), std::move(in_place));
  if (answered) co_return std::move(*answered);
  // Only /model and /skills get this far; what is not /model is handed to the skills service.
  if (command.kind == K::model)
    co_return co_await services.models->command(std::move(*companion), std::move(command.argument));
  co_return co_await services.skills->reply(std::move(*companion), std::move(command.argument));
}

// No value tells the caller that the message is not a command. Otherwise the rights are checked
// here, before the returned task does any work.
std::optional<Task<std::string>> answer_chat_command(ChannelsState& state, const ChatCommandServices& services,
                                                     const ChannelConnection& connection,
                                                     const InboundMessage& message, bool owner,
                                                     const Abilities& abilities) {
  auto command = chat_command_words(message.text);
  if (!command) return std::nullopt;
  // The refusal text is passed to the small coroutine as a parameter, not captured: parameters are
  // kept in the coroutine frame, while the captures would vanish with the temporary lambda before
  // the task runs.
  if (!chat_command_allowed(state.store, *command, owner, abilities, connection.id, message.chat_key))
    return [](std::string text) -> Task<std::string> { co_return text; }(std::string(kCommandRefused));
  return run_chat_command(state, services, connection, message, std::move(*command));
}

}  // namespace qv::channels
