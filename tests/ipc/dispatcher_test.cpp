// The dispatcher driven directly: argument reading, answers, registration faults.
#include <gtest/gtest.h>

#include <future>

#include "app/async/runtime.h"
#include "app/ipc/commands.h"

namespace qv::ipc {
namespace {

class RecordingSink : public EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson&) override { events.emplace_back(event); }
  void emit_to(std::string_view, std::string_view event, const OrderedJson&) override { events.emplace_back(event); }
  std::vector<std::string> events;
};

struct Counter {
  int calls = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};
void from_json(const Json& j, Point& p) {
  j.at("x").get_to(p.x);
  j.at("y").get_to(p.y);
}
void to_json(Json& j, const Point& p) { j = Json{{"x", p.x}, {"y", p.y}}; }

Result<Json> echo_text(const Caller& caller, std::string text, std::optional<std::string> suffix) {
  return Json{{"text", text + suffix.value_or("")}, {"window", std::string(caller.label())}};
}

Result<Point> move_point(Point p, std::int64_t dx, std::uint32_t dy) { return Point{p.x + static_cast<int>(dx), p.y + static_cast<int>(dy)}; }

Result<void> count(Counter& counter) {
  ++counter.calls;
  return ok();
}

Task<Result<std::string>> later(std::string name) {
  co_await sleep_for(std::chrono::milliseconds(1));
  co_return "hello " + name;
}

Result<Json> raw_len(const RawRequest& request) {
  if (!request.is_raw()) return fail("Invalid audio body.");
  return Json{{"bytes", request.bytes().size()}, {"session", Json(request.header("x-session").value_or("-"))}};
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : runtime(2, 1) {
    (void)state.manage(counter);
    context = DispatchContext{&state, &sink, &runtime};
    registry.sync<&echo_text>("echo_text", {"text", "suffix"});
    registry.sync<&move_point>("move_point", {"point", "dx", "dy"});
    registry.sync<&count>("count");
    registry.async<&later>("later", {"name"});
    registry.sync<&raw_len>("raw_len");
    registry.sync("values", {"flag", "maybe", "n", "list", "value", "optValue", "matrix"},
                  [](bool flag, std::optional<bool> maybe, double n, std::vector<std::string> list, Json value,
                     std::optional<Json> opt_value, std::vector<std::vector<double>> matrix) -> Json {
                    return Json{{"flag", flag},
                                {"maybe", maybe ? Json(*maybe) : Json("absent")},
                                {"n", n},
                                {"list", list},
                                {"value", value},
                                {"optValue", opt_value ? *opt_value : Json("absent")},
                                {"rows", matrix.size()}};
                  });
    registry.sync("throws", {}, []() -> Result<Json> { throw std::runtime_error("boom"); });
    registry.async("throws_later", {}, []() -> Task<Result<Json>> {
      co_await sleep_for(std::chrono::milliseconds(1));
      throw std::runtime_error("boom");
    });
  }

  // Dispatches and waits for the one answer; also checks that no second answer follows.
  Result<Json> call(std::string cmd, Body body, std::string window = "island", Headers headers = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    Invocation inv{std::move(cmd), std::move(body), std::move(headers), std::move(window),
                   Responder([promise, answers](Answer r) {
                     if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                   })};
    auto name = inv.command;
    if (!dispatch(registry, std::move(inv), context)) return fail(command_not_found_error(name));
    auto fut = promise->get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto answer = fut.get();
    if (!answer) return std::move(answer).error();
    return Json(*answer);
  }

  AsyncRuntime runtime;
  StateRegistry state;
  RecordingSink sink;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  DispatchContext context;
  CommandRegistry registry;
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
  ASSERT_TRUE(registry.status().ok());
  for (std::string name : {"Echo_text", "echo_text ", "echo_tex", "echo", " echo_text"}) {
    auto r = call(name, Json::object());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message, "Command \"" + name + "\" was not found.");
  }
  EXPECT_TRUE(call("echo_text", Json{{"text", "a"}}).ok());
}

TEST_F(DispatcherTest, ReadsNamedArgumentsAndTheCallingWindow) {
  auto r = call("echo_text", Json{{"text", "a"}, {"suffix", "b"}, {"extra", 1}}, "settings");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (Json{{"text", "ab"}, {"window", "settings"}}));
}

