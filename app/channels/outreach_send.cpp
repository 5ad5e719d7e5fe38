/*
 * Carries out two tools that let a companion write to people unprompted: one messages existing
 * contacts, the other writes first to someone new. Both run the same stages: check the arguments,
 * sort people into accepted and skipped against channels.db, ask the owner where required, send
 * one by one, then record the outcome. The log rows with status "sent" and the consent rows
 * written at the end are what later calls count against their hourly and daily limits, so
 * recording is part of enforcing them. Database, credential and log file work goes through
 * run_blocking_on, and its lambdas borrow from the coroutine frame that awaits them.
 */
#include "app/channels/outreach_send.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/dispatcher.h"
#include "app/channels/outreach.h"
#include "app/channels/registries.h"
#include "app/channels/reply_turn.h"
#include "app/channels/secrets.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/core/code_points.h"
#include "app/core/json_members.h"
#include "app/core/log.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::outreach {
namespace {

using tools::OutreachContact;
using tools::ToolCallInput;
using tools::ToolResult;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Stands for "limit used up": larger than the limits it is compared with, so a count that could
// not be read leaves no budget.
constexpr std::int64_t kSpent = std::numeric_limits<std::int64_t>::max();

ToolResult json_result(const OrderedJson& value) { return ToolResult{value.dump(), std::nullopt}; }

// The pointer points into `object`, so it is valid while that object lives unchanged. A value that
// is not an object gives null, like a missing key, so callers can pass raw model input.
const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A count of one statement; a failing one counts as the largest value, so its limit is spent.
template <class... Args>
std::int64_t count_rows(Db& db, std::string_view sql, const Args&... args) {
  // Preparing, stepping and a missing row lead to the same answer. Callers clamp it with std::min
  // or compare it with >=, so kSpent is not used in arithmetic that could overflow.
  auto st = db.prepare(sql);
  if (!st) return kSpent;
  st->bind_all(args...);
  auto row = st->step();
  if (!row || !*row) return kSpent;
  return st->int64(0);
}

// Counts a sliding 60 minutes, not a clock hour. Declined and failed attempts are in the same
// table but use up nothing, because the query asks for status 'sent'.
std::int64_t sends_last_hour(Db& db, std::string_view companion_id, std::int64_t now) {
  return count_rows(db, "SELECT COUNT(*) FROM channel_outreach WHERE companion_id=?1 AND status='sent' AND at>?2",
                    companion_id, now - kHourMs);
}

void emit_settings(const ToolCallInput& call, std::string_view event) {
  if (call.context->events != nullptr) call.context->events->emit_to("settings", event, OrderedJson());
}

void emit_threads_changed(const ToolCallInput& call) {
  if (call.context->events != nullptr)
    call.context->events->emit_all("channel-threads-changed", OrderedJson{{"companionId", call.context->companion_id}});
}

// The reason travels beside the content under its own member, so the text kept in the conversation
// is exactly what the person received or, for a template, its display form.
OrderedJson stored_message(std::string_view text, std::string_view reason) {
  OrderedJson m = OrderedJson::object();
  m["role"] = "assistant";
  m["content"] = text;
  m["quonvelli_outreach"] = OrderedJson{{"reason", reason}};
  return m;
}

// The strings and the contact are taken by value because the lambda refers to them from another
// thread: they live in this coroutine's frame until the awaited write is done. The row carries the
// time of writing, not the time the call was planned.
Task<void> log_attempt(channels::ChannelsState& state, std::string companion_id, OutreachContact contact,
                       std::string text, std::string status, std::string detail, std::string reason) {
  auto write = [&] {
    log_outreach(state.store, companion_id, contact, text, status, detail, reason, state.services.unix_ms());
  };
  co_await run_blocking_on(state.runtime(), std::move(write));
}

// The sent message in the chat's conversation, written off the I/O threads.
Task<void> keep_message(const OutreachSending& s, std::string key, OrderedJson message) {
  // Without a chat store the message is simply not kept. The append result is dropped as well,
  // because the message has already gone out and its send must still be reported as a success.
  if (s.chat == nullptr) co_return;
  auto append = [&] { (void)chat::append_message(*s.chat, key, std::move(message)); };
  co_await run_blocking_on(s.channels->runtime(), std::move(append));
}

// Takes the line by value so that it outlives the write on the other thread.
Task<void> log_line(channels::ChannelsState& state, std::string line) {
  auto write = [&line] { append_app_log(line); };
  co_await run_blocking_on(state.runtime(), std::move(write));
}

// The owner approves the address a message really goes to: direction controls show on the card.
std::string shown_on_card(std::string_view text) { return with_visible_direction_controls(text); }

// Builds the approval card for both tools. Two different details are filled: `ask.detail` gets the
// structured arguments with the full texts, `request.detail` the readable card text. The ask keeps
// a pointer to `call`, so the call has to outlive the awaited answer.
tools::ApprovalAsk outreach_ask(const ToolCallInput& call, std::string title, std::string detail, OrderedJson arguments) {
  tools::ApprovalAsk ask;
  ask.label = "channel_outreach";
  ask.detail = std::move(arguments);
  ask.call = &call;
  approvals::ApprovalRequest request;
  request.tool = "channel_outreach";
  request.title = std::move(title);
  request.detail = std::move(detail);
  request.action_class = approvals::ActionClass::kNetworkWrite;
  // A message sent cannot be called back, and it carries the companion's words to a person.
  request.marks = {approvals::kMarkIrreversible, approvals::kMarkSharesData};
  ask.request = std::move(request);
  ask.always_ask = true;
  return ask;
}

// An empty optional means the owner agreed; a string is the reason for refusal. With no approval
// service the answer is a refusal, so nothing that needs consent goes out unasked.
Task<std::optional<std::string>> ask_owner(const OutreachSending& s, const tools::ApprovalAsk& ask) {
  if (s.approvals == nullptr) co_return std::string(tools::kApprovalUnavailable);
  co_return co_await s.approvals->ask(ask);
}

// Whether the run has read outside content so far.
bool run_read_outside(const OutreachSending& s, std::string_view run_id) {
  return s.chat != nullptr && !run_id.empty() && s.chat->threads.outside_content_seen(run_id);
}

// ---- templates ------------------------------------------------------------------------------

using channels::OutreachTemplate;

// Accepts ASCII letters, the characters in `extra` and, if asked, digits. Empty text passes, so a
// caller that needs a value has to test for that itself, as the template name check does.
bool only_chars(std::string_view text, bool digits, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (digits && c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

Result<OutreachTemplate> read_template(const OrderedJson& given) {
  OutreachTemplate t;
  t.name = trim(string_member_or_empty(given, "name"));
  if (t.name.empty() || t.name.size() > 512 || !only_chars(t.name, true, "_-"))
    return fail("The template `name` is its approved name or id: letters, digits, _ and -.");
  // The language is optional: an empty one passes both tests. Digits are refused here, so "pt_BR"
  // passes and "pt_55" does not.
  t.language = trim(string_member_or_empty(given, "language"));
  if (t.language.size() > 10 || !only_chars(t.language, false, "_"))
    return fail("The template `language` is a code such as pt_BR or en_US.");
  // An item that is not a string becomes an empty one and is then refused by the blank test,
  // instead of being dropped, which would shift the later values to the wrong places. For example
  // ["Ana", 5] is read as "Ana" and "" and the template is refused.
  if (const OrderedJson* p = member(given, "parameters"); p != nullptr && p->is_array()) {
    for (const auto& item : *p)
      t.parameters.push_back(cut_chars(item.is_string() ? trim(item.get<std::string>()) : std::string(), 1024));
    const bool blank = std::any_of(t.parameters.begin(), t.parameters.end(), [](const std::string& v) { return v.empty(); });
    if (t.parameters.size() > 10 || blank) return fail("A template takes at most 10 non-empty `parameters`.");
  }
  // One bad field refuses the whole template. The size test sits inside the loop, so an object
  // with 21 fields fails at its first field, while an empty object adds nothing and is accepted.
  if (const OrderedJson* f = member(given, "fields"); f != nullptr && f->is_object()) {
    for (auto it = f->begin(); it != f->end(); ++it) {
      const std::string value = it.value().is_string() ? trim(it.value().get<std::string>()) : std::string();
      const std::string& name = it.key();
      if (f->size() > 20 || name.empty() || name.size() > 40 || !only_chars(name, true, "_") || value.empty())
        return fail("A template takes at most 20 `fields`, each a name such as thing1 with a non-empty value.");
      // An overlong value is shortened to 200 characters, whereas an overlong name is refused
      // above, since a shortened name would address another field.
      t.fields.emplace_back(name, cut_chars(value, 200));
    }
  }
  return t;
}

// Gives a template a readable form that stands in for the message text on the card, in the log and
// in the conversation. Named fields win over positional parameters: name "order_ready" with
// parameters "Ana" and "17" reads "[template order_ready] Ana · 17", and with neither it is just
// "[template order_ready]".
std::string template_display(const OutreachTemplate& t) {
  std::vector<std::string> parts;
  for (const auto& [name, value] : t.fields) parts.push_back(fmt::format("{}: {}", name, value));
  if (parts.empty()) parts = t.parameters;
  if (parts.empty()) return fmt::format("[template {}]", t.name);
  return fmt::format("[template {}] {}", t.name, fmt::join(parts, " \u00b7 "));
}

// Looks the connection up again at send time instead of relying on the plan, because the owner may
// have taken a while to answer and could have switched it off meanwhile.
Task<Result<void>> send_template(channels::ChannelsState& state, OutreachContact contact, OutreachTemplate t) {
  auto find = [&state, &contact] { return channels::find_channel_connection(state, contact.connection_id); };
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  // The order matters: first whether the lookup worked, then whether it found a connection, then
  // whether that is enabled. The three cases share one message.
  if (!found || !*found || !(*found)->enabled) co_return fail(std::string(channels::kChannelOff));
  const channels::ChannelConnection connection = **found;
  auto read = [&state, &connection] {
    return channels::load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  };
  channels::ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read));
  // The provider is taken from the connection just read, so template support is tested again here
  // although planning tested the contact's provider.
  if (const auto traits = state.traits.find(connection.provider); traits && traits->has_templates())
    co_return co_await traits->send_template(state, std::move(settings), contact.chat_key, std::move(t));
  co_return fail(fmt::format("{} has no message templates.", channels::channel_provider_label(connection.provider)));
}

// ---- message_contacts -----------------------------------------------------------------------

struct Planned {
  OutreachContact contact;
  // What the owner sees and the log keeps. When `form` is set this is template_display's
  // rendering, not text that is sent.
  std::string text;
  // Set when the message goes out as a template; empty means `text` itself is sent.
  std::optional<OutreachTemplate> form;
};

// `error` means that nothing could be planned and the call fails as a whole; `skipped` holds the
// people left out, with a reason, while the others go ahead.
struct Plan {
  std::vector<Planned> planned;
  OrderedJson skipped = OrderedJson::array();
  std::optional<std::string> error;
};

// `name` is null when the id matched no contact, and the entry then has no name. Failed sends are
// reported in this shape too.
OrderedJson skip_entry(std::string_view contact, const std::string* name, std::string_view why) {
  OrderedJson e = OrderedJson::object();
  e["contact"] = contact;
  if (name != nullptr) e["name"] = *name;
  e["why"] = why;
  return e;
}

// A provider missing from the catalogue counts as having no templates.
bool has_templates(const channels::ChannelTraitsCatalogue& traits, std::string_view provider) {
  const auto found = traits.find(provider);
  return found && found->has_templates();
}

// Sorts the requested messages into planned and skipped without sending or writing anything.
// Limits are tested last, so an entry refused for another reason uses no budget. With room for 2,
// a list of A, A, B, C plans A and B, skips the second A as a duplicate and skips C for the hourly
// limit.
Plan plan_messages(const channels::ChannelsStore& store, const channels::ChannelTraitsCatalogue& traits,
                   const OrderedJson& messages,
                   const std::vector<OutreachContact>& contacts, std::string_view companion_id, std::int64_t now) {
  Plan plan;
  auto db = store.open();
  if (!db) {
    plan.error = db.error().message;
    return plan;
  }
  // Clamping before subtracting keeps the result between 0 and 30: 12 sent leaves 18, while 35
  // sent or an unreadable count leaves 0.
  std::int64_t room = kSendsPerHour - std::min(sends_last_hour(*db, companion_id, now), kSendsPerHour);
  for (const auto& element : messages) {
    const std::string id = trim(string_member_or_empty(element, "contact"));
    std::string text = cut_chars(trim(string_member_or_empty(element, "text")), 2000);
    auto entry = std::find_if(contacts.begin(), contacts.end(), [&](const OutreachContact& c) { return c.contact == id; });
    if (entry == contacts.end()) {
      plan.skipped.push_back(skip_entry(id, nullptr, "Not one of your contacts. Use channel_contacts."));
      continue;
    }
    auto skip = [&](std::string_view why) { plan.skipped.push_back(skip_entry(id, &entry->name, why)); };
    std::optional<OutreachTemplate> form;
    // A JSON null counts as no template. A real one replaces the entry's `text`, so text given
    // beside a template is not sent.
    if (const OrderedJson* given = member(element, "template"); given != nullptr && !given->is_null()) {
      auto read = read_template(*given);
      if (!read) {
        skip(read.error().message);
        continue;
      }
      form = std::move(*read);
      text = template_display(*form);
    }
    if (text.empty()) {
      skip("The message is empty.");
      continue;
    }
    if (form && !has_templates(traits, entry->provider)) {
      skip(fmt::format("{} has no message templates. Send text.", entry->channel));
      continue;
    }
    // Looks at planned messages alone, so an entry skipped earlier, say for empty text, does not
    // block a later valid one for the same person. It also keeps the daily limit right: the count
    // below reads the log, which does not yet know the messages planned in this call.
    if (std::any_of(plan.planned.begin(), plan.planned.end(), [&](const Planned& p) { return p.contact.contact == id; })) {
      skip("Listed twice; sent once.");
      continue;
    }
    // A contact that cannot be written to is let through in one case: it needs a template and this
    // message is one. Plain text to it, or a template to a contact blocked for another reason, is
    // skipped with the contact's own explanation.
    if (entry->why_not && !(form && entry->needs_template)) {
      skip(*entry->why_not);
      continue;
    }
    // The count is per chat, with no companion in the query, so messages from other companions
    // over the same connection count too. The window is the last 24 hours, not the calendar day.
    const std::int64_t today = count_rows(
        *db, "SELECT COUNT(*) FROM channel_outreach WHERE connection_id=?1 AND chat_key=?2 AND status='sent' AND at>?3",
        entry->connection_id, entry->chat_key, now - kDayMs);
    if (today >= kSendsPerPersonDay) {
      skip(fmt::format("Already {} messages to this person today.", kSendsPerPersonDay));
      continue;
    }
    if (room <= 0) {
      skip(fmt::format("The limit of {} messages an hour is reached.", kSendsPerHour));
      continue;
    }
    // Reserves a place in the hourly budget now, since the log row that would count appears after
    // sending.
    --room;
    plan.planned.push_back({*entry, std::move(text), std::move(form)});
  }
  return plan;
}

// Loads the settings directly when no settings service is present. The caller runs this on the
// blocking runtime.
bool policy_is_always(const channels::ChannelsState& state) {
  const settings::Settings settings =
      state.services.settings ? state.services.settings->settings() : settings::load_settings();
  return settings.approval_policy == settings::ApprovalPolicy::always;
}

OrderedJson result_with_skips(std::int64_t sent, OrderedJson skipped) {
  OrderedJson out = OrderedJson::object();
  out["sent"] = sent;
  out["skipped"] = std::move(skipped);
  out["report"] = kOutreachReport;
  return out;
}

// A refusal is an ordinary result, not a tool error, so the model gets the owner's reason together
// with the people already skipped.
OrderedJson declined_result(std::string_view why, OrderedJson skipped) {
  OrderedJson out = OrderedJson::object();
  out["sent"] = 0;
  out["declined"] = why;
  out["skipped"] = std::move(skipped);
  out["report"] = kOutreachReport;
  return out;
}

// ---- start_conversation ---------------------------------------------------------------------

constexpr std::string_view kNoChannel = "You have no WhatsApp, SMS or email channel to write from.";

// One new person as the model described them. `chat_key` stays empty until the provider has turned
// `to` into a key; the later checks compare that key, not the address as typed. The member order
// matters because run_start_conversation fills the struct by position.
struct Target {
  std::string to;
  std::string name;
  std::string text;
  std::string basis;
  std::string evidence;
  std::string chat_key;
};

OrderedJson person_entry(std::string_view to, std::string_view name, std::string_view why) {
  OrderedJson e = OrderedJson::object();
  e["to"] = to;
  e["name"] = name;
  e["why"] = why;
  return e;
}

// With no name given, a single eligible connection is taken without asking. A name that matches
// nothing is an error even then, so a message does not leave from a channel other than the one
// named. Ids match exactly, names and provider labels regardless of ASCII case, and the first
// match in list order wins.
Result<channels::ChannelConnection> choose_connection(const std::vector<channels::ChannelConnection>& eligible,
                                                      std::string_view named) {
  if (eligible.empty()) return fail(std::string(kNoChannel));
  if (named.empty() && eligible.size() == 1) return eligible.front();
  if (!named.empty())
    for (const auto& c : eligible)
      if (c.id == named || ascii_iequals(c.name, named) || ascii_iequals(channels::channel_provider_label(c.provider), named))
        return c;
  std::vector<std::string> listed;
  for (const auto& c : eligible) listed.push_back(fmt::format("{} ({})", c.name, channels::channel_provider_label(c.provider)));
  return fail(fmt::format("Say which `connection`: {}.", fmt::join(listed, ", ")));
}

// The chat key of the person on the connection as it is stored now, or why they are skipped.
Task<Result<std::string>> chat_key_of(channels::ChannelsState& state, const std::string& connection_id, std::string to) {
  auto find = [&state, &connection_id] { return channels::find_channel_connection(state, connection_id); };
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  // A failed lookup, a missing connection and a disabled one are reported alike, and this comes
  // before any credentials are read.
  if (!found || !*found || !(*found)->enabled) co_return fail(std::string(channels::kChannelOff));
  const channels::ChannelConnection connection = **found;
  auto read = [&state, &connection] {
    return channels::load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  };
  channels::ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read));
  if (const auto traits = state.traits.find(connection.provider); traits && traits->starts_conversations())
    co_return co_await traits->first_contact(std::move(settings), std::move(to));
  co_return fail(fmt::format("{} cannot start a conversation with someone new.",
                             channels::channel_provider_label(connection.provider)));
}

