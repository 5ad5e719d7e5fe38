// The program's whole registry held to the checked-in command table: every registered
// command has a row, with the same kind, argument keys in order and argument types.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <set>

#include "app/companions/commands.h"
#include "app/core/files.h"
#include "app/program/command_areas.h"
#include "app/settings/settings.h"
#include "app/shell/interface/interface.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::iface {
namespace {

struct Arg {
  std::string key;
  std::string type;
};

struct Row {
  std::string name;
  CommandKind kind = CommandKind::sync;
  bool raw = false;
  std::vector<Arg> args;
};

std::vector<Row> load_table() {
  auto text = read_file(QV_COMMAND_TABLE);
  EXPECT_TRUE(text.ok());
  std::vector<Row> rows;
  if (!text.ok()) return rows;
  for (const auto& r : Json::parse(*text)) {
    Row row;
    row.name = r.at("name");
    row.kind = r.at("kind") == "async" ? CommandKind::async : CommandKind::sync;
    row.raw = r.at("raw");
    for (const auto& a : r.at("args")) row.args.push_back({a.at("key"), a.at("type")});
    rows.push_back(std::move(row));
  }
  return rows;
}

bool optional_type(const std::string& type) { return type.starts_with("optional "); }

std::string base_type(const std::string& type) { return optional_type(type) ? type.substr(9) : type; }

// A value every reader of the type accepts; none for records, whose members vary.
std::optional<Json> valid_sample(const std::string& type) {
  static const std::map<std::string, Json> samples = {
      {"text", "x"},        {"boolean", true}, {"integer", -1}, {"unsigned integer", 1}, {"number", 1.5},
      {"list of text", Json::array({"a"})},    {"JSON value", Json::object()},
      {"list of number lists", Json::array({Json::array({1.5})})}};
  auto it = samples.find(base_type(type));
  if (it == samples.end()) return std::nullopt;
  return it->second;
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

// Handlers that need a managed state of an area this test does not start.
bool needs_unstarted_part(const std::string& message) {
  return message.find("needs a part of the program that has not started") != std::string::npos;
}

class CommandTable : public ::testing::Test {
 protected:
  CommandTable() : runtime(2, 1) {
    auto registered = program::register_all_commands(registry);
    EXPECT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().message);
    (void)state.manage(std::make_shared<settings::Shared>());
    (void)state.manage(std::make_shared<InterfaceState>());
    (void)state.manage(std::make_shared<companions::CompanionsState>());
    context = DispatchContext{&state, &sink, &runtime};
    rows = load_table();
  }

  // The answer to one call from `window`, waited for a short while.
  std::optional<Answer> call(const std::string& name, Json body, const std::string& window = "workspace") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    inv.window = window;
    inv.respond = Responder([promise](Answer a) { promise->set_value(std::move(a)); });
    if (!dispatch(registry, std::move(inv), context)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  StateRegistry state;
  test::RecordingSink sink;
  DispatchContext context;
  CommandRegistry registry;
  std::vector<Row> rows;
};

TEST_F(CommandTable, HoldsTheWholeInterface) {
  ASSERT_EQ(rows.size(), 298u);
  std::size_t sync = 0, raw = 0;
  std::set<std::string> names;
  for (const auto& row : rows) {
    sync += row.kind == CommandKind::sync;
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
// out in front of a required one that is missing too).
TEST_F(CommandTable, EveryRegisteredArgumentHasTheTypeOfItsRow) {
  std::size_t probed = 0;
  for (const auto& row : rows) {
    if (!registry.find(row.name) || row.raw) continue;
    Json prefix = Json::object();
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      if (auto bad = invalid_sample(arg.type)) {
        Json body = prefix;
        body[arg.key] = *bad;
        auto answer = call(row.name, body);
        ASSERT_TRUE(answer.has_value()) << row.name << " did not answer";
        if (!answer->ok() && needs_unstarted_part(answer->error().message)) break;
        std::string expected = invalid_argument_error(row.name, arg.key, "");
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
        EXPECT_EQ(answer->error().message, missing_argument_error(row.name, arg.key)) << row.name;
        if (base_type(arg.type) != "JSON value") {
          Json body = prefix;
          body[arg.key] = nullptr;
          auto nulled = call(row.name, body);
          ASSERT_TRUE(nulled.has_value());
          EXPECT_FALSE(nulled->ok()) << row.name << "." << arg.key << " accepted null";
        }
      }
      auto good = valid_sample(arg.type);
      if (!good) break;  // a record: what follows cannot be reached without a valid one
      prefix[arg.key] = *good;
    }
  }
  EXPECT_GT(probed, 0u);
}

TEST_F(CommandTable, NamesMatchExactly) {
  for (const std::string name : {"Boot", "boot ", "boo", " boot", "BOOT"}) EXPECT_FALSE(call(name, Json::object()));
  auto answer = call("boot", Json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok());
}

}  // namespace
}  // namespace qv::shell::iface
