// The program's whole registry held to the checked-in command table: every registered
// command has a row, with the same kind, argument keys in order, argument types and the
// windows it serves. The state is the program's own, managed as its start manages it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/companions/companion_json.h"
#include "app/core/files.h"
#include "app/platform/credentials.h"
#include "app/platform/displays.h"
#include "app/program/command_areas.h"
#include "app/program/startup.h"
#include "app/providers/commands/commands.h"
#include "app/settings/settings.h"
#include "app/settings/settings_value.h"
#include "app/settings/stored_keys.h"
#include "app/shell/desktop/start.h"
#include "app/shell/interface/interface.h"
#include "app/async/main_loop.h"
#include "app/shell/windows.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::interface {
namespace {

using namespace std::chrono_literals;

struct Arg {
  std::string key;
  std::string type;
};

struct Row {
  std::string name;
  ipc::CommandKind kind = ipc::CommandKind::sync;
  bool raw = false;
  std::vector<Arg> args;
  std::optional<std::vector<std::string>> windows;  // none: any window
  std::optional<std::string> others;                // what other windows get instead of a refusal
};

std::vector<Row> load_table() {
  auto text = read_file(QV_COMMAND_TABLE);
  EXPECT_TRUE(text.ok());
  std::vector<Row> rows;
  if (!text.ok()) return rows;
  for (const auto& r : Json::parse(*text)) {
    Row row;
    row.name = r.at("name");
    row.kind = r.at("kind") == "async" ? ipc::CommandKind::async : ipc::CommandKind::sync;
    row.raw = r.at("raw");
    for (const auto& a : r.at("args")) row.args.push_back({a.at("key"), a.at("type")});
    if (r.at("windows").is_array()) row.windows = r.at("windows").get<std::vector<std::string>>();
    else EXPECT_EQ(r.at("windows"), "any") << row.name;
    if (r.contains("others")) row.others = r.at("others").get<std::string>();
    rows.push_back(std::move(row));
  }
  return rows;
}

bool optional_type(const std::string& type) { return type.starts_with("optional "); }

std::string base_type(const std::string& type) { return optional_type(type) ? type.substr(9) : type; }

// The records of the table's commands, which no generic sample can make.
std::optional<Json> record_sample(const std::string& command, const std::string& key) {
  if (command == "save_settings" && key == "settings") return settings::settings_to_value(settings::default_settings());
  if ((command == "room_save" && key == "room") || (command == "companion_group_save" && key == "group"))
    return Json{{"name", "Probe"}};
  if (command == "companion_save" && key == "companion") {
    companions::Companion c;
    c.name = "Probe";
    return Json::parse(companions::companion_to_json_text(c));
  }
  if (command == "channel_guard_set" && key == "guard") return Json::object();
  if (command == "vault_save" && key == "item")
    return Json{{"id", ""}, {"kind", "note"}, {"title", "Probe"}, {"notes", ""}, {"fields", Json::object()}, {"revision", ""}};
  if (command == "secure_login_submit" && key == "submission") return Json{{"id", "none-pending"}, {"save", false}};
  if (command == "channel_save" && key == "draft")
    return Json{{"provider", "webchat"}, {"name", "Probe"}, {"companionId", "nobody"}, {"enabled", false}};
  if (command == "moa_config_save" && key == "config") return Json::object();
  if (command == "integration_permissions_save" && key == "expected")
    return Json{{"revision", 0}, {"binding", ""}, {"policies", Json::object()}};
  if (command == "integration_permissions_save" && key == "policies") return Json::object();
  if (command == "connector_save" && key == "connection")
    return Json{{"id", ""},        {"name", "Probe"},             {"kind", "openapi"}, {"endpoint", "https://api.example.com"},
                {"enabled", false}, {"document", Json::object()}, {"auth", "none"}};
  if (command == "set_usage_limits" && key == "limits") return Json::object();
  if ((command == "page_preview_set" && key == "preview") || (command == "page_update" && key == "patch"))
    return Json::object();
  if (command == "page_fetch" && key == "request") return Json{{"url", "https://example.com/"}};
  if (command == "mcp_app_frame" && key == "request")
    return Json{{"connector", "mcp:probe"}, {"documentSha256", std::string(64, '0')}, {"companionId", "quon"}};
  if (command == "mcp_app_call_tool" && key == "request")
    return Json{{"companionId", "nobody"}, {"connector", "mcp:probe"}, {"tool", "probe"}};
  if (command == "transcript_action" && key == "action") return Json{{"type", "pause"}};
  if (command == "elevenlabs_speak" && key == "request") return Json{{"text", "x"}, {"voice", "Voice0001"}, {"model", "eleven_v3"}};
  if ((command == "save_meeting_draft" || command == "publish_transcript") && key == "snapshot")
    return Json{{"revision", 1},         {"status", "idle"},        {"sources", {{"system", "idle"}, {"mic", "idle"}}},
                {"segments", Json::array()}, {"error", ""},          {"speechModel", "auto"},
                {"translationLanguage", ""}, {"translating", false}};
  return std::nullopt;
}

// A value every reader of the argument accepts; none for a record without a sample.
std::optional<Json> valid_sample(const std::string& command, const Arg& arg) {
  static const std::map<std::string, Json> samples = {
      {"text", "x"},        {"boolean", true}, {"integer", -1}, {"unsigned integer", 1}, {"number", 1.5},
      {"list of text", Json::array({"a"})},    {"JSON value", Json::object()},
      {"list of number lists", Json::array({Json::array({1.5})})},
      {"list of records", Json::array()}};
  auto it = samples.find(base_type(arg.type));
  if (it != samples.end()) return it->second;
  return record_sample(command, arg.key);
}

// A value the reader of the type refuses; none for JSON values, which take anything.
std::optional<Json> invalid_sample(const std::string& type) {
  static const std::map<std::string, Json> samples = {
      {"text", 5},
      {"boolean", "yes"},
      {"integer", 1.5},
      {"unsigned integer", -1},
      {"number", "1"},
      {"list of text", Json::array({1})},
      {"list of number lists", Json::array({Json::array({"a"})})},
      {"record", "x"},
      {"list of records", "x"}};
  auto it = samples.find(base_type(type));
  if (it == samples.end()) return std::nullopt;
  return it->second;
}

// Arguments a handler reads otherwise than its row says, with the type it reads: probed as
// that type, and named here so the difference stays in sight.
std::string read_type(const std::string& command, const Arg& arg) {
  // One optional context record, as the turn preparation takes it, not a required list.
  if ((command == "chat_send" || command == "chat_submit" || command == "room_send") && arg.key == "context")
    return "optional JSON value";
  return arg.type;
}

// The answer a row's "others" names.
Json others_answer(const std::string& others) {
  static const std::map<std::string, Json> answers = {
      {"false", false}, {"empty list", Json::array()}, {"no effect, null", nullptr}};
  auto it = answers.find(others);
  EXPECT_NE(it, answers.end()) << "unknown answer for other windows: " << others;
  return it == answers.end() ? Json() : it->second;
}

std::string describe(const ipc::Answer& answer) { return answer.ok() ? answer->dump() : answer.error().message; }

// Calls whose samples would not reach the window check, or whose listed windows would get
// the answer of the others: arguments that mean something here. `arrange` prepares them.
const std::map<std::string, Json>& arranged_bodies() {
  static const std::map<std::string, Json> bodies = {
      {"secret_present", {{"key", "provider-openai"}}},
      // The context is a record of its own rules; none is attached.
      {"chat_send", {{"query", "x"}, {"context", nullptr}, {"companionId", "x"}}},
      {"chat_submit", {{"query", "x"}, {"context", nullptr}, {"companionId", "x"}}},
  };
  return bodies;
}

// Commands that reply null to every window, listed or not: what tells the windows apart is
// whether the waiting request they name gets its answer.
const std::set<std::string>& answered_by_effect() {
  static const std::set<std::string> names = {"approval_ack", "approval_decline", "approval_decision"};
  return names;
}

class CommandTable : public ::testing::Test {
 protected:
  CommandTable()
      : home_env("HOME", home.path().string()),
        config_env("XDG_CONFIG_HOME", (home / "config").string()),
        path_env("PATH", (home / "no-programs").string()),  // handlers that run start nothing outside
        display_env("DISPLAY", std::nullopt),
        runtime(2, 1) {
    auto registered = program::register_all_commands(registry);
    EXPECT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().message);
    // The state as the program's start manages it; the desktop over scripted displays.
    auto managed =
        program::manage_start_state(state, settings::default_settings(), nullptr, settings::Credentials(credentials),
                                    nullptr, &registry);
    EXPECT_TRUE(managed.ok()) << (managed.ok() ? "" : managed.error().message);
    EXPECT_TRUE(state.manage(std::make_shared<shell::Windows>()).ok());
    EXPECT_TRUE(state.manage(std::shared_ptr<MainLoop>(&loop, [](MainLoop*) {})).ok());
    EXPECT_TRUE(providers::commands::manage_providers_commands_state(state, runtime, credentials).ok());
    auto displays = std::make_shared<platform::ScriptedDisplaySource>();
    displays->set_displays({platform::DisplayInfo{"DP-1", 0, 0, 1920, 1200, {0, 0, 1920, 1160}, 1.0, true}});
    shell::desktop::DesktopStartOptions options;
    options.displays = displays;
    options.open_shortcuts = false;
    options.start_cursor_poll = false;
    auto started = shell::desktop::start_desktop(state, runtime, loop, sink, nullptr, nullptr, options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.ok()) desktop_handle = std::move(started).value();
    loop_thread = std::thread([this] { loop.run(); });
    context = ipc::DispatchContext{&state, &sink, &runtime};
    rows = load_table();
  }
  ~CommandTable() override {
    desktop_handle.reset();
    loop.quit();
    loop_thread.join();
    runtime.stop();
  }