// The person's own fields, in the order they are checked.
std::optional<std::string> first_pass_refusal(const Target& t) {
  // The basis must equal one of the listed codes exactly: "asked" passes, "Asked" does not.
  const bool known_basis =
      std::any_of(std::begin(kConsentBases), std::end(kConsentBases), [&](const auto& b) { return b[0] == t.basis; });
  // Counted in characters, not bytes, so accented or non-Latin text is measured fairly. "sign-up"
  // has 7 and is refused, "web form" has 8 and passes. The caller leaves evidence uncut, so
  // overlong evidence is refused here instead of being stored incomplete.
  const std::size_t evidence_chars = utf8_length(t.evidence);
  if (t.name.empty()) return "Say the person's `name`.";
  if (t.text.empty()) return "The message is empty.";
  if (!known_basis) return "Without a consent basis (opted_in, customer or asked) you cannot write first to this person.";
  if (evidence_chars < 8 || evidence_chars > 500)
    return "Say in `evidence` where the consent comes from (the form, the order, the date).";
  return std::nullopt;
}

// `accepted` keeps the order of the request. `error` is set when the store cannot be read, and
// then nobody is accepted.
struct Checked {
  std::vector<Target> accepted;
  std::optional<std::string> error;
};

// The store's checks of each target in order: duplicates, opt-outs, known people, then the
// day's and the hour's budgets, both worked out once.
Checked check_targets(const channels::ChannelsStore& store, std::vector<Target> targets, const std::string& connection_id,
                      std::string_view companion_id, std::int64_t now, OrderedJson& skipped) {
  Checked out;
  auto db = store.open();
  if (!db) {
    out.error = db.error().message;
    return out;
  }
  std::int64_t hour = kSendsPerHour - std::min(sends_last_hour(*db, companion_id, now), kSendsPerHour);
  // The daily budget counts consent rows, which welcome_guest writes after a successful send, so
  // declined and failed first messages do not use it up. 17 rows in the last 24 hours leave 3
  // places.
  std::int64_t day =
      kNewPeoplePerDay -
      std::min(count_rows(*db, "SELECT COUNT(*) FROM channel_consent WHERE companion_id=?1 AND at>?2", companion_id,
                          now - kDayMs),
               kNewPeoplePerDay);
  // Read once for the whole list. If the list cannot be read the call stops, because a blocked
  // person could not be told from a new one.
  auto senders = channels::list_allowed_senders(store);
  if (!senders) {
    out.error = senders.error().message;
    return out;
  }
  for (Target& t : targets) {
    auto skip = [&](std::string_view why) { skipped.push_back(person_entry(t.to, t.name, why)); };
    // Compares chat keys instead of addresses, so two spellings that the provider maps to one key
    // count as the same person.
    if (std::any_of(out.accepted.begin(), out.accepted.end(), [&](const Target& a) { return a.chat_key == t.chat_key; })) {
      skip("Listed twice; sent once.");
      continue;
    }
    if (is_opted_out(store, connection_id, t.chat_key)) {
      skip("This person asked not to get messages.");
      continue;
    }
    // The connection is part of the match: someone known on another connection is still new on
    // this one.
    auto known = std::find_if(senders->begin(), senders->end(), [&](const channels::AllowedSender& a) {
      return a.connection_id == connection_id && a.sender_id == t.chat_key;
    });
    if (known != senders->end()) {
      skip(known->role == "blocked"
               ? std::string("The owner blocked this person.")
               : fmt::format("Already one of your contacts: use message_contacts with contact {}/{}.", connection_id,
                             t.chat_key));
      continue;
    }
    if (day < 1) {
      skip(fmt::format("The limit of {} new people a day is reached.", kNewPeoplePerDay));
      continue;
    }
    if (hour <= 0) {
      skip(fmt::format("The limit of {} messages an hour is reached.", kSendsPerHour));
      continue;
    }
    // Both budgets drop together, and only for an accepted person, so skipped entries leave room
    // for later ones.
    --day;
    --hour;
    out.accepted.push_back(std::move(t));
  }
  return out;
}

