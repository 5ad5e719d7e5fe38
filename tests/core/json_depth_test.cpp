// The parse helpers every outside text goes through: the nesting limit and the readers that
// must never wait on something that is not a file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/json_faults.h"
#include "app/core/json_lists.h"
#include "app/core/json_repeats.h"
#include "app/core/json_requests.h"
#include "tests/support/colliding_keys.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// `levels` arrays or objects, one inside the other, around a 1.
std::string nested(std::size_t levels, bool objects) {
  // nested(2, true) gives {"a":{"a":1}}. Each object holds one member, so no key is ever repeated
  // within one object, and the same text can serve the tests of repeated keys.
  std::string open = objects ? "{\"a\":" : "[";
  std::string out;
  // Exact size: each level costs its opening text and one closing character, plus the single 1.
  // Two objects take 2 * (5 + 1) + 1 = 13 characters.
  out.reserve(levels * (open.size() + 1) + 1);
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += "1";
  out.append(levels, objects ? '}' : ']');
  return out;
}

// Walks down in a loop, so the depth of the value costs no call stack. It follows element 0 or
// member "a" and so fits only values read from nested(); an empty array or an object without "a"
// would break the lookup.
std::size_t depth_of(const Json& v) {
  std::size_t d = 0;
  const Json* at = &v;
  while (at->is_structured()) {
    ++d;
    at = at->is_array() ? &(*at)[0] : &(*at)["a"];
  }
  return d;
}