  // The answer to one call from `window`, waited for a while.
  std::optional<ipc::Answer> call(const std::string& name, ipc::Body body, const std::string& window = "workspace") {
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    inv.window = window;
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    if (!dispatch(registry, std::move(inv), context)) return std::nullopt;
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Every window the table names, and the program's own.
  std::vector<std::string> all_windows() const {
    std::set<std::string> labels(ipc::window_labels().begin(), ipc::window_labels().end());
    for (const auto& row : rows)
      if (row.windows) labels.insert(row.windows->begin(), row.windows->end());
    return {labels.begin(), labels.end()};
  }

  // Arguments that reach the handler: the arranged ones, else a valid sample of each required
  // one; no bytes for a raw-body command.
  std::optional<ipc::Body> body_for(const Row& row) const {
    if (auto it = arranged_bodies().find(row.name); it != arranged_bodies().end()) return it->second;
    if (row.raw) return ipc::Body(std::string());
    Json body = Json::object();
    for (const auto& arg : row.args) {
      if (optional_type(arg.type)) continue;
      auto sample = valid_sample(row.name, arg);
      if (!sample) return std::nullopt;
      body[arg.key] = *sample;
    }
    return body;
  }

  // One call of an answer command from `window` about a card waiting for it alone: the reply,
  // and whether the card got an answer.
  std::pair<std::optional<ipc::Answer>, bool> answer_card(const Row& row, Json body, const std::string& window) {
    auto* pending = state.find<approvals::Pending>();
    EXPECT_NE(pending, nullptr);
    if (pending == nullptr) return {std::nullopt, false};
    const std::string id = "probe-card-" + std::to_string(++cards_asked);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    approvals::PendingMarks marks;
    marks.companion_action = true;
    EXPECT_TRUE(pending->insert(id, [reached](approvals::PendingAnswer) { *reached = true; }, marks));
    body["requestId"] = id;
    auto answer = call(row.name, std::move(body), window);
    pending->remove(id);
    return {std::move(answer), reached->load()};
  }

  // What the arranged calls need: stored keys, a file in the inbox, a waiting approval card.
  void arrange() {
    ASSERT_TRUE(credentials->write("provider-openai", "sk-probe"));
    ASSERT_TRUE(credentials->write("gif-giphy", "probe"));  // the chat windows' GIF probe answers true
    if (registry.find("ingest_paste")) {
      auto pasted = call("ingest_paste", Json{{"name", "probe.txt"}, {"dataBase64", "eA=="}}, "workspace");
      ASSERT_TRUE(pasted && pasted->ok()) << (pasted ? describe(*pasted) : "no answer");
    }
    if (auto* cards = state.find<approvals::ApprovalCards>())
      cards->put("probe-card", OrderedJson{{"requestId", "probe-card"}});  // the listing's windows see it
  }

  std::size_t cards_asked = 0;

  test::TempAppDirs dirs;
  test::TempDir home;
  test::ScopedEnv home_env;
  test::ScopedEnv config_env;
  test::ScopedEnv path_env;
  test::ScopedEnv display_env;
  test::RecordingSink sink;
  std::shared_ptr<platform::CredentialStore> credentials = platform::make_memory_credential_store();
  AsyncRuntime runtime;
  MainLoop loop;
  std::thread loop_thread;
  ipc::StateRegistry state;
  ipc::DispatchContext context;
  ipc::CommandRegistry registry;
  std::unique_ptr<shell::desktop::DesktopHandle> desktop_handle;
  std::vector<Row> rows;
};

TEST_F(CommandTable, HoldsTheWholeInterface) {
  ASSERT_EQ(rows.size(), 298u);
  std::size_t sync = 0, raw = 0;
  std::set<std::string> names;
  for (const auto& row : rows) {
    sync += row.kind == ipc::CommandKind::sync;
    raw += row.raw;
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " appears twice";
    if (row.raw) {
      EXPECT_TRUE(row.args.empty()) << row.name;
    }
  }
  EXPECT_EQ(sync, 200u);
  EXPECT_EQ(raw, 4u);
}

TEST_F(CommandTable, EveryRegisteredCommandMatchesItsRow) {
  std::map<std::string, const Row*> by_name;
  for (const auto& row : rows) by_name[row.name] = &row;

  for (const auto& name : registry.names()) {
    auto it = by_name.find(name);
    EXPECT_TRUE(it != by_name.end()) << name << " is registered but is not in the command table";
    if (it == by_name.end()) continue;
    const Row& row = *it->second;
    auto entry = registry.find(name);
    EXPECT_EQ(entry->kind, row.kind) << name << ": kind differs from the table";
    std::vector<std::string> keys;
    for (const auto& a : row.args) keys.push_back(a.key);
    EXPECT_EQ(entry->keys, keys) << name << ": argument keys differ from the table";
  }

  std::vector<std::string> missing;
  for (const auto& row : rows)
    if (!registry.find(row.name)) missing.push_back(row.name);
  std::printf("%zu of %zu commands of the table have a handler; still without one:\n", rows.size() - missing.size(),
              rows.size());
  for (const auto& name : missing) std::printf("  %s\n", name.c_str());
}

// Each argument's type, probed without running any handler: every earlier argument gets a
// value its type accepts, and this one a value its type refuses (or, when optional, is left
// out in front of a required one that is missing too). The program's state is all there, so
// a handler that takes state first is probed like any other.
TEST_F(CommandTable, EveryRegisteredArgumentHasTheTypeOfItsRow) {
  std::size_t probed = 0;
  for (const auto& row : rows) {
    if (!registry.find(row.name) || row.raw) continue;
    Json prefix = Json::object();
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg arg{row.args[i].key, read_type(row.name, row.args[i])};
      if (auto bad = invalid_sample(arg.type)) {
        Json body = prefix;
        body[arg.key] = *bad;
        auto answer = call(row.name, body);
        ASSERT_TRUE(answer.has_value()) << row.name << " did not answer";
        std::string expected = ipc::invalid_argument_error(row.name, arg.key, "");
        expected.resize(expected.size() - 1);  // the complaint and the full stop follow
        ASSERT_FALSE(answer->ok()) << row.name << "." << arg.key << " accepted " << bad->dump();
        EXPECT_TRUE(answer->error().message.starts_with(expected))
            << row.name << "." << arg.key << " (" << arg.type << "): " << answer->error().message;
        ++probed;
      }
      if (!optional_type(arg.type)) {
        auto answer = call(row.name, prefix);
        ASSERT_TRUE(answer.has_value()) << row.name << " did not answer";
        ASSERT_FALSE(answer->ok()) << row.name << " ran without " << arg.key;
        EXPECT_EQ(answer->error().message, ipc::missing_argument_error(row.name, arg.key)) << row.name;
        if (base_type(arg.type) != "JSON value") {
          Json body = prefix;
          body[arg.key] = nullptr;
          auto nulled = call(row.name, body);
          ASSERT_TRUE(nulled.has_value());
          EXPECT_FALSE(nulled->ok()) << row.name << "." << arg.key << " accepted null";
        }
      }
      auto good = valid_sample(row.name, arg);
      if (good) {
        prefix[arg.key] = *good;
      } else if (!optional_type(arg.type)) {  // an optional one is left out
        ADD_FAILURE() << row.name << "." << arg.key << ": no sample of its record to reach what follows; add one";
        break;
      }
    }
  }
  EXPECT_GT(probed, 0u);
}

