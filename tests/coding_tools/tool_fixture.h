/*
 * Runs one coding tool by name on a runtime with its own threads and hands back the finished
 * result, so a test reads as plain blocking code. CodingCalls owns the folder, state, process
 * registry and services its calls share, and its constructor wires them together before the first
 * call. An approval request goes to the installed asker, which records it and answers with the
 * test's refusal, if any. Events reach the sink through the turn context, and tests read them
 * after the call has returned.
 */
#pragma once
// Coding tool calls run as the executor runs them, on a real runtime's blocking pool, with an
// approval gate each test answers and records.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/approvals/turn_notes.h"
#include "app/async/runtime.h"
#include "app/coding_tools/executor.h"
#include "app/core/json.h"
#include "app/ipc/events.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"

namespace qv::coding_tools::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void spit(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The events the calls emitted, by name and payload.
class EmittedEvents : public ipc::EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  // The window goes in front, so event "e" for window "w" is kept as "w:e" and cannot pass for a
  // broadcast.
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(window) + ":" + std::string(event), payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

struct AskSeen {
  std::string label;
  OrderedJson detail;
  bool always_ask = false;
  std::optional<std::string> detail_text;
  bool teammate = false;
};

class CodingCalls {
 public:
  CodingCalls() : state(dir / "scratch") {
    asker.install([this](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
      asks.push_back({ask.label, ask.detail, ask.always_ask, ask.detail_text, ask.teammate});
      // The hook runs after the card is recorded and before refusal is read, so it can change
      // files, or the answer itself, while the approval is pending.
      if (during_approval) during_approval();
      co_return refusal;
    });
    services.state = &state;
    services.runtime = &rt;
    services.approvals = &asker;
    services.log = &log;
    services.processes = &processes;
    services.notes = &notes;
    context.events = &sink;
  }

  tools::ToolResult call(std::string name, OrderedJson arguments, std::string conversation = "conv1") {
    tools::ToolCallInput input;
    input.name = std::move(name);
    input.arguments = std::move(arguments);
    input.conversation_id = std::move(conversation);
    input.call_id = "call_1";
    input.context = &context;
    auto wrapped = [](const CodingServices* s, tools::ToolCallInput in) -> Task<std::optional<tools::ToolResult>> {
      tools::ToolResult r = co_await run_coding_tool(*s, in);
      co_return r;
    };
    // get() blocks until the coroutine has ended and rethrows what it threw.
    return std::move(*boost::asio::co_spawn(rt.io(), wrapped(&services, std::move(input)), boost::asio::use_future).get());
  }
  // The result's JSON, or null for a plain-text listing.
  OrderedJson json(std::string name, OrderedJson arguments, std::string conversation = "conv1") {
    // The last argument turns parse exceptions off, so plain text fails a check and does not throw
    // out of the test.
    return OrderedJson::parse(call(std::move(name), std::move(arguments), std::move(conversation)).text, nullptr, false);
  }

  // Declared first because state is built from it, and members are initialised in the order of
  // their declaration.
  qv::test::TempDir dir;
  AsyncRuntime rt{1, 2};
  CodingState state;
  tools::ApprovalAsker asker;
  tools::TurnToolContext context;
  EmittedEvents sink;
  coding::CodingProcesses processes;
  // What a channel turn records for its conversation when its cards say where it came from.
  approvals::TurnApprovalNotes notes;
  CodingServices services;
  std::optional<std::string> refusal;  // none: every approval is granted
  std::function<void()> during_approval;
  std::vector<AskSeen> asks;
  qv::test::RecordedLog log;
};

}  // namespace qv::coding_tools::test
