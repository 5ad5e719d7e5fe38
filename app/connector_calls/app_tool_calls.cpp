/*
 * Runs a tool call that a connector's interface makes from a chat window. The request is read from
 * JSON, checked for window, names and size, and then run over a connector session that
 * InterfaceSessionCache shares between calls of the same companion and connector. The cache lets
 * one caller open a session while others for that key wait. A session that lacks the tool or whose
 * call fails is forgotten, so the next call opens a new one.
 */
#include "app/connector_calls/app_tool_calls.h"

#include <utility>

#include <fmt/format.h>

#include "app/async/stop_signal.h"
#include "app/connector_calls/mcp_call.h"
#include "app/mcp/apps.h"

namespace qv::connector_calls {
namespace {

// Paired by position with the field pointers in read_tool_call_request, so both lists must keep
// the same order and length.
constexpr std::string_view kRequestFields[] = {"companionId", "connector", "tool"};

Result<std::string> text_field(const OrderedJson& value, std::string_view key) {
  auto found = value.find(std::string(key));
  if (found == value.end()) return fail(fmt::format("missing field `{}`", key));
  if (!found->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return found->get<std::string>();
}

// Searches by the route's operation, not by the name it is stored under. The pointer leads into
// the record and is good only while the record is held.
const connectors::ToolRoute* route_for(const connectors::TurnConnectors& record, std::string_view tool) {
  for (const auto& [name, route] : record.routes)
    if (route.operation == tool) return &route;
  return nullptr;
}

}  // namespace

Result<ToolCallRequest> read_tool_call_request(const OrderedJson& value) {
  if (!value.is_object()) return fail("invalid type: expected an object");
  ToolCallRequest request;
  std::string* fields[] = {&request.companion_id, &request.connector, &request.tool};
  for (std::size_t i = 0; i < std::size(kRequestFields); ++i) {
    auto text = text_field(value, kRequestFields[i]);
    if (!text) return std::move(text).error();
    *fields[i] = std::move(text).value();
  }
  // Arguments may be left out and may be of any type here; mcp_app_call_tool checks them.
  if (auto arguments = value.find("arguments"); arguments != value.end()) request.arguments = *arguments;
  return request;
}

// ---- the cache ----

InterfaceSessionCache::InterfaceSessionCache(const TimeSource& time) : time_(time) {}

// Uses the steady clock, so a change of the system's time neither ages nor renews a session.
std::uint64_t InterfaceSessionCache::now_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time_.steady().time_since_epoch()).count());
}

namespace {

// Ends a key's opening however the opening task ends, and wakes those waiting for it.
struct OpeningEnd {
  // A destructor also runs when the opening throws or its task is destroyed while suspended, so
  // waiters are not left behind.
  std::function<void()> end;
  ~OpeningEnd() { end(); }
};

}  // namespace

Task<Result<InterfaceSession>> InterfaceSessionCache::share_or_open(std::string companion_id, std::string connector,
                                                                    Opener open) {
  const Key key{std::move(companion_id), std::move(connector)};
  const std::uint64_t age = static_cast<std::uint64_t>(std::chrono::milliseconds(kInterfaceSessionAge).count());
  // Each pass ends in one of three ways: a cached session, a wait for another caller's opening, or
  // this caller's own opening. Waiters look again after waking because the opening may have
  // failed; one of them then opens in turn.
  for (;;) {
    InterfaceSession shared;
    std::shared_ptr<StopSignal> busy;
    std::shared_ptr<StopSignal> mine;
    {
      // The lock has its own scope so that it is released before anything is awaited.
      MutexLock lock(mu_);
      const std::uint64_t now = now_ms();
      // Clears old sessions of all keys. With an age of 500, a session opened at 1000 is kept at
      // 1499 and dropped at 1500.
      std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.opened_ms + age; });
      if (auto found = entries_.find(key); found != entries_.end()) {
        shared = found->second.session;
      } else if (auto running = opening_.find(key); running != opening_.end()) {
        busy = running->second;
      } else {
        mine = std::make_shared<StopSignal>();
        opening_[key] = mine;
      }
    }
    if (shared) co_return shared;
    if (busy) {
      co_await busy->wait();
      continue;
    }
    // Set up before the opening and destroyed after the new session is stored, so woken waiters
    // find it. The key is removed before the signal is given; otherwise a waiter could find the
    // finished signal again and loop on it.
    OpeningEnd ending{[this, &key, mine] {
      {
        MutexLock lock(mu_);
        if (auto running = opening_.find(key); running != opening_.end() && running->second == mine)
          opening_.erase(running);
      }
      mine->request();
    }};
    Result<InterfaceSession> opened = co_await open();
    if (opened) {
      MutexLock lock(mu_);
      // The age counts from the end of the opening, not from its start.
      entries_[key] = Entry{now_ms(), *opened};
    }
    co_return opened;
  }
}

void InterfaceSessionCache::forget(const std::string& companion_id, const std::string& connector,
                                   const InterfaceSession& used) {
  MutexLock lock(mu_);
  auto found = entries_.find(Key{companion_id, connector});
  // Erases only the session the caller used, so a newer one opened meanwhile by another call
  // stays.
  if (found != entries_.end() && found->second.session == used) entries_.erase(found);
}

InterfaceSessionCache& interface_session_cache() {
  // Never deleted, so calls still running at exit do not meet a destroyed cache.
  static InterfaceSessionCache* cache = new InterfaceSessionCache();
  return *cache;
}

// ---- the command ----

Task<Result<OrderedJson>> mcp_app_call_tool(const AppToolCallServices& services, std::string window,
                                            ToolCallRequest request) {
  if (window != "workspace" && window != "island") co_return fail("Only a chat can run a connector's interface.");
  if (!mcp::is_valid_connector_id(request.connector) || request.tool.empty() ||
      request.tool.size() > kMaxInterfaceToolBytes)
    co_return fail("Invalid interface tool call.");
  // Absent arguments are null and become an empty object; a list or a text is refused below.
  OrderedJson arguments = request.arguments.is_null() ? OrderedJson::object() : std::move(request.arguments);
  // The limit applies to the arguments' JSON text, not to their size in memory.
  if (!arguments.is_object() || dump_json(arguments).size() > kMaxInterfaceArgumentBytes)
    co_return fail("Interface tool arguments must be an object under 64 KB.");
  if (services.calls == nullptr || services.cache == nullptr || services.sessions == nullptr)
    co_return fail("The connector is not connected. Check it in Settings, Apps.");

  const std::string& companion = request.companion_id;
  const std::string& connector = request.connector;
  // The references point at the request in this coroutine's frame and at services, which the
  // caller must keep alive until the call ends.
  InterfaceSessionCache::Opener open = [&services, &companion, &connector] {
    return services.sessions->open(companion, connector);
  };
  auto session = co_await services.cache->share_or_open(companion, connector, std::move(open));
  if (!session) co_return std::move(session).error();
  // Holding the session here keeps the record behind the route alive even if another call removes
  // it from the cache.
  const InterfaceSession held = std::move(session).value();

  const connectors::ToolRoute* route = route_for(*held, request.tool);
  // The session's routes may be out of date, so it is dropped and the next call reads them anew.
  if (route == nullptr) {
    services.cache->forget(companion, connector, held);
    co_return fail("This tool is not available to the interface.");
  }
  connectors::ToolRoute chosen = *route;
  auto result = co_await call_mcp_tool(*services.calls, *held, std::move(chosen), std::move(arguments), std::nullopt,
                                     nullptr);
  if (!result) services.cache->forget(companion, connector, held);
  co_return result;
}

}  // namespace qv::connector_calls