// After a send: the person is an approved guest, their consent is on record.
void welcome_guest(const channels::ChannelsStore& store, const std::string& connection_id, const Target& t,
                   std::string_view companion_id, std::int64_t now) {
  // Failures here are logged and not returned: the message has already been delivered, and
  // reporting an error could lead the model to send it again.
  auto db = store.open();
  if (!db) {
    append_app_log(fmt::format("ui  could not approve a new channel contact: {}", db.error().message));
    return;
  }
  // An existing row is left as it is, so a role the owner gave this person in the meantime,
  // "blocked" included, is not overwritten with "guest".
  auto guest = db->run(
      "INSERT INTO channel_allowed(connection_id,sender_id,role,sender_name) VALUES (?1,?2,?3,?4)\n"
      "            ON CONFLICT(connection_id,sender_id) DO NOTHING",
      connection_id, t.chat_key, "guest", t.name);
  if (!guest) append_app_log(fmt::format("ui  could not approve a new channel contact: {}", guest.error().message));
  // Tried even if the guest row failed. There is one row per chat, and a newer consent replaces
  // the older one with its companion and time, so the row counts toward the companion that wrote
  // last.
  auto consent = db->run(
      "INSERT INTO channel_consent(connection_id,chat_key,companion_id,address,how,evidence,at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7)\n"
      "            ON CONFLICT(connection_id,chat_key) DO UPDATE SET companion_id=excluded.companion_id, "
      "address=excluded.address,\n"
      "            how=excluded.how, evidence=excluded.evidence, at=excluded.at",
      connection_id, t.chat_key, companion_id, t.to, t.basis, t.evidence, now);
  if (!consent)
    append_app_log(fmt::format("ui  could not record a new channel contact's consent: {}", consent.error().message));
}

}  // namespace