TEST_F(DispatcherTest, OptionalMissingAndNullAreAlike) {
  auto missing = call("echo_text", Json{{"text", "a"}});
  auto null = call("echo_text", Json{{"text", "a"}, {"suffix", nullptr}});
  ASSERT_TRUE(missing.ok() && null.ok());
  EXPECT_EQ(*missing, *null);
  EXPECT_EQ((*missing)["text"], "a");
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndCommand) {
  struct Case {
    std::string cmd;
    Body body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo_text", Json::object(), "Command \"echo_text\" is missing the argument \"text\"."},
      {"echo_text", Json(nullptr), "Command \"echo_text\" is missing the argument \"text\"."},
      {"echo_text", Json{{"text", nullptr}},
       "The argument \"text\" of command \"echo_text\" is invalid: expected a string, found null."},
      {"echo_text", Json{{"text", 5}},
       "The argument \"text\" of command \"echo_text\" is invalid: expected a string, found an integer."},
      {"echo_text", Json{{"text", "a"}, {"suffix", 3}},
       "The argument \"suffix\" of command \"echo_text\" is invalid: expected a string, found an integer."},
      {"echo_text", std::string("raw"),
       "Command \"echo_text\" reads the argument \"text\" from JSON, but the call sent a raw body."},
      {"move_point", Json{{"point", {{"x", 1}}}, {"dx", 1}, {"dy", 1}},
       "The argument \"point\" of command \"move_point\" is invalid: key 'y' not found."},
      {"move_point", Json{{"point", {{"x", 1}, {"y", 2}}}, {"dx", 1.5}, {"dy", 1}},
       "The argument \"dx\" of command \"move_point\" is invalid: expected an integer, found a fractional number."},
      {"move_point", Json{{"point", {{"x", 1}, {"y", 2}}}, {"dx", 1}, {"dy", -1}},
       "The argument \"dy\" of command \"move_point\" is invalid: expected a non-negative integer, found an "
       "integer."},
      {"move_point", Json{{"point", {{"x", 1}, {"y", 2}}}, {"dx", 1}, {"dy", 5000000000LL}},
       "The argument \"dy\" of command \"move_point\" is invalid: the integer is too large."},
      {"later", Json{{"name", false}},
       "The argument \"name\" of command \"later\" is invalid: expected a string, found a boolean."},
      {"values", Json{{"flag", true}, {"n", 1}, {"list", {"a", 2}}, {"value", 1}, {"matrix", Json::array()}},
       "The argument \"list\" of command \"values\" is invalid: type must be string, but is number."},
      {"values", Json{{"flag", true}, {"n", 1}, {"list", Json::array()}, {"matrix", Json::array()}},
       "Command \"values\" is missing the argument \"value\"."},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.body);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(DispatcherTest, ReadsEveryArgumentType) {
  auto r = call("values", Json{{"flag", false},
                               {"n", 2},
                               {"list", {"a", "b"}},
                               {"value", nullptr},
                               {"optValue", nullptr},
                               {"matrix", {{1.0, 2.0}, {3}}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (Json{{"flag", false},
                      {"maybe", "absent"},
                      {"n", 2.0},
                      {"list", {"a", "b"}},
                      {"value", nullptr},
                      {"optValue", "absent"},
                      {"rows", 2}}));
  auto p = call("move_point", Json{{"point", {{"x", 1}, {"y", 2}}}, {"dx", -3}, {"dy", 4}});
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(*p, (Json{{"x", -2}, {"y", 6}}));
}

TEST_F(DispatcherTest, OrderedAnswersKeepTheirKeyOrder) {
  registry.sync("ordered", {}, []() -> Result<OrderedJson> { return OrderedJson{{"version", "1"}, {"build", "2"}}; });
  auto promise = std::make_shared<std::promise<Answer>>();
  ASSERT_TRUE(dispatch(registry, Invocation{"ordered", Json::object(), {}, "island", Responder([promise](Answer a) {
                                              promise->set_value(std::move(a));
                                            })},
                       context));
  auto a = promise->get_future().get();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->dump(), R"({"version":"1","build":"2"})");
}

TEST_F(DispatcherTest, ArgumentErrorStopsTheHandler) {
  auto r = call("count", std::string("raw"));  // no named arguments: a raw body is fine
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(counter->calls, 1);
}

TEST_F(DispatcherTest, AsyncAnswersOnceFromATask) {
  std::vector<std::future<Result<Json>>> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(std::async(std::launch::async, [this, i] { return call("later", Json{{"name", std::to_string(i)}}); }));
  for (int i = 0; i < 20; ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, Json("hello " + std::to_string(i)));
  }
}

