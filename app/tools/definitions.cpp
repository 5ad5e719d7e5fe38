/*
 * Builds the JSON definitions of four tools, sets the traits that go with each kind of tool, and
 * joins both into the list a turn offers. `turn_tool_definitions` takes finished definitions from
 * the sources, pairs each with traits and the family that runs it, then lets the installed
 * families add theirs. The four definitions written here do not enter the list directly: callers
 * get them through the public getters. Apart from constants, the one state kept between calls is
 * the trimmed `web_fetch` definition, guarded by its own mutex.
 */
#include "app/tools/definitions.h"

#include <array>
#include <optional>
#include <string>

#include "app/core/built_once.h"
#include "app/core/mutex.h"
#include "app/tools/core_families.h"

namespace qv::tools {
namespace {

// The subagent definition writes these rows into its description by looping over them, but its
// `agent` enum spells the names out again. A row added, renamed or removed here needs the same
// change there, or the model reads of a kind the schema does not accept.
constexpr std::array<BuiltInAgent, 2> kAgents{{
    {"general", "General",
     "Multi-step work with this companion's file, terminal, web and connector tools, plus its bot computer when run "
     "in the background (never this computer's desktop or the vault).",
     false},
    {"explore", "Explore",
     "Read-only search and analysis across files and the web. Finds and reads, never changes.", true},
}};

// Without a description the key is left out altogether, not written as empty text. Callers add
// further keywords, such as `enum` or `minimum`, to the returned object.
OrderedJson prop(std::string_view type, std::string_view description = {}) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

OrderedJson strings(std::initializer_list<std::string_view> values) {
  OrderedJson list = OrderedJson::array();
  for (auto v : values) list.push_back(v);
  return list;
}

// `required` must name keys of `properties`; nothing here checks it. With `closed` false the
// `additionalProperties` keyword is absent, which JSON Schema takes as leave for extra arguments;
// true makes an unknown argument a schema error.
OrderedJson tool(std::string_view name, std::string_view description, OrderedJson properties,
                 std::initializer_list<std::string_view> required, bool closed = false) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = strings(required);
  if (closed) schema["additionalProperties"] = false;
  OrderedJson t = OrderedJson::object();
  t["name"] = name;
  t["description"] = description;
  t["input_schema"] = std::move(schema);
  return t;
}

// Works on its own by-value copy, so the caller's definition is untouched. A definition without an
// object `input_schema`, or without object `properties`, comes back unchanged. The `required` list
// is not edited, so neither removed field may be named there.
OrderedJson without_vault_properties(OrderedJson definition) {
  auto schema = definition.find("input_schema");
  if (schema == definition.end() || !schema->is_object()) return definition;
  auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return definition;
  properties->erase("credential_id");
  properties->erase("auth");
  return definition;
}

// `web_fetch` without the saved-credential fields, made again only when another definition
// comes: the web source hands out the same shared one every turn. The edit goes to a copy;
// the source's definition keeps its fields for the turns with a vault.
class WithoutVault {
 public:
  SharedJson of(const SharedJson& definition) EXCLUDES(mu_) {
    {
      qv::MutexLock lock(mu_);
      // `source_` is empty until the first call has stored something, and `made_` means nothing
      // before that, so the optional is tested first.
      if (source_ && source_->same(definition)) return made_;
    }
    // The copy and edit run outside the lock, so other threads do not wait for them. Two threads
    // that miss together each build a result and return their own; the later store stays for the
    // next call.
    SharedJson made = without_vault_properties(*definition);
    qv::MutexLock lock(mu_);
    // Source and result change under one lock, so a reader cannot match the new source and get the
    // result made from the old one.
    source_ = definition;
    made_ = made;
    return made;
  }