// Messages people who are already contacts. `call` is held by reference across the awaits, so it
// must outlive the task.
Task<ToolResult> run_message_contacts(OutreachSending s, const ToolCallInput& call, std::vector<OutreachContact> contacts,
                                      std::string mode) {
  channels::ChannelsState& state = *s.channels;
  const std::string companion_id = call.context->companion_id;
  const std::string reason = cut_chars(trim(string_member_or_empty(call.arguments, "reason")), 300);
  if (reason.empty()) co_return tools::error_result("Say in `reason` who asked and what for.");
  const OrderedJson* messages = member(call.arguments, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty())
    co_return tools::error_result("List the people in `messages`.");
  if (messages->size() > kMessagesPerCall)
    co_return tools::error_result(fmt::format("At most {} people per call.", kMessagesPerCall));
  // One time for the whole plan, so the hourly and daily windows end at the same moment.
  const std::int64_t now = state.services.unix_ms();
  auto planning = [&] { return plan_messages(state.store, state.traits, *messages, contacts, companion_id, now); };
  Plan plan = co_await run_blocking_on(state.runtime(), std::move(planning));
  if (plan.error) co_return tools::error_result(*plan.error);
  if (plan.planned.empty()) co_return json_result(result_with_skips(0, std::move(plan.skipped)));
  // Tested after planning and before the approval card, so the owner is not asked about messages
  // that are paused.
  if (state.services.paused_all()) co_return tools::error_result(channels::kPausedText);

  // Follows the provider's own trait, not its name. One such contact is enough to put the whole
  // call before the owner.
  const bool email = std::any_of(plan.planned.begin(), plan.planned.end(), [&state](const Planned& p) {
    const auto traits = state.traits.find(p.contact.provider);
    return traits && traits->facts().owner_approves_outreach;
  });
  // The answer recorded in the call context wins if there is one; otherwise the run's state
  // decides.
  const bool outside = call.context->outside_read_before.value_or(run_read_outside(s, call.run_id));
  bool policy_always = false;
  if (outside) {
    auto policy = [&state] { return policy_is_always(state); };
    policy_always = co_await run_blocking_on(state.runtime(), std::move(policy));
  }
  // Three separate grounds to ask. The approval policy lifts just the last: in mode "on" with
  // outside content read, policy `always` sends without a card, but a contact whose provider
  // demands approval still brings one up.
  if (mode == "ask" || email || (outside && !policy_always)) {
    std::vector<std::string> lines;
    OrderedJson items = OrderedJson::array();
    for (const Planned& p : plan.planned) {
      // The card shows the first 160 characters of a message, while the arguments below carry it
      // in full.
      lines.push_back(shown_on_card(
          fmt::format("\u2022 {} ({}): {}", p.contact.name, p.contact.channel, cut_chars(p.text, 160))));
      items.push_back(OrderedJson{{"contact", p.contact.contact}, {"text", p.text}});
    }
    const std::size_t n = plan.planned.size();
    auto ask = outreach_ask(call, n == 1 ? std::string("Message 1 person") : fmt::format("Message {} people", n),
                            fmt::format("{}\n\n{}", shown_on_card(reason), fmt::join(lines, "\n")),
                            OrderedJson{{"reason", reason}, {"messages", std::move(items)}});
    auto refused = co_await ask_owner(s, ask);
    if (refused) {
      // A refusal is logged for each planned person, with the owner's answer as the detail. These
      // rows do not count against the sending limits.
      for (const Planned& p : plan.planned)
        co_await log_attempt(state, companion_id, p.contact, p.text, "declined", *refused, reason);
      emit_settings(call, "channel-outreach-changed");
      co_return json_result(declined_result(*refused, std::move(plan.skipped)));
    }
  }

  OrderedJson sent_names = OrderedJson::array();
  OrderedJson failures = OrderedJson::array();
  // Messages go out one after another, and a failure is noted without stopping the rest, so one
  // call can end with both sent and failed people.
  for (Planned& p : plan.planned) {
    Result<void> sent = ok();
    if (p.form) sent = co_await send_template(state, p.contact, *p.form);
    else sent = co_await channels::send_channel_message(state, p.contact.connection_id, p.contact.chat_key, p.text);
    if (sent) {
      co_await keep_message(s, p.contact.conversation_key, stored_message(p.text, reason));
      // This row is what the hourly and per-person limits count in later calls.
      co_await log_attempt(state, companion_id, p.contact, p.text, "sent", "", reason);
      sent_names.push_back(p.contact.name);
    } else {
      co_await log_attempt(state, companion_id, p.contact, p.text, "failed", sent.error().message, reason);
      failures.push_back(skip_entry(p.contact.contact, &p.contact.name, sent.error().message));
    }
  }
  emit_settings(call, "channel-outreach-changed");
  emit_threads_changed(call);
  // Has to come before the result is built, because the arrays counted here are moved into it
  // below.
  co_await log_line(state, fmt::format("ui  {} started {} channel message(s), {} failed, {} skipped", companion_id,
                                       sent_names.size(), failures.size(), plan.skipped.size()));
  OrderedJson out = OrderedJson::object();
  out["sent"] = sent_names.size();
  out["to"] = std::move(sent_names);
  out["failed"] = std::move(failures);
  out["skipped"] = std::move(plan.skipped);
  out["report"] = kOutreachReport;
  co_return json_result(out);
}