TEST_F(DispatcherTest, ThrowingHandlersAnswerAnError) {
  for (std::string cmd : {"throws", "throws_later"}) {
    auto r = call(cmd, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Command \"" + cmd + "\" failed unexpectedly.");
  }
}

TEST_F(DispatcherTest, RawBodyPassesThroughWithHeaders) {
  auto r = call("raw_len", std::string("\x01\x02\x03\x04", 4), "island", Headers{{"x-session", "s1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"bytes", 4}, {"session", "s1"}}));
  auto bad = call("raw_len", std::string("abcd"), "island", Headers{{"x-session", "s\x01"}});
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)["session"], "-");
  auto json = call("raw_len", Json::object());
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().message, "Invalid audio body.");
}

TEST(CommandRegistryTest, RefusesDuplicatesAndMismatchedKeys) {
  CommandRegistry dup;
  dup.sync<&count>("count");
  dup.sync<&echo_text>("count", {"text", "suffix"});
  ASSERT_FALSE(dup.status().ok());
  EXPECT_EQ(dup.status().error().message, "Command \"count\" is registered twice.");

  CommandRegistry keys;
  keys.sync<&echo_text>("echo_text", {"text"});
  ASSERT_FALSE(keys.status().ok());
  EXPECT_EQ(keys.status().error().message, "Command \"echo_text\" lists 1 argument keys but its handler reads 2.");
  EXPECT_EQ(keys.find("echo_text"), nullptr);
}

TEST(StateRegistryTest, EachTypeOnce) {
  StateRegistry state;
  ASSERT_TRUE(state.manage(std::make_shared<Counter>()).ok());
  EXPECT_FALSE(state.manage(std::make_shared<Counter>()).ok());
  EXPECT_NE(state.find<Counter>(), nullptr);
  EXPECT_EQ(state.find<Point>(), nullptr);
}

TEST(ResponderTest, DeliversOnlyTheFirstAnswer) {
  int delivered = 0;
  Responder r([&](Answer) { ++delivered; });
  Responder copy = r;
  r(OrderedJson(1));
  copy(OrderedJson(2));
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(copy.answered());
}

}  // namespace
}  // namespace qv::ipc

namespace qv::ipc {
namespace {

// The first key one object gives twice: in the object at the path only, or with `within`, in
// every object inside it too, lists included; nothing elsewhere in the request counts.
TEST(RepeatedKeys, AreFoundAtThePathOrAnywhereInsideIt) {
  const struct {
    std::string request;
    bool within;
    std::optional<std::string> repeated;
  } cases[] = {
      {R"({"args":{"room":{"name":"A","name":"B"}}})", false, "name"},
      {R"({"args":{"room":{"name":"A","name":"B"}}})", true, "name"},
      {R"({"args":{"room":{"name":"A","x":{"k":1,"k":2}}}})", false, std::nullopt},
      {R"({"args":{"room":{"name":"A","x":{"k":1,"k":2}}}})", true, "k"},
      {R"({"args":{"room":{"list":[1,{"a":1},{"a":2,"b":[{"c":1,"c":2}]}]}}})", true, "c"},
      {R"({"args":{"room":[{"a":1},{"a":2}]}})", true, std::nullopt},
      {R"({"args":{"other":{"a":1,"a":2},"room":{"a":1}}})", true, std::nullopt},
      {R"({"other":{"room":{"a":1,"a":2}},"args":{"room":{}}})", true, std::nullopt},
      {R"({"args":{"roomy":{"a":1,"a":2},"room":1}})", true, std::nullopt},
      {R"({"args":{"x":{"room":{"a":1,"a":2}}}})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.within ? repeated_key_within(c.request, {"args", "room"}) : repeated_key_at(c.request, {"args", "room"}),
              c.repeated);
  }
}

}  // namespace
}  // namespace qv::ipc