// From each window a row does not list, the handler refuses (or gives the row's answer for
// other windows); from each window it lists, it answers anything but that refusal.
TEST_F(CommandTable, EveryRegisteredCommandServesTheWindowsOfItsRow) {
  arrange();
  std::size_t checked = 0;
  for (const auto& row : rows) {
    if (!registry.find(row.name) || !row.windows) continue;
    auto body = body_for(row);
    ASSERT_TRUE(body) << row.name << ": no sample for its arguments; arrange one";
    const auto& listed = *row.windows;
    if (answered_by_effect().contains(row.name)) {
      ASSERT_TRUE(row.others) << row.name;
      for (const auto& window : all_windows()) {
        const bool allowed = std::find(listed.begin(), listed.end(), window) != listed.end();
        auto [answer, reached] = answer_card(row, std::get<Json>(*body), window);
        ASSERT_TRUE(answer.has_value()) << row.name << " did not answer " << window;
        EXPECT_TRUE(answer->ok() && Json(**answer) == others_answer(*row.others))
            << row.name << " from " << window << ": " << describe(*answer);
        EXPECT_EQ(reached, allowed) << row.name << " from " << window
                                    << (allowed ? ": the card got no answer" : ": the card was answered");
      }
      ++checked;
      continue;
    }
    std::optional<std::string> refusal;
    for (const auto& window : all_windows()) {
      if (std::find(listed.begin(), listed.end(), window) != listed.end()) continue;
      auto answer = call(row.name, *body, window);
      ASSERT_TRUE(answer.has_value()) << row.name << " did not answer " << window;
      if (row.others) {
        EXPECT_TRUE(answer->ok() && Json(**answer) == others_answer(*row.others))
            << row.name << " from " << window << ": " << describe(*answer);
        continue;
      }
      if (answer->ok()) {
        ADD_FAILURE() << row.name << " serves " << window << ", which its row does not list: " << describe(*answer);
        continue;
      }
      if (!refusal) refusal = answer->error().message;
      EXPECT_EQ(answer->error().message, *refusal) << row.name << " from " << window << ": not the others' refusal";
    }
    for (const auto& window : listed) {
      auto answer = call(row.name, *body, window);
      ASSERT_TRUE(answer.has_value()) << row.name << " did not answer " << window;
      if (row.others) {
        EXPECT_FALSE(answer->ok() && Json(**answer) == others_answer(*row.others))
            << row.name << " answers " << window << " as it answers other windows: " << describe(*answer);
      } else if (refusal) {
        EXPECT_FALSE(!answer->ok() && answer->error().message == *refusal)
            << row.name << " refuses " << window << ", which its row lists: " << *refusal;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// A row open to any window: no window gets an answer the others do not.
TEST_F(CommandTable, EveryCommandForAnyWindowAnswersEveryWindowAlike) {
  std::size_t checked = 0;
  for (const auto& row : rows) {
    if (!registry.find(row.name) || row.windows) continue;
    auto body = body_for(row);
    ASSERT_TRUE(body) << row.name << ": no sample for its arguments; arrange one";
    std::optional<std::string> first;
    for (const auto& window : all_windows()) {
      auto answer = call(row.name, *body, window);
      ASSERT_TRUE(answer.has_value()) << row.name << " did not answer " << window;
      const std::string outcome = answer->ok() ? "served" : answer->error().message;
      if (!first) first = outcome;
      EXPECT_EQ(outcome, *first) << row.name << " from " << window;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST_F(CommandTable, NamesMatchExactly) {
  for (const std::string name : {"Boot", "boot ", "boo", " boot", "BOOT"}) EXPECT_FALSE(call(name, Json::object()));
  auto answer = call("boot", Json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok());
}

}  // namespace
}  // namespace qv::shell::interface
