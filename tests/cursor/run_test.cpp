// A run's three tasks against the Connect fake: the service's requests answered in queue
// order over BidiAppend, the events handed up, the heartbeat on the clock, and the failures
// that end a run.
#include <gtest/gtest.h>

#include "app/cursor/run.h"
#include "app/cursor/run_messages.h"
#include "tests/cursor/run_fixture.h"

namespace qv::cursor {
namespace {

using namespace std::chrono_literals;
using test::pb;
using test::pv;

class CursorRunTasks : public test::CursorRunWorld {
 protected:
  CursorRun start_run(OrderedJson request) {
    auto built = cursor_run_request(request, bare_cursor_model_entry("m"), "m");
    EXPECT_TRUE(built);
    auto started = run(start_cursor_run(service_, "tok-run", std::move(*built), "m"));
    EXPECT_TRUE(started) << started.error().message;
    return std::move(*started);
  }
  // Events until Finished (included) or the queue closes.
  std::vector<CursorEvent> events_until_finished(CursorRun& r) {
    std::vector<CursorEvent> out;
    for (;;) {
      auto next = run(r.next_event(std::nullopt));
      if (next.kind != CursorRun::Next::Kind::event) break;
      out.push_back(*next.event);
      if (std::holds_alternative<Finished>(out.back())) break;
    }
    return out;
  }
};

const OrderedJson kRequest = {
    {"messages", {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "hi"}}}},
    {"tools", {{{"type", "function"}, {"function", {{"name", "read"}, {"description", "Reads."}}}}}}};

TEST_F(CursorRunTasks, ServiceRequestsAreAnsweredInQueueOrder) {
  std::string system_blob_id;
  script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (a.sequence != 0) return;
    const std::string start(*pb_bytes_field(*pb_bytes_field(a.message, 1), 1));
    system_blob_id = std::string(pb_bytes_fields(start, 1).front());
    s.send(pb(4, pv(1, 1) + pb(2, pb(1, system_blob_id))));
    s.send(pb(4, pv(1, 2) + pb(2, pb(1, "unknown"))));
    s.send(pb(4, pv(1, 3) + pb(3, pb(1, "k") + pb(2, "v"))));
    s.send(pb(4, pv(1, 4) + pb(2, pb(1, "k"))));
    s.send(pb(2, pv(1, 5) + pb(15, "e5") + pb(10, "")));
    s.send(test::exec_request(6, 36, ""));
    s.send(test::exec_request(7, 36, pb(1, "other")));
    s.send(test::exec_request(8, 12, pb(1, "x")));
    s.send(test::prompt_request(9, 2));
    s.send(test::prompt_request(10, 8));
    s.send(test::text_update("hello"));
    s.send(test::usage_update(100, 20));
    s.end();
  };
  CursorRun r = start_run(kRequest);
  auto events = events_until_finished(r);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(std::get<Refused>(events[0]).kind, 12u);
  EXPECT_EQ(std::get<Refused>(events[0]).description, "1=\"x\"");
  EXPECT_EQ(std::get<OwnStep>(events[1]).kind, 2u);
  EXPECT_EQ(std::get<TextDelta>(events[2]).text, "hello");
  EXPECT_EQ(std::get<UsageEvent>(events[3]).input, 100u);
  EXPECT_FALSE(std::get<Finished>(events[4]).error);

  ASSERT_TRUE(fake_.wait_for_appends(11, 10s));
  auto appends = fake_.appends();
  ASSERT_EQ(appends.size(), 11u);
  for (std::size_t i = 0; i < appends.size(); ++i) {
    EXPECT_EQ(appends[i].sequence, i);
    EXPECT_EQ(appends[i].run, appends[0].run);
    EXPECT_EQ(appends[i].authorization, "Bearer tok-run");
  }
  EXPECT_EQ(appends[1].message, wrap_blob_reply(1, pb(1, R"({"role":"system","content":"Be brief."})")));
  EXPECT_EQ(appends[2].message, wrap_blob_reply(2, ""));
  EXPECT_EQ(appends[3].message, wrap_blob_stored(3));
  EXPECT_EQ(appends[4].message, wrap_blob_reply(4, pb(1, "v")));
  const auto specs = cursor_tool_definitions(kRequest["tools"]);
  EXPECT_EQ(appends[5].message, wrap_exec_reply(5, "e5", 10, encode_context_result({"Be brief."}, specs)));
  EXPECT_EQ(appends[6].message, wrap_exec_reply(6, "", 36, encode_tool_listing_result(specs, true)));
  EXPECT_EQ(appends[7].message, wrap_exec_reply(7, "", 36, encode_tool_listing_result(specs, false)));
  EXPECT_EQ(appends[8].message, encode_exec_unsupported(8));
  EXPECT_EQ(appends[9].message, encode_exec_close(8));
  EXPECT_EQ(appends[10].message, wrap_prompt_answer(9, 2, pb(1, "")));

  const auto calls = fake_.calls();
  auto stream = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.path == kRunSsePath; });
  ASSERT_NE(stream, calls.end());
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : stream->headers)
    if (h.first == "content-type" || h.first.starts_with("x-") || h.first == "connect-protocol-version") ours.push_back(h);
  ASSERT_EQ(ours.size(), 8u);
  EXPECT_EQ(ours[0], (std::pair<std::string, std::string>{"content-type", "application/connect+proto"}));
  EXPECT_EQ(ours[4].first, "connect-protocol-version");
  EXPECT_EQ(ours[5].first, "x-request-id");
  EXPECT_EQ(ours[6], (std::pair<std::string, std::string>{"x-cursor-streaming", "true"}));
  EXPECT_EQ(ours[7], (std::pair<std::string, std::string>{"x-cursor-agent-allowed-tools", "mcp_tool_call,get_mcp_tools_tool_call"}));
  EXPECT_EQ(stream->body, connect_envelope(encode_run_request_id(ours[5].second)));
}