 private:
  qv::Mutex mu_;
  std::optional<SharedJson> source_ GUARDED_BY(mu_);
  SharedJson made_ GUARDED_BY(mu_);
};

SharedJson without_vault(const SharedJson& definition) {
  // One instance for the whole process, so turns on different threads share the kept result. C++
  // makes the first construction of a local static thread-safe.
  static WithoutVault kept;
  return kept.of(definition);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole program and must not
// be freed. Only `name` is compared: "explore" finds the second row, while its label "Explore"
// gives null.
const BuiltInAgent* subagent_kind_lookup(std::string_view name) {
  for (const auto& agent : kAgents)
    if (agent.name == name) return &agent;
  return nullptr;
}

// Like the other builders here, it reads nothing but constants, so one result can serve every
// caller.
static OrderedJson build_secrets_tool_definition() {
  OrderedJson p = OrderedJson::object();
  OrderedJson action = prop("string");
  action["enum"] = strings({"list"});
  p["action"] = std::move(action);
  p["query"] = prop("string", "Optional service, account or site filter.");
  return tool("secrets",
              "List saved credential metadata from this device. Never returns secret values. Use the returned ID as "
              "web_fetch credential_id to access an API on its saved HTTPS site.",
              std::move(p), {"action"});
}

SharedJson secrets_tool_definition() { return built_once<build_secrets_tool_definition>(); }

static OrderedJson build_update_plan_tool_definition() {
  OrderedJson item = OrderedJson::object();
  OrderedJson item_props = OrderedJson::object();
  item_props["content"] = prop("string", "Imperative step, e.g. 'Fix the parser in foo.py'.");
  OrderedJson status = prop("string");
  status["enum"] = strings({"pending", "in_progress", "completed"});
  item_props["status"] = std::move(status);
  item_props["activeForm"] = prop("string", "Present-continuous form, e.g. 'Fixing the parser'.");
  item["type"] = "object";
  item["properties"] = std::move(item_props);
  // `activeForm` is left out of the required keys, so a step with only content and status passes
  // the schema.
  item["required"] = strings({"content", "status"});
  OrderedJson items = prop("array");
  items["maxItems"] = 20;
  // The two uses of `items` differ: this one is the JSON Schema keyword for the shape of each
  // array element, while the key set on `p` below is the argument's name.
  items["items"] = std::move(item);
  OrderedJson p = OrderedJson::object();
  p["items"] = std::move(items);
  return tool("update_plan",
              "Create or update your task plan (a todo list) for this conversation. The plan is shown back to you "
              "before every model turn. Call this first for any task of about three or more steps, and keep it "
              "current as you work. Pass the complete list every time; it replaces the previous plan. Keep exactly "
              "one item in_progress, and mark an item completed the moment it is done. Add new items as you "
              "discover them. Skip planning for a single trivial step or a purely informational request.",
              std::move(p), {"items"});
}

SharedJson update_plan_tool_definition() { return built_once<build_update_plan_tool_definition>(); }

// The defaults stand only in the description texts, not as schema keywords, so whoever runs the
// tool has to apply them. A result of 20000 characters takes at least two reads: offset 0 with
// limit 16000, then offset 16000 for the remaining 4000.
static OrderedJson build_tool_output_read_tool_definition() {
  OrderedJson p = OrderedJson::object();
  p["id"] = prop("string", "The tool call id from the elided stub");
  OrderedJson offset = prop("integer");
  offset["minimum"] = 0;
  offset["description"] = "Character offset to start from (default 0)";
  p["offset"] = std::move(offset);
  OrderedJson limit = prop("integer");
  limit["minimum"] = 1;
  limit["maximum"] = 16000;
  limit["description"] = "Characters to return (default 8000)";
  p["limit"] = std::move(limit);
  return tool("tool_output_read",
              "Read an earlier tool result that the context elided, by the id its stub names. Returns one slice; ask "
              "again with next_offset for more. Prefer this over re-running a fetch or a command whose output may "
              "have changed.",
              std::move(p), {"id"}, true);
}

SharedJson tool_output_read_tool_definition() { return built_once<build_tool_output_read_tool_definition>(); }

static OrderedJson build_subagent_tool_definition() {
  std::string agents;
  for (const auto& agent : kAgents) {
    // The line break goes before every row but the first, so the text has no trailing one. The
    // first row reads "- general (General): Multi-step work...".
    if (!agents.empty()) agents += "\n";
    agents += "- " + std::string(agent.name) + " (" + std::string(agent.label) + "): " + std::string(agent.description);
  }
  std::string description =
      "Spawn a specialized subagent in its own fresh conversation to work on one task. Each result carries a "
      "session id; pass it back as session_id to continue the same conversation. A new conversation starts with "
      "fresh context, so the prompt must carry everything the subagent needs. Foreground (the default) runs to "
      "completion and returns the final answer. Background mode persists the task, returns at once and posts the "
      "result into this conversation when it finishes; with background true, pass acknowledgment and do not write "
      "it as message text. Never sleep, poll or duplicate a background task's work.\nAvailable subagents:\n" +
      agents;
  OrderedJson p = OrderedJson::object();
  OrderedJson agent = prop("string");
  agent["enum"] = strings({"general", "explore"});
  agent["description"] = "The subagent type to run.";
  p["agent"] = std::move(agent);
  p["description"] = prop("string", "A short 3-5 word label for the task, shown to the user.");
  p["prompt"] = prop("string", "The task for the subagent. It cannot see this conversation, so include everything it needs.");
  p["session_id"] = prop("string",
                         "Continue a previous subagent conversation by passing the session id from an earlier result. "
                         "Calls without it start a new conversation.");
  p["background"] = prop("boolean",
                         "Run in the background and return immediately. The task is persisted and scheduled, the user "
                         "is answered with acknowledgment, and your turn then ends; the result is posted into this "
                         "conversation when it finishes. Do not poll or duplicate its work.");
  p["acknowledgment"] = prop("string",
                             "Required when background is true. One or two sentences in the user's language naming "
                             "what will be done, shown immediately. Do not mention background execution, another "
                             "turn or when the result arrives, do not claim completion, and do not repeat it as "
                             "message text.");
  // `acknowledgment` is needed only with `background` true. That condition is told in its
  // description alone, so a background call without it still passes the `required` check.
  return tool("subagent", description, std::move(p), {"agent", "description", "prompt"});
}

SharedJson subagent_tool_definition() { return built_once<build_subagent_tool_definition>(); }

extension::ToolTraits read_only_tool_traits() {
  extension::ToolTraits t;
  t.prefetch = extension::Prefetch::always;
  return t;
}

// Starts from the plain read's traits, so a change to `read_only_tool_traits` also reaches this
// tool, the guide and the web search.
extension::ToolTraits tool_output_read_tool_traits() {
  extension::ToolTraits t = read_only_tool_traits();
  t.reads_outside = extension::OutsideRead::result;
  return t;
}

extension::ToolTraits guide_tool_traits() {
  extension::ToolTraits t = read_only_tool_traits();
  t.explores = true;
  return t;
}

extension::ToolTraits web_search_tool_traits() {
  extension::ToolTraits t = read_only_tool_traits();
  t.collects_sources = extension::SourceKind::search_results;
  t.explores = true;
  t.reads_outside = extension::OutsideRead::call_and_result;
  t.ability = extension::ToolAbility::web;
  return t;
}

// Built from default traits, not from the read-only ones, because a fetch can also send a writing
// request. Hence the narrower prefetch and the approval class, which the search does without.
extension::ToolTraits web_fetch_tool_traits() {
  extension::ToolTraits t;
  t.collects_sources = extension::SourceKind::fetched_page;
  t.prefetch = extension::Prefetch::when_reading;
  t.approval = extension::ApprovalClass::writes_and_unseen_addresses;
  t.explores = true;
  t.reads_outside = extension::OutsideRead::call_and_result;
  t.ability = extension::ToolAbility::web;
  return t;
}

extension::ToolTraits subagent_tool_traits() {
  extension::ToolTraits t;
  t.prefetch = extension::Prefetch::when_fresh_in_turn;
  t.carries_work = true;
  t.own_turn_only = true;
  t.ability = extension::ToolAbility::background;
  return t;
}

extension::ToolTraits computer_use_tool_traits() {
  extension::ToolTraits t;
  t.own_turn_only = true;
  t.ability = extension::ToolAbility::computer;
  return t;
}

extension::ToolTraits secrets_tool_traits() {
  extension::ToolTraits t;
  t.own_turn_only = true;
  return t;
}

extension::ToolTraits connector_tool_traits() {
  extension::ToolTraits t;
  t.reads_outside = extension::OutsideRead::call_and_result;
  t.ability = extension::ToolAbility::connectors;
  return t;
}

extension::ToolTraits bot_device_tool_traits() {
  extension::ToolTraits t;
  t.reads_outside = extension::OutsideRead::call_and_result;
  t.own_turn_only = true;
  t.ability = extension::ToolAbility::bot_computer;
  return t;
}

// Keeps what the source declared except two fields, which are overwritten whatever they held. A
// tool whose `edits` is none gets `OutsideRead::result`; one with any kind of edit gets
// `OutsideRead::none`.
extension::ToolTraits coding_tool_traits(extension::ToolTraits declared) {
  declared.ability = extension::ToolAbility::coding;
  declared.reads_outside =
      declared.edits == extension::FileEdit::none ? extension::OutsideRead::result : extension::OutsideRead::none;
  return declared;
}

ToolList turn_tool_definitions(const ToolSwitches& switches, const std::vector<SharedJson>& connector_tools,
                               const ToolDefinitionSources& sources, const extension::TurnOffer& turn) {
  ToolList list;
  const CoreFamilies* core = sources.core;
  // Picks a family through a pointer to a `CoreFamilies` getter, so the null check on `core`
  // stands in one place. Without `core`, tools are still listed, with a null family.
  auto family = [core](const extension::ToolFamily* (CoreFamilies::*which)() const) {
    return core != nullptr ? (core->*which)() : nullptr;
  };
  // Both the switch and the source are needed, and this one value decides the `secrets` tool and
  // the credential fields of `web_fetch` together. With the switch on but no source, the fields
  // are still removed, so the model is not offered a credential it has no tool to look up.
  const bool vault = switches.vault && sources.secrets != nullptr;
  if (sources.web != nullptr) {
    // `offers()` returns a fresh vector by value, so its elements may be moved from. A web offer
    // under any name but the two below is dropped.
    for (auto& offer : sources.web->offers()) {
      SharedJson& definition = offer.definition;
      auto name = tool_definition_name(*definition);
      if (name == "web_fetch") {
        // With a vault the definition goes in as it came; otherwise the trimmed copy takes its
        // place and the source's own stays whole.
        list.add(vault ? std::move(definition) : without_vault(definition), web_fetch_tool_traits(),
                 family(&CoreFamilies::web));
      } else if (name == "web_search") {
        list.add(std::move(definition), web_search_tool_traits(), family(&CoreFamilies::web));
      }
    }
  }
  if (switches.computer_use && sources.computer_use != nullptr)
    for (auto& offer : sources.computer_use->offers())
      list.add(std::move(offer.definition), computer_use_tool_traits(), family(&CoreFamilies::computer_use));
  // The one source whose declared traits are used; for web, computer use and secrets, the traits
  // set here replace whatever the offer carries.
  if (switches.coding && sources.coding != nullptr)
    for (auto& offer : sources.coding->offers())
      list.add(std::move(offer.definition), coding_tool_traits(offer.traits), family(&CoreFamilies::coding));
  if (vault)
    for (auto& offer : sources.secrets->offers())
      list.add(std::move(offer.definition), secrets_tool_traits(), family(&CoreFamilies::secrets));
  // These definitions belong to the caller's const vector, so they are copied into the list, not
  // moved.
  if (switches.connectors)
    for (const auto& definition : connector_tools)
      list.add(definition, connector_tool_traits(), family(&CoreFamilies::connectors));
  if (sources.families) {
    using P = extension::OfferPlace;
    // The order of the places in this list is the order in which their tools follow the connector
    // tools, so rearranging it changes the list the model gets.
    for (P place : {P::plan, P::reading, P::delegation, P::core, P::rules}) sources.families->offer(list, turn, place);
  }
  return list;
}

}  // namespace qv::tools