// Sends each text through the plain, ordered and watched readers and the two that answer with a
// discarded value. They have to agree on what is accepted, and the three that report errors have
// to use the same sentence.
TEST(JsonDepth, NestingPastTheLimitIsRefusedByEveryParseHelper) {
  // "frame" is the noun handed to the helpers below. The 512 is written out here while the texts
  // are built from kJsonMaxDepth, so the two have to be kept in step.
  const std::string too_deep = "The frame nests deeper than 512 levels.";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The limit counts every level around a value: in the last case the outer object adds one to
  // kJsonMaxDepth arrays and is refused. The unclosed text is also bad syntax, but the limit is
  // passed long before its end, so the depth is what gets reported.
  std::vector<Case> cases = {
      {"arrays at the limit", nested(kJsonMaxDepth, false), true},
      {"objects at the limit", nested(kJsonMaxDepth, true), true},
      {"arrays one past", nested(kJsonMaxDepth + 1, false), false},
      {"objects one past", nested(kJsonMaxDepth + 1, true), false},
      {"a hundred thousand levels", nested(100'000, true), false},
      {"unclosed and too deep", std::string(200'000, '['), false},
      {"deep inside a wide value", "{\"x\":[1,2,3],\"y\":" + nested(kJsonMaxDepth, false) + "}", false},
  };
  // Drops nothing. It is there to select the overload with a callback, which has to give the same
  // value and the same refusal as the one without.
  Json::parser_callback_t keep_all = [](int, Json::parse_event_t, Json&) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = parse_json(c.text, "frame");
    auto ordered = parse_ordered_json(c.text, "frame");
    auto watched = parse_json(c.text, "frame", keep_all);
    // These are assertions rather than expectations because the branches below read either the
    // value or the error, and only one of them exists.
    ASSERT_EQ(plain.ok(), c.accepted);
    ASSERT_EQ(ordered.ok(), c.accepted);
    ASSERT_EQ(watched.ok(), c.accepted);
    EXPECT_EQ(parse_json_or_discarded(c.text).is_discarded(), !c.accepted);
    EXPECT_EQ(parse_ordered_json_or_discarded(c.text).is_discarded(), !c.accepted);
    if (c.accepted) {
      EXPECT_GE(depth_of(*plain), kJsonMaxDepth - 1);
      // The sorted and the ordered value can be compared as text here because no object in the
      // accepted cases has more than one key.
      EXPECT_EQ(dump_json(*ordered), dump_json(*plain));
      EXPECT_EQ(*watched, *plain);
    } else {
      EXPECT_EQ(plain.error().message, too_deep);
      EXPECT_EQ(ordered.error().message, too_deep);
      EXPECT_EQ(watched.error().message, too_deep);
    }
  }
}

TEST(JsonDepth, OtherTextKeepsItsSentencesAndTheCallbackStillWatches) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The first text has to come back byte for byte. That needs "b" to stay before "a", and
  // 18446744073709551615, the largest unsigned 64-bit number, to stay an integer and not be
  // rounded to a double.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":[true,null,"x",1.5,-2,18446744073709551615]})", ""},
      {"{oops", "The request is not valid JSON."},
      {"{} trailing", "The request is not valid JSON."},
      {"", "The request is not valid JSON."},
      {"[1,2", "The request is not valid JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_ordered_json(c.text, "request");
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(dump_json(*read), c.text);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, c.error);
    }
  }

  // A callback sees every key and may drop members; a dropped top level reads as null.
  std::vector<std::string> keys;
  // Refusing the key event drops the member with its whole value, yet "x" inside the dropped
  // object is still reported, as the list of keys below shows.
  auto watched = parse_json(R"({"keep":1,"drop":{"x":2}})", "text", [&](int, Json::parse_event_t event, Json& v) {
    if (event == Json::parse_event_t::key) keys.push_back(v.get<std::string>());
    return !(event == Json::parse_event_t::key && v == "drop");
  });
  ASSERT_TRUE(watched.ok());
  EXPECT_EQ(*watched, (Json{{"keep", 1}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"keep", "drop", "x"}));
  // Refusing the end of the outermost array drops the entire value. That counts as a successful
  // reading of null, not as an error, so a caller cannot tell it from the text null by the result
  // alone.
  auto dropped = parse_json("[1]", "text", [](int, Json::parse_event_t event, Json&) {
    return event != Json::parse_event_t::array_end;
  });
  ASSERT_TRUE(dropped.ok());
  EXPECT_TRUE(dropped->is_null());
}

// A handler of its own (as the settings reader has) under the same limit.
struct CountingSax : nlohmann::json_sax<Json> {
  // Counts scalars only; keys and the starts and ends of containers leave it alone. A count of
  // zero therefore shows that no scalar reached the handler.
  std::size_t values = 0;
  // The comma operator counts first and then returns true, which tells the parser to go on.
  // Returning false from a handler ends the parse.
  bool null() override { return ++values, true; }
  bool boolean(bool) override { return ++values, true; }
  bool number_integer(number_integer_t) override { return ++values, true; }
  bool number_unsigned(number_unsigned_t) override { return ++values, true; }
  bool number_float(number_float_t, const string_t&) override { return ++values, true; }
  bool string(string_t&) override { return ++values, true; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false ends the reading at the syntax error, which the test below sees as
  // SaxOutcome::stopped for the text "[1,".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The outcome has to keep two failures apart: too_deep when the limit ends the reading, and
// stopped when the handler returns false, here from parse_error. Each case gets a fresh handler.
TEST(JsonDepth, OwnHandlersRunUnderTheSameLimit) {
  struct Case {
    std::string text;
    SaxOutcome outcome;
  };
  const std::vector<Case> cases = {
      {nested(kJsonMaxDepth, false), SaxOutcome::parsed},
      {nested(kJsonMaxDepth + 1, false), SaxOutcome::too_deep},
      {nested(50'000, true), SaxOutcome::too_deep},
      {"[1,", SaxOutcome::stopped},
  };
  for (const auto& c : cases) {
    CountingSax sax;
    EXPECT_EQ(sax_parse_limited<Json>(c.text, sax), c.outcome) << c.text.substr(0, 20);
  }
}

// Both readers have to refuse a repeat with the same sentence. Keys are compared within one object
// only, so "a" may appear again in a nested object or in the next element of a list.
TEST(JsonRepeats, TheRefusingReaderStopsAtAKeyOneObjectNamesTwice) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // A repeat is reported as soon as the second key is read. The text that breaks off after its
  // second "a" is therefore refused for the key, while the one that breaks off after "b" is
  // refused as invalid JSON. In the third case "x" is caught although an inner object with its own
  // "x" lies between the two.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", ""},
      {R"({"a":1,"a":1})", R"(The machine repeats the key "a".)"},
      {R"({"a":{"x":1,"y":{"x":2},"x":3}})", R"(The machine repeats the key "x".)"},
      {R"([{"id":1},{"id":2,"id":3}])", R"(The machine repeats the key "id".)"},
      {R"({"":1,"":2})", R"(The machine repeats the key "".)"},
      {R"({"a":1,"a":)", R"(The machine repeats the key "a".)"},
      {R"({"a":1,"b":)", "The machine is not valid JSON."},
      {nested(kJsonMaxDepth + 1, true), "The machine nests deeper than 512 levels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto plain = parse_json(c.text, "machine", RepeatedKeys::refused);
    auto ordered = parse_ordered_json(c.text, "machine", RepeatedKeys::refused);
    ASSERT_EQ(plain.ok(), c.error.empty());
    ASSERT_EQ(ordered.ok(), c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(*plain, *parse_json(c.text));
      // Comparing with the source text works because the one accepted case is written compactly,
      // without spaces.
      EXPECT_EQ(dump_json(*ordered), c.text);
    } else {
      EXPECT_EQ(plain.error().message, c.error);
      EXPECT_EQ(ordered.error().message, c.error);
    }
  }
  // The default keeps the library's last value.
  auto kept = parse_json(R"({"a":1,"a":2})", "machine", RepeatedKeys::last_wins);
  ASSERT_TRUE(kept.ok());
  // With last_wins the second value replaces the first and no error is given, so a caller who must
  // notice repeats has to ask for the refusal.
  EXPECT_EQ(*kept, (Json{{"a", 2}}));
}

TEST(JsonFaults, TheLibrarysWordsAndTheEnvelopeOfATooDeepText) {
  // An empty optional means that the text has no fault.
  EXPECT_EQ(json_fault(R"({"a":[1,2]})"), std::nullopt);
  auto broken = json_fault("{\"a\":", "file");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->too_deep);
  // The text has five bytes, and the fault is the end of input met when a sixth was wanted, so the
  // position counts from one and may lie just past the text.
  EXPECT_EQ(broken->byte, 6u);
  EXPECT_NE(broken->message.find("[json.exception.parse_error.101]"), std::string::npos) << broken->message;
  EXPECT_NE(broken->message.find("unexpected end of input"), std::string::npos) << broken->message;
  auto deep = json_fault(nested(100'000, false), "file");
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->too_deep);
  EXPECT_EQ(deep->message, "The file nests deeper than 512 levels.");

  // The envelope of an answer whose result is far too deep to read, the id written last as
  // some servers do.
  const std::string answer = R"({"result":)" + nested(200'000, false) + R"(,"jsonrpc":"2.0","id":7,"ok":true,"n":null})";
  // Shows that the usual reader gives up on this text, so the scalars checked next can only come
  // from a reading that does not build the deep result.
  ASSERT_FALSE(parse_ordered_json(answer).ok());
  auto envelope = top_level_scalars(answer);
  ASSERT_TRUE(envelope);
  // "result" is left out because it is a container. The members after it are still found, so the
  // scan has to pass over all 200,000 levels and go on behind them.
  EXPECT_EQ(*envelope, (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"ok", true}, {"n", nullptr}}));
  // No envelope is given when the top is not an object, when the text is empty or cut off, or when
  // a second value follows. A cut text gives nothing even though its "id" was already read.
  const std::vector<std::string> no_envelope = {"[1,2]", "7", R"("text")", R"({"id":1)", "", "{} {}"};
  for (const auto& text : no_envelope) EXPECT_EQ(top_level_scalars(text), std::nullopt) << text;
  // An object without scalar members gives an empty object, not an empty optional, and the "id"
  // one level down is not lifted to the top.
  EXPECT_EQ(top_level_scalars(R"({"a":{"id":1},"b":[2]})"), Json::object());
}

TEST(JsonDepth, TheOrderedReaderWatchesKeysUnderTheSameLimit) {
  std::vector<std::string> keys;
  OrderedJson::parser_callback_t watch = [&](int, OrderedJson::parse_event_t event, OrderedJson& v) {
    if (event == OrderedJson::parse_event_t::key) keys.push_back(v.get<std::string>());
    return true;
  };
  auto read = parse_ordered_json(R"({"z":1,"a":{"m":2}})", "record", watch);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(dump_json(*read), R"({"z":1,"a":{"m":2}})");
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  // The same watch is used again and may add to keys, which is why the keys are compared before
  // this reading.
  auto deep = parse_ordered_json(nested(kJsonMaxDepth + 1, true), "record", watch);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "The record nests deeper than 512 levels.");
}

// Lists freed in place: their elements go, the rest stays, and an element nested far deeper
// than any call stack could follow is still freed by its own destructor.
// The ordered reader builds what the library's own builder builds, key order, a repeated key's
// first place and last value included, in small objects and in ones large enough to be indexed.
// With a watch that only looks, the watch sees the events the library's callback builder
// gives, depths and values alike. Keys of one hash value, a repeat among them, are told apart.
TEST(JsonOrdered, TheLinearReaderBuildsWhatTheLibrarysBuilderBuilds) {
  // Since 37 and 101 share no factor, 200 members fall on 101 different keys: numbers 0 and 101
  // both write "k0", and the later value has to win in the earlier place. The closing "k5" repeats
  // once more and has repeats inside its own value.
  std::string wide = "{";
  for (int i = 0; i < 200; ++i) wide += fmt::format("\"k{}\":{},", (i * 37) % 101, i);
  wide += R"("k5":{"z":1,"a":[1,{"b":2,"b":3}],"z":4}})";
  std::string flood = test::colliding_object(10);
  // The closing brace becomes a comma so that one more member can follow. It uses a key the helper
  // already lists, written through dump() so that it is quoted and escaped as JSON.
  flood.back() = ',';
  flood += OrderedJson(test::colliding_keys(10)[700]).dump() + R"(:{"after":[1,2]}})";
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":3})", R"([{"x":1},{"x":2,"y":[]},3,"s",null,true,1.5,-2])", R"("plain")", R"(7)", wide,
      R"({"outer":{"inner":{"deep":[{"k":"v","k":"w"}]}},"outer":1})", flood,
  };
  using Events = std::vector<std::string>;
  // The returned watch keeps a reference to the list it fills, so the list has to outlive the
  // reading. Values are cut to 80 bytes, or each end of a wide object would store its whole text
  // again.
  auto recording = [](Events& events) {
    return [&events](int depth, OrderedJson::parse_event_t event, OrderedJson& parsed) {
      events.push_back(fmt::format("{} {} {}", depth, static_cast<int>(event), parsed.dump().substr(0, 80)));
      return true;
    };
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto ours = parse_ordered_json(text);
    ASSERT_TRUE(ours) << ours.error().message;
    // Parsed without a callback, this is the common reference for the unwatched reader, the
    // watched one and the library's own callback builder.
    const OrderedJson theirs = OrderedJson::parse(text);
    EXPECT_EQ(ours->dump(), theirs.dump());
    Events seen, library_seen;
    auto watched = parse_ordered_json(text, "text", recording(seen));
    ASSERT_TRUE(watched) << watched.error().message;
    EXPECT_EQ(watched->dump(), theirs.dump());
    EXPECT_EQ(OrderedJson::parse(text, recording(library_seen)).dump(), theirs.dump());
    EXPECT_EQ(seen, library_seen);
  }
  // The appended key has to be recognised as a repeat among keys of equal hash; taken for a new
  // one, it would raise the size to 1025.
  EXPECT_EQ(parse_ordered_json(flood)->size(), 1024u);
}

// A watch's false drops what its event begins or names, wherever it is, and the watch still
// sees every event, inside what it dropped too.
TEST(JsonOrdered, AWatchDropsWhatItRefuses) {
  using E = OrderedJson::parse_event_t;
  // Every third member is refused at its end. Then three keys come again: "k7" was kept and is now
  // refused, so it disappears; "k8" takes the value 1 in its old place; "k39" had been dropped and
  // returns with 2.
  std::string wide_drop = "{";
  for (int i = 0; i < 40; ++i) wide_drop += fmt::format("\"k{}\":{{\"gone\":{}}},", i, i % 3 == 0);
  wide_drop += R"("k7":{"gone":true},"k8":1,"k39":2})";
  std::string wide_kept = "{";
  for (int i = 0; i < 40; ++i)
    if (i % 3 != 0 && i != 7) wide_kept += fmt::format("\"k{}\":{},", i, i == 8 ? "1" : "{\"gone\":false}");
  wide_kept += R"("k39":2})";
  // In the repeated case the refused second "x" also removes the first: the result is {"y":2}, and
  // the earlier 1 does not come back.
  const struct {
    std::string name;
    std::string text;
    std::string read;
  } cases[] = {
      {"a member at its key", R"({"keep":1,"drop":{"x":[1,2]},"also":2})", R"({"keep":1,"also":2})"},
      {"a value", R"({"a":3,"b":[1,3,2],"c":"3"})", R"({"b":[1,2],"c":"3"})"},
      {"a container at its start", R"({"a":[9,[1],{"n":1}],"b":[]})", R"({"a":[9,{"n":1}],"b":[]})"},
      {"a container at its end", R"([{"gone":true},{"gone":false},[{"gone":true}]])", R"([{"gone":false},[]])"},
      {"a repeated member at its end", R"({"x":1,"y":2,"x":{"gone":true}})", R"({"y":2})"},
      {"members of a large object", wide_drop, wide_kept},
      {"the top", R"({"gone":true})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t keys = 0, ends = 0, starts = 0;
    auto read = parse_ordered_json(c.text, "text", [&](int depth, E event, OrderedJson& v) {
      if (event == E::key) ++keys;
      if (event == E::object_start || event == E::array_start) ++starts;
      if (event == E::object_end || event == E::array_end) ++ends;
      if (event == E::key) return v != "drop";
      if (event == E::value) return v != 3;
      // The depth is that of the surrounding levels: in {"a":[9,[1]]} the outer object starts at
      // 0, the list of "a" at 1 and the inner list at 2, so only the inner one is refused.
      if (event == E::array_start) return depth != 2;
      // contains() has to come before the brackets, because looking up a missing key in a value
      // that is not const would insert it. is_object() covers events that arrive without a usable
      // object.
      if (event == E::object_end) return !(v.is_object() && v.contains("gone") && v["gone"] == true);
      return true;
    });
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(dump_json(*read), c.read);
    EXPECT_EQ(starts, ends);
    // Each key is followed by one colon and no string in these texts contains one, so counting
    // colons gives the number of keys, including those inside dropped members.
    EXPECT_EQ(keys, std::size_t(std::count(c.text.begin(), c.text.end(), ':')));
  }
}

// The watched reader of `Json` builds what the library's callback builder builds, and its
// watch sees the same events, depths and values alike, in wide objects and lists of small
// objects too (which that builder, scanning the parent at every end, took n² to read); what a
// watch drops, it drops as the ordered reader does.
TEST(JsonWatched, TheLinearReaderBuildsWhatTheLibrarysCallbackBuilderBuilds) {
  // Two wide shapes: an object of 300 empty objects on 101 different keys, so that repeats occur,
  // and a list of 300 empty objects. Both bring an end event for every small child.
  std::string members = "{", items = R"({"x":[)";
  for (int i = 0; i < 300; ++i) {
    members += fmt::format(R"({}"k{}":{{}})", i ? "," : "", (i * 37) % 101);
    items += i ? ",{}" : "{}";
  }
  members += R"(,"k5":{"z":1,"a":[1,{"b":2,"b":3}],"z":4}})";
  items += "]}";
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":3})", R"([{"x":1},{"x":2,"y":[]},3,"s",null,true,1.5,-2])", R"("plain")", R"(7)",
      members, items, R"({"outer":{"inner":{"deep":[{"k":"v","k":"w"}]}},"outer":1})",
  };
  using Events = std::vector<std::string>;
  auto recording = [](Events& events) {
    return [&events](int depth, Json::parse_event_t event, Json& parsed) {
      events.push_back(fmt::format("{} {} {}", depth, static_cast<int>(event), parsed.dump().substr(0, 80)));
      return true;
    };
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    Events seen, library_seen;
    auto ours = parse_json(text, "text", recording(seen));
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_EQ(*ours, Json::parse(text, recording(library_seen)));
    EXPECT_EQ(seen, library_seen);
    // The reader that notes repeats has to build the same value as the plain library parse,
    // repeated keys included.
    auto noted = parse_json_noting_repeats(text);
    ASSERT_TRUE(noted) << noted.error().message;
    EXPECT_EQ(noted->value, Json::parse(text));
  }

  using E = Json::parse_event_t;
  auto drops = [](int depth, E event, Json& v) {
    if (event == E::key) return v != "drop";
    if (event == E::value) return v != 3;
    if (event == E::array_start) return depth != 2;
    if (event == E::object_end) return !(v.is_object() && v.contains("gone") && v["gone"] == true);
    return true;
  };
  auto ordered_drops = [&](int depth, OrderedJson::parse_event_t event, OrderedJson& v) {
    // A discarded value does not dump as JSON, so parsing its text would throw. "null" is parsed
    // in its place and then replaced by a discarded value, so that drops() decides on the same
    // kind of value for both readers.
    Json plain = Json::parse(v.is_discarded() ? std::string("null") : v.dump());
    if (v.is_discarded()) plain = Json(Json::value_t::discarded);
    return drops(depth, static_cast<E>(event), plain);
  };
  const std::string dropping[] = {
      R"({"keep":1,"drop":{"x":[1,2]},"also":2})", R"({"a":3,"b":[1,3,2],"c":"3"})",
      R"({"a":[9,[1],{"n":1}],"b":[]})",          R"([{"gone":true},{"gone":false},[{"gone":true}]])",
      R"({"x":1,"y":2,"x":{"gone":true}})",       R"({"gone":true})",
  };
  for (const auto& text : dropping) {
    SCOPED_TRACE(text);
    auto ours = parse_json(text, "text", drops);
    auto ordered = parse_ordered_json(text, "text", ordered_drops);
    ASSERT_TRUE(ours && ordered);
    // The ordered result is read back as Json because the two types differ and the order of keys
    // should not count here.
    EXPECT_EQ(*ours, Json::parse(ordered->dump()));
  }
}

// A request's reading ends at the stop, whether under way or begun after it; the program's
// own readings still read whole. (In a child process: the stop is the process's for good.)
TEST(JsonRequests, TheStopEndsARequestsReading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string wide = "{";
  for (int i = 0; i < 10'000; ++i) wide += fmt::format("\"k{}\":[{}],", i, i);
  wide += R"("end":0})";
  // The order of the steps matters: what must succeed or fail for its own reasons comes before the
  // stop, and everything after the hundredth key runs with the stop in force.
  EXPECT_EXIT(
      {
        int failures = 0;
        auto check = [&failures](bool ok, const char* what) {
          // A failed expectation in the child would not reach the parent's report, so failures are
          // printed and counted, and the exit code carries the verdict.
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
          }
        };
        check(parse_request_json(wide, "request").ok(), "a request before the stop");
        check(read_ordered_request(nested(kJsonMaxDepth + 1, true)).outcome == RequestOutcome::too_deep,
              "one too deep");
        std::size_t keys = 0;
        auto under_way = parse_request_json(wide, "request", [&keys](int, Json::parse_event_t event, Json&) {
          // The callback goes on returning true, so it is the stop and not a refusal that ends
          // this reading. The count staying at 100 shows that it takes effect before the next key.
          if (event == Json::parse_event_t::key && ++keys == 100) stop_reading_requests();
          return true;
        });
        check(!under_way.ok() && under_way.error().message == "The request was not read: Quonvelli is stopping.",
              "the reading under way ends with its sentence");
        check(keys == 100, "no key is read after the stop");
        check(read_ordered_request(wide).outcome == RequestOutcome::ended, "an ordered reading begun after it");
        check(read_ordered_request(wide).value.is_null(), "which holds nothing");
        CountingSax sax;
        check(sax_parse_request<Json>(wide, sax) == RequestOutcome::ended && sax.values == 0, "an own handler");
        auto own = parse_json(wide, "settings");
        check(own.ok() && own->size() == 10'001, "the program's own text");
        check(parse_ordered_json(wide, "settings").ok(), "and its ordered reading");
        std::exit(failures == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(JsonDepth, ClearingListsFreesTheirElementsWhateverTheirDepth) {
  OrderedJson deep = OrderedJson::array();
  OrderedJson* inner = &deep;
  // Each step puts an empty array into the last one and moves the pointer to it. The pointer stays
  // valid because no array receives a second element.
  for (int i = 0; i < 200'000; ++i) inner = &inner->emplace_back(OrderedJson::array());
  OrderedJson body = {{"model", "m"}, {"messages", OrderedJson::array()}, {"stream", true}};
  body["messages"].push_back(nullptr);
  body["messages"].push_back({{"role", "user"}, {"content", "hi"}});
  // Moved, so that the 200,000 levels are handed over and not copied.
  body["messages"].push_back(std::move(deep));
  clear_lists(body);
  EXPECT_EQ(body, (OrderedJson{{"model", "m"}, {"messages", OrderedJson::array()}, {"stream", true}}));

  // A list at the top is emptied as well, while a plain string, below, is left as it is.
  OrderedJson list = {1, "two", nullptr};
  clear_lists(list);
  EXPECT_EQ(list, OrderedJson::array());
  OrderedJson text = "kept";
  clear_lists(text);
  EXPECT_EQ(text, "kept");
}

TEST(Files, ReadersRefuseWhatIsNotARegularFileWithoutWaiting) {
  test::TempDir dir;
  // A FIFO under an ordinary name: the expected message gives the file's name without its folder
  // and says why it was refused.
  const auto fifo = dir / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a blocking open of the FIFO would never return.
  auto read = read_file(fifo);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "Could not read settings.json: it is not a regular file.");
  EXPECT_FALSE(read_file_limited(fifo, 1024, Links::refuse).ok());
  EXPECT_FALSE(read_file(dir.path()).ok());

  const auto real = dir / "real.json";
  const auto link = dir / "link.json";
  ASSERT_TRUE(write_file_atomic(real, "{}").ok());
  std::filesystem::create_symlink(real, link);
  struct Case {
    Links links;
    bool read;
  };
  // The same link is read or refused by the argument alone. The last check, on the real file,
  // shows that Links::refuse turns away links and not regular files.
  for (auto c : {Case{Links::follow, true}, Case{Links::refuse, false}}) {
    auto through = read_file(link, c.links);
    EXPECT_EQ(through.ok(), c.read);
    if (through.ok()) {
      EXPECT_EQ(*through, "{}");
    }
  }
  EXPECT_TRUE(read_file(real, Links::refuse).ok());
}

}  // namespace
}  // namespace qv