TEST_F(CursorRunTasks, AHeartbeatEveryFiveSecondsOnTheClock) {
  CursorRun r = start_run(kRequest);
  ASSERT_TRUE(fake_.wait_for_appends(1, 10s));
  for (std::size_t beat = 1; beat <= 3; ++beat) {
    SCOPED_TRACE(beat);
    ASSERT_TRUE(clock_.wait_for_waiting(5s, 1, 10s));
    clock_.advance(4999ms);
    EXPECT_EQ(fake_.appends().size(), beat);  // not before its time
    clock_.advance(1ms);
    ASSERT_TRUE(fake_.wait_for_appends(beat + 1, 10s));
    auto appends = fake_.appends();
    EXPECT_EQ(appends.back().sequence, beat);
    EXPECT_EQ(appends.back().message, std::string("\x3a\x00", 2));
  }
}

TEST_F(CursorRunTasks, FailuresEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    std::string refused_path;
    int status;
    std::string body;
    std::function<void(test::ConnectFake::Stream&)> stream;
    std::string error;
  };
  std::string huge("\0", 1);
  for (int shift : {24, 16, 8, 0}) huge += static_cast<char>(((64u << 20) + 1) >> shift & 0xFF);
  const std::vector<Case> cases = {
      {"RunSSE answers 500 with a message", std::string(kRunSsePath), 500, R"({"error":{"message":"boom"}})", {},
       "Cursor: boom"},
      {"RunSSE echoes the token", std::string(kRunSsePath), 403, R"({"message":"token tok-run refused"})", {},
       "Cursor: token [redacted] refused"},
      {"RunSSE answers 404 with nothing usable", std::string(kRunSsePath), 404, "{}", {}, "Cursor answered 404 Not Found."},
      {"BidiAppend answers 401", std::string(kBidiAppendPath), 401, "{}", {}, "Cursor BidiAppend failed (401 Unauthorized)."},
      {"the stream ends with an empty error", "", 0, "", [](auto& s) { s.end(R"({"error":{}})"); },
       "Cursor ended the run with an error."},
      {"an envelope past 64 MiB", "", 0, "", [&](auto& s) { s.send_raw(huge + "xx"); },
       "Cursor sent a message of 67108865 bytes; more than 67108864 bytes are refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refusal_ = [&](const std::string& path, std::size_t) -> std::optional<std::pair<int, std::string>> {
      if (path == c.refused_path) return std::pair{c.status, c.body};
      return std::nullopt;
    };
    script_ = [&](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
      if (a.sequence == 0 && c.stream) c.stream(s);
    };
    CursorRun r = start_run(kRequest);
    auto next = run(r.next_event(std::nullopt));
    ASSERT_EQ(next.kind, CursorRun::Next::Kind::event);
    ASSERT_TRUE(std::holds_alternative<Finished>(*next.event));
    EXPECT_EQ(std::get<Finished>(*next.event).error, c.error);
  }
}

TEST_F(CursorRunTasks, ASilentStreamEndsWithTheReadTimeOut) {
  EXPECT_EQ(service_.stream_read_timeout, std::chrono::milliseconds(120'000));
  service_.stream_read_timeout = 300ms;  // the client's own timer: a real wait, kept short
  script_ = [](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (a.sequence == 0) s.send(test::text_update("then nothing"));
  };
  CursorRun r = start_run(kRequest);
  auto events = events_until_finished(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<Finished>(events[1]).error,
            "The server at api2.cursor.sh sent nothing for 300 milliseconds, so the request was stopped.");
}

TEST_F(CursorRunTasks, ABodyThatEndsWithoutAnEndMessageFinishesCleanly) {
  script_ = [](test::ConnectFake::Stream& s, const test::ConnectAppend& a) {
    if (a.sequence != 0) return;
    s.send(test::text_update("partial"));
    s.close_body();
  };
  CursorRun r = start_run(kRequest);
  auto events = events_until_finished(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<TextDelta>(events[0]).text, "partial");
  EXPECT_FALSE(std::get<Finished>(events[1]).error);
}

}  // namespace
}  // namespace qv::cursor