// Writes first to people who are not contacts yet. Unlike run_message_contacts it takes no mode
// and puts the question to the owner in every case before sending.
Task<ToolResult> run_start_conversation(OutreachSending s, const ToolCallInput& call) {
  channels::ChannelsState& state = *s.channels;
  const std::string companion_id = call.context->companion_id;
  const std::string reason = cut_chars(trim(string_member_or_empty(call.arguments, "reason")), 300);
  if (reason.empty()) co_return tools::error_result("Say in `reason` who asked and what for.");
  const OrderedJson* people = member(call.arguments, "people");
  if (people == nullptr || !people->is_array() || people->empty())
    co_return tools::error_result("List the people in `people`.");
  if (people->size() > kNewPeoplePerCall)
    co_return tools::error_result(fmt::format("At most {} new people per call.", kNewPeoplePerCall));
  auto list = [&state] { return channels::list_channel_connections(state); };
  auto connections = co_await run_blocking_on(state.runtime(), std::move(list));
  if (!connections) co_return tools::error_result(connections.error().message);
  std::vector<channels::ChannelConnection> eligible;
  // Keeps the companion's own enabled connections whose provider can open a chat, so the choice
  // below cannot pick another companion's channel.
  for (const auto& c : *connections)
    if (c.companion_id == companion_id && c.enabled && starts_conversations(state, c.provider)) eligible.push_back(c);
  auto chosen = choose_connection(eligible, trim(string_member_or_empty(call.arguments, "connection")));
  if (!chosen) co_return tools::error_result(chosen.error().message);
  const channels::ChannelConnection connection = std::move(*chosen);
  const std::string label = channels::channel_provider_label(connection.provider);

  OrderedJson skipped = OrderedJson::array();
  std::vector<Target> targets;
  for (const auto& element : *people) {
    const OrderedJson* consent = member(element, "consent");
    Target t{trim(string_member_or_empty(element, "to")), cut_chars(trim(string_member_or_empty(element, "name")), 80),
             cut_chars(trim(string_member_or_empty(element, "text")), 2000),
             consent != nullptr ? trim(string_member_or_empty(*consent, "basis")) : std::string(),
             consent != nullptr ? trim(string_member_or_empty(*consent, "evidence")) : std::string(), ""};
    std::optional<std::string> why = first_pass_refusal(t);
    // The provider is asked for a key once the person's own fields pass, so an entry without a
    // name or consent costs no lookup. A failure skips this person and the loop goes on.
    if (!why) {
      auto key = co_await chat_key_of(state, connection.id, t.to);
      if (key) t.chat_key = std::move(*key);
      else why = key.error().message;
    }
    if (why) skipped.push_back(person_entry(t.to, t.name, *why));
    else targets.push_back(std::move(t));
  }

  // Taken after the key lookups, which may have taken time, so the limit windows end when the
  // checks start.
  const std::int64_t now = state.services.unix_ms();
  // The lambda adds to `skipped` from another thread. That works without a lock because this
  // coroutine is suspended until the checks are done and touches the array again only afterwards.
  auto checking = [&] { return check_targets(state.store, std::move(targets), connection.id, companion_id, now, skipped); };
  Checked checked = co_await run_blocking_on(state.runtime(), std::move(checking));
  if (checked.error) co_return tools::error_result(*checked.error);
  if (checked.accepted.empty()) co_return json_result(result_with_skips(0, std::move(skipped)));
  if (state.services.paused_all()) co_return tools::error_result(channels::kPausedText);

  // The model provider is part of the conversation key built in contact_of; it is read once here
  // for the whole list.
  auto provider_of = [&state, &companion_id] { return companion_provider(state, companion_id); };
  const std::string companion_model = co_await run_blocking_on(state.runtime(), std::move(provider_of));
  std::vector<std::string> entries;
  OrderedJson planned = OrderedJson::array();
  for (const Target& t : checked.accepted) {
    // Shows the address next to the name, and the consent basis with its full evidence, so the
    // owner can judge whether this person may be written to.
    entries.push_back(shown_on_card(fmt::format("\u2022 {} \u00b7 {} ({}): {}\n  Consent: {} \u00b7 {}", t.name, t.to,
                                                label, cut_chars(t.text, 160), t.basis, t.evidence)));
    OrderedJson p = OrderedJson::object();
    p["to"] = t.to;
    p["name"] = t.name;
    p["text"] = t.text;
    p["consent"] = OrderedJson{{"basis", t.basis}, {"evidence", t.evidence}};
    planned.push_back(std::move(p));
  }
  const std::size_t n = checked.accepted.size();
  auto ask = outreach_ask(call, n == 1 ? std::string("Write first to 1 person") : fmt::format("Write first to {} people", n),
                          fmt::format("{}\n\n{}", shown_on_card(reason), fmt::join(entries, "\n")),
                          OrderedJson{{"reason", reason}, {"connection", connection.id}, {"people", std::move(planned)}});
  // These people have no contact entry yet, so one is assembled for the log and the conversation.
  // The id is "connection id/chat key", the same form that check_targets names when it points to
  // message_contacts.
  auto contact_of = [&](const Target& t) {
    OutreachContact c;
    c.contact = fmt::format("{}/{}", connection.id, t.chat_key);
    c.name = t.name;
    c.channel = label;
    c.connection = connection.name;
    c.role = "guest";
    c.connection_id = connection.id;
    c.chat_key = t.chat_key;
    c.provider = connection.provider;
    c.conversation_key = channels::channel_conversation_key(companion_id, companion_model, connection.id, t.chat_key);
    return c;
  };
  auto refused = co_await ask_owner(s, ask);
  if (refused) {
    for (const Target& t : checked.accepted)
      co_await log_attempt(state, companion_id, contact_of(t), t.text, "declined", *refused, reason);
    emit_settings(call, "channel-outreach-changed");
    co_return json_result(declined_result(*refused, std::move(skipped)));
  }

  OrderedJson sent = OrderedJson::array();
  OrderedJson failures = OrderedJson::array();
  for (const Target& t : checked.accepted) {
    const OutreachContact contact = contact_of(t);
    auto delivered = co_await channels::send_channel_message(state, connection.id, t.chat_key, t.text);
    // A failed first message leaves no guest or consent row, so the person stays new and can be
    // tried again without using the daily budget.
    if (!delivered) {
      co_await log_attempt(state, companion_id, contact, t.text, "failed", delivered.error().message, reason);
      failures.push_back(person_entry(t.to, t.name, delivered.error().message));
      continue;
    }
    // Done right after delivery and before the bookkeeping, so that the person is an approved
    // sender as early as possible if they answer quickly.
    auto welcome = [&] { welcome_guest(state.store, connection.id, t, companion_id, state.services.unix_ms()); };
    co_await run_blocking_on(state.runtime(), std::move(welcome));
    co_await keep_message(s, contact.conversation_key, stored_message(t.text, reason));
    co_await log_attempt(state, companion_id, contact, t.text, "sent", "", reason);
    // Returns the new contact id, which the model can pass to message_contacts for a follow-up.
    sent.push_back(OrderedJson{{"name", t.name}, {"contact", contact.contact}});
  }
  emit_settings(call, "channel-outreach-changed");
  // Sent in addition to the outreach event because welcome_guest may have added approved senders.
  emit_settings(call, "channel-pairings-changed");
  emit_threads_changed(call);
  co_await log_line(state, fmt::format("ui  {} wrote first to {} new channel contact(s), {} failed, {} skipped",
                                       companion_id, sent.size(), failures.size(), skipped.size()));
  OrderedJson out = OrderedJson::object();
  // The size is read before the next line moves the array away.
  out["sent"] = sent.size();
  out["to"] = std::move(sent);
  out["failed"] = std::move(failures);
  out["skipped"] = std::move(skipped);
  out["report"] = kOutreachReport;
  co_return json_result(out);
}

// An unknown provider counts as unable to start a conversation.
bool starts_conversations(const channels::ChannelsState& state, std::string_view provider) {
  const auto traits = state.traits.find(provider);
  return traits && traits->starts_conversations();
}

}  // namespace qv::outreach
