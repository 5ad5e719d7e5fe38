// Cursor's model catalogue: usable models and catalogue variants folded into picker rows with
// effort choices, the caches a run resolves its model through, and the two unary calls
// against a loopback service over HTTPS.
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "app/cursor/catalogue.h"
#include "app/cursor/protobuf.h"
#include "tests/cursor/wire_tools.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::cursor {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The display for field 4 comes before the one for field 3 in the parameters. An empty display is
// left out of the message altogether, so the catalogue meets a missing field and not an empty one.
std::string usable_model(const std::string& id, const std::string& display4 = "", const std::string& display3 = "") {
  std::string m;
  pb_write_bytes(m, 1, id);
  if (!display3.empty()) pb_write_bytes(m, 3, display3);
  if (!display4.empty()) pb_write_bytes(m, 4, display4);
  return m;
}

// An empty list gives an empty body, which is still an answer; a call that failed is passed as
// nullopt instead.
std::string usable_answer(const std::vector<std::string>& models) {
  std::string out;
  for (const auto& m : models) pb_write_bytes(out, 1, m);
  return out;
}

// The cases fill this by position, so the order of the members matters: params, id, second id,
// label, second label, max. The defaults let a case stop after the last one it needs.
struct Variant {
  Params params;
  std::string id;  // field 11
  std::string second_id = {};  // field 9
  // Preferred over second_label, which is used when this one only repeats the model's display.
  std::string label = {};      // field 8
  std::string second_label = {};  // field 2
  bool max = false;
};

// Encodes one variant. Each param is a message of its own with the key in field 1 and the value in
// field 2, in the order given. Params are written even when the key or value is empty, since some
// cases test just that, while empty ids and labels are left out so that the fallbacks for them are
// reached.
std::string variant(const Variant& v) {
  std::string out;
  for (const auto& [k, value] : v.params) {
    std::string p;
    pb_write_bytes(p, 1, k);
    pb_write_bytes(p, 2, value);
    pb_write_bytes(out, 1, p);
  }
  if (!v.second_label.empty()) pb_write_bytes(out, 2, v.second_label);
  if (v.max) pb_write_varint_field(out, 3, 1);
  if (!v.label.empty()) pb_write_bytes(out, 8, v.label);
  if (!v.second_id.empty()) pb_write_bytes(out, 9, v.second_id);
  if (!v.id.empty()) pb_write_bytes(out, 11, v.id);
  return out;
}

// Also filled by position: name, display, variants, aliases, flags. A case that needs only flags
// writes empty braces for the members between.
struct Model {
  std::string name;
  std::string display = {};
  std::vector<Variant> variants = {};
  std::vector<std::string> aliases = {};
  // Pairs of field number and value, written as they stand. A zero must reach the wire: field 5
  // hides a model when it is present as 0, while a model without field 5 is shown.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> flags = {};  // hiding varints
};

std::string model(const Model& m) {
  std::string out;
  // Written even when empty, for the case where a model with an empty name is skipped.
  pb_write_bytes(out, 1, m.name);
  for (const auto& [n, v] : m.flags) pb_write_varint_field(out, n, v);
  if (!m.display.empty()) pb_write_bytes(out, 17, m.display);
  for (const auto& v : m.variants) pb_write_bytes(out, 30, variant(v));
  for (const auto& a : m.aliases) pb_write_bytes(out, 36, a);
  return out;
}

std::string available_answer(const std::vector<Model>& models) {
  std::string out;
  for (const auto& m : models) pb_write_bytes(out, 2, model(m));
  return out;
}

// Keeps the order of the entries, so comparing the result checks the order as well as the ids.
std::vector<std::string> ids_of(const CursorCatalogue& c) {
  std::vector<std::string> ids;
  for (const auto& e : c.entries) ids.push_back(e.id);
  return ids;
}

// A row without an effort choice: a model on its own, or a variant that joined no group.
CursorPickerRow plain(std::string id, std::string name) { return {std::move(id), std::move(name), std::nullopt}; }
// The efforts are listed from the lowest rank up, and def is the effort of the member whose id the
// row carries.
CursorPickerRow choice(std::string id, std::string name, std::vector<std::string> efforts, std::string def) {
  return {std::move(id), std::move(name), CursorEffortChoice{std::move(efforts), std::move(def)}};
}

TEST(CursorCatalogue, EffortRanksAndEffortWords) {
  EXPECT_EQ(effort_rank("minimal"), 0);
  EXPECT_EQ(effort_rank("medium"), 2);
  EXPECT_EQ(effort_rank("max"), 5);
  // An unknown word ranks 0, the same as minimal, and the match is case-sensitive, so a rank of 0
  // alone doesn't show that a word is an effort.
  EXPECT_EQ(effort_rank("ultra"), 0);
  EXPECT_EQ(effort_rank("High"), 0);
  // Whole effort words go in any case, with their brackets and with a leading Extra or Very. Very
  // stays when no effort word follows, as in Very Fast, and Highlander stays because only part of
  // it matches. Runs of spaces shrink to one, and a text of effort words alone becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GPT Extra High (max)", "GPT"},
      {"GPT very HIGH", "GPT"},
      {"GPT Very Fast", "GPT Very Fast"},
      {"  Sonnet   4.5  Thinking Low ", "Sonnet 4.5 Thinking"},
      {"Opus [xhigh] minimal", "Opus"},
      {"Highlander", "Highlander"},
      {"Low", ""},
  };
  for (const auto& [text, stripped] : cases) EXPECT_EQ(strip_effort_words(text), stripped) << text;
}

TEST(CursorCatalogue, VariantIdsAndTheChecksThatSkipThem) {
  struct Case {
    std::string why;
    // nullopt stands for a usable call that gave no answer, and then nothing is filtered out.
    std::optional<std::string> usable;
    std::vector<Model> models;
    std::vector<std::string> ids;
  };
  // In the numbering case the second variant repeats the first one's params and is skipped, yet
  // the third is still named m@variant-3 because it is counted among all three. In the case after
  // it x2 repeats x1 and is dropped, while x3 has the same params but the max flag and stays. In
  // the usable-set case v-id is kept by its own id and w1 through its model, whole; v-other has
  // neither. In the last case hidden-alias gets no entry, since it is an alias of the hidden model
  // h.
  const std::vector<Case> cases = {
      {"an id from the only param", std::nullopt, {{"m", "", {{{{"reasoning_effort", "high"}}, ""}}}},
       {"m@reasoning_effort=high"}},
      {"the second id field", std::nullopt, {{"m", "", {{{{"a", "1"}}, "", "m-nine"}}}}, {"m-nine"}},
      {"an id numbered among all variants, skipped ones included", std::nullopt,
       {{"m", "", {{{{"a", "1"}}, "m-a"}, {{{"a", "1"}}, "m-dup"}, {{}, ""}}}}, {"m-a", "m@variant-3"}},
      {"the same params and max flag under another id", std::nullopt,
       {{"m", "", {{{{"fast", "on"}}, "x1"}, {{{"fast", "on"}}, "x2"}, {{{"fast", "on"}}, "x3", "", "", "", true}}}},
       {"x1", "x3"}},
      {"a variant id already listed", std::nullopt, {{"m", "", {{{{"a", "1"}}, "same"}}}, {"n", "", {{{{"b", "2"}}, "same"}}}},
       {"same"}},
      {"an empty param key is dropped", std::nullopt, {{"m", "", {{{{"", "x"}, {"k", "v"}}, ""}}}}, {"m@k=v"}},
      {"a model without variants is its own entry", std::nullopt, {{"plain"}}, {"plain"}},
      {"a model with an empty name is skipped", std::nullopt, {{""}, {"kept"}}, {"kept"}},
      {"the usable set keeps a variant by its id, its model or its first id field",
       usable_answer({usable_model("v-id"), usable_model("whole")}),
       {{"m", "", {{{{"a", "1"}}, "v-id"}, {{{"a", "2"}}, "v-other"}}}, {"whole", "", {{{{"a", "1"}}, "w1"}}}},
       {"v-id", "w1"}},
      {"a model whose every variant is skipped gives nothing", usable_answer({usable_model("z")}),
       {{"m", "", {{{{"a", "1"}}, "m1"}}}, {"z"}}, {"z"}},
      {"an alias of a model without variants is usable", usable_answer({usable_model("alias-1")}),
       {{"m", "", {}, {"alias-1"}}}, {"m"}},
      {"hidden models", std::nullopt,
       {{"h5", "", {}, {}, {{5, 0}}}, {"s5", "", {}, {}, {{5, 1}}}, {"h4", "", {}, {}, {{4, 1}}},
        {"h35", "", {}, {}, {{35, 2}}}, {"h46", "", {}, {}, {{46, 1}}}, {"s4", "", {}, {}, {{4, 0}}}},
       {"s5", "s4"}},
      {"usable-only models come last, unless a hidden model is named so",
       usable_answer({usable_model("extra", "Extra Model"), usable_model("hidden-alias"), usable_model("m")}),
       {{"m"}, {"h", "", {}, {"hidden-alias"}, {{4, 1}}}}, {"m", "extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ids_of(build_cursor_catalogue(c.usable, available_answer(c.models))), c.ids);
  }
}

TEST(CursorCatalogue, DisplaysFromLabelsUsableNamesOrWords) {
  struct Case {
    std::string why;
    std::optional<std::string> usable;
    Model model;
    std::string display;
  };
  // A label that already contains the model's display, in any case, is used alone; otherwise the
  // display goes before it. Without labels or a usable name the params give the words:
  // thinking_mode=on shows its key, speed=extra-fast shows its value, and off, none, false and an
  // empty value show nothing. The max flag adds Max at the end unless a param already gave that
  // word in some case, as mode=MAX does.
  const std::vector<Case> cases = {
      {"a label holding the model's display", std::nullopt, {"gpt", "GPT-5", {{{{"a", "1"}}, "v", "", "gpt-5 Codex"}}},
       "gpt-5 Codex"},
      {"a label beside it", std::nullopt, {"gpt", "GPT-5", {{{{"a", "1"}}, "v", "", "Codex"}}}, "GPT-5 Codex"},
      {"a label equal to the display is passed over", std::nullopt,
       {"gpt", "GPT-5", {{{{"a", "1"}}, "v", "", "gpt-5", "Fast"}}}, "GPT-5 Fast"},
      {"the usable display", usable_answer({usable_model("v", "Shown Name")}),
       {"gpt", "GPT-5", {{{{"a", "1"}}, "v"}}}, "Shown Name"},
      {"a usable display equal to the model's", usable_answer({usable_model("v", "gpt-5")}),
       {"gpt", "GPT-5", {{{{"fast", "true"}}, "v"}}}, "GPT-5 · Fast"},
      {"words from the params", std::nullopt,
       {"gpt", "GPT-5", {{{{"thinking_mode", "on"}, {"speed", "extra-fast"}, {"off_key", "off"}, {"n", "none"},
                          {"b", "false"}, {"e", ""}}, "v"}}},
       "GPT-5 · Thinking mode · Extra fast"},
      {"a word once, and Max last", std::nullopt,
       {"gpt", "", {{{{"effort", "high"}, {"tier", "high"}}, "v", "", "", "", true}}}, "gpt · High · Max"},
      {"no second Max", std::nullopt, {"gpt", "", {{{{"mode", "MAX"}}, "v", "", "", "", true}}}, "gpt · MAX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto built = build_cursor_catalogue(c.usable, available_answer({c.model}));
    // Stops the case here when the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(built.entries.size(), 1u);
    EXPECT_EQ(built.entries[0].display_name, c.display);
  }
}

TEST(CursorCatalogue, EffortVariantsFoldIntoOneRow) {
  // Makes a model with one variant for each pair of effort and label. Only gpt gets a display
  // name; other models fall back to their own name in the rows.
  auto efforts = [](std::string m, std::vector<std::pair<std::string, std::string>> v) {
    Model out{m, m == "gpt" ? "GPT" : ""};
    // The id keeps the effort as it was spelled, so a group can show medium while its member is
    // still called m-MED.
    for (auto& [effort, label] : v) out.variants.push_back({{{"effort", effort}}, m + "-" + effort, "", label});
    return out;
  };
  struct Case {
    std::string why;
    std::vector<Model> models;
    std::vector<CursorPickerRow> rows;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
  };
  // A group's row takes its id, name and default effort from one member. A display free of effort
  // words wins even over medium: GPT Fast belongs to low, so the row is gpt-low with low as its
  // default. Next comes medium, then the lowest rank. In the last case turbo is no effort, which
  // leaves high alone, and both become plain rows with no group.
  const std::vector<Case> cases = {
      {"low, medium and high: the medium member speaks for them",
       {efforts("gpt", {{"high", "GPT High"}, {"low", "GPT Low"}, {"medium", "GPT Medium"}})},
       {choice("gpt-medium", "GPT", {"low", "medium", "high"}, "medium")},
       {{"gpt|", {{"low", "gpt-low"}, {"medium", "gpt-medium"}, {"high", "gpt-high"}}}}},
      {"a member whose display has no effort word speaks for them",
       {efforts("gpt", {{"low", "GPT Fast"}, {"medium", "GPT Medium"}, {"high", "GPT High"}})},
       {choice("gpt-low", "GPT Fast", {"low", "medium", "high"}, "low")},
       {{"gpt|", {{"low", "gpt-low"}, {"medium", "gpt-medium"}, {"high", "gpt-high"}}}}},
      {"without medium the first by rank", {efforts("gpt", {{"xhigh", "GPT Very High"}, {"minimal", "GPT Minimal"}})},
       {choice("gpt-minimal", "GPT", {"minimal", "xhigh"}, "minimal")},
       {{"gpt|", {{"minimal", "gpt-minimal"}, {"xhigh", "gpt-xhigh"}}}}},
      {"effort spellings", {efforts("m", {{"Extra_High", "m-x"}, {"MED", "m-m"}, {"maximum", "m-max"}})},
       {choice("m-MED", "m-m", {"medium", "xhigh", "max"}, "medium")},
       {{"m|", {{"medium", "m-MED"}, {"xhigh", "m-Extra_High"}, {"max", "m-maximum"}}}}},
      {"a group left with one member is dissolved", {efforts("m", {{"high", "Deep"}, {"turbo", "Turbo"}})},
       {plain("m-high", "m Deep"), plain("m-turbo", "m Turbo")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto built = build_cursor_catalogue(std::nullopt, available_answer(c.models));
    EXPECT_EQ(built.rows, c.rows);
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
    // Only the members are compared: pairs of effort and variant id in rank order.
    for (const auto& [key, g] : built.groups) groups[key] = g.members;
    EXPECT_EQ(groups, c.groups);
  }

  // The same effort twice under one key: the first joins, the second is a row of its own.
  Model twice{"m", "M",
              {{{{"effort", "low"}}, "a", "", "M A"},
               {{{"effort", "low"}}, "b", "", "M B", "", true},
               {{{"effort", "high"}}, "c", "", "M C"}}};
  // The max flag on b keeps it from being dropped as a repeat of a, so both reach the folding,
  // where a already holds low.
  auto built = build_cursor_catalogue(std::nullopt, available_answer({twice}));
  EXPECT_EQ(built.rows, (std::vector<CursorPickerRow>{choice("a", "M A", {"low", "high"}, "low"), plain("b", "M B")}));
  // Other params make other groups, keyed by those params in byte order.
  Model keyed{"m", "", {{{{"z", "1"}, {"effort", "low"}, {"a", "2"}}, "k1"}, {{{"effort", "high"}, {"a", "2"}, {"z", "1"}}, "k2"}}};
  built = build_cursor_catalogue(std::nullopt, available_answer({keyed}));
  // The two variants list their params in different orders, yet both fall under this key, from
  // which the effort itself is left out.
  ASSERT_EQ(built.groups.count("m|a=2,z=1"), 1u);
}

TEST(CursorCatalogue, RowsSortByTheirLowercasedNameThenId) {
  // The two rows named b are given with id-2 first, so only the comparison by id puts id-1 ahead.
  auto built = build_cursor_catalogue(std::nullopt, available_answer({{"id-2", "b"}, {"id-3", "A"}, {"id-1", "b"}}));
  EXPECT_EQ(built.rows, (std::vector<CursorPickerRow>{plain("id-3", "A"), plain("id-1", "b"), plain("id-2", "b")}));
}

// The two calls against a loopback service with scripted answers.
class CursorCatalogueCalls : public ::testing::Test {
 protected:
  // Runs the task on the runtime's threads and blocks the test's own thread until it ends. An
  // exception from the task is thrown again here by get().
  template <class T>
  T run(Task<T> task) {
    return asio::co_spawn(rt_.io(), std::move(task), asio::use_future).get();
  }
  // Can be called again within a test to change the answers: it replaces the server and then
  // builds a new client, which has to come second because it takes the new hosts' options. The
  // process-wide caches are not touched.
  void serve(std::function<test::RawReply(const test::RawRequest&)> handler) {
    hosts_ = test::serve_hosts(ca_, {"api2.cursor.sh"}, std::move(handler));
    service_.base = "https://api2.cursor.sh";
    service_.http = std::make_shared<http::HttpClient>(rt_.executor(), hosts_.options);
  }
  static test::RawReply proto(std::string body) {
    return test::RawReply::text(200, std::move(body), {{"content-type", "application/proto"}});
  }
  test::TestCa ca_;
  // Declared before the hosts and the service, so it is destroyed after them; the client in
  // service_ runs on this runtime's executor.
  AsyncRuntime rt_{2, 1};
  test::ServedHosts hosts_;
  CursorService service_;
};

// First of the tests that touch the process-wide caches, so it finds them empty.
TEST_F(CursorCatalogueCalls, TheFirstLookUpReadsTheCatalogue) {
  serve([](const test::RawRequest& r) {
    // The call for usable models gets the 404 below. That counts as no answer, so the catalogue is
    // taken unfiltered.
    if (r.target == kAvailableModelsPath)
      return proto(available_answer({{"fresh", "Fresh", {{{{"effort", "low"}}, "fresh-low", "", "Fresh Low"}}}}));
    return test::RawReply::text(404, "{}");
  });
  auto entry = run(cursor_models_cached(service_, "tok", "fresh-low"));
  EXPECT_EQ(entry.display_name, "Fresh Low");
  EXPECT_EQ(entry.base_model, "fresh");
  // Both calls were made, the failed one included.
  EXPECT_EQ(hosts_.server->requests().size(), 2u);
}

TEST_F(CursorCatalogueCalls, BothCallsCarryTheirBodiesAndFillTheCaches) {
  const std::string available = available_answer(
      {{"gpt", "GPT", {{{{"effort", "low"}}, "gpt-low", "", "GPT Low"}, {{{"effort", "high"}}, "gpt-high", "", "GPT High"}}},
       {"solo", "Solo"}});
  serve([&](const test::RawRequest& r) {
    // Listing the model name gpt is enough to keep both of its variants, whose own ids are not in
    // the list.
    if (r.target == kGetUsableModelsPath) return proto(usable_answer({usable_model("gpt"), usable_model("solo")}));
    if (r.target == kAvailableModelsPath) return proto(available);
    return test::RawReply::text(404, "{}");
  });
  auto rows = run(cursor_model_catalog(service_, "tok"));
  // With no medium and an effort word in both labels, low speaks for the group as the lowest rank.
  EXPECT_EQ(rows, (std::vector<CursorPickerRow>{choice("gpt-low", "GPT", {"low", "high"}, "low"), plain("solo", "Solo")}));
  auto requests = hosts_.server->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Kept by path, so the checks don't depend on which of the two calls arrived first.
  std::map<std::string, std::string> bodies;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("content-type"), "application/proto");
    EXPECT_EQ(r.header("connect-protocol-version"), "1");
    bodies[r.target] = r.body;
  }
  EXPECT_EQ(bodies.at(std::string(kGetUsableModelsPath)), "");
  EXPECT_EQ(bodies.at(std::string(kAvailableModelsPath)), std::string("\x10\x01\x28\x01\x38\x01\x60\x01", 8));
  // protoc reads the constant by itself, which checks its field numbers apart from the literal
  // above.
  EXPECT_EQ(test::protoc_decode_raw(std::string(kAvailableModelsBody)), "2: 1\n5: 1\n7: 1\n12: 1\n");

  // The run's view of the caches.
  struct Ask {
    std::string id;
    std::string effort;
    std::optional<std::string> answer;
  };
  // The group holds only low and high, so another known effort is answered by a member it has:
  // medium and minimal by gpt-low, max by gpt-high. Medium with a capital is not a known effort,
  // solo has no group, and unknown is not in the catalogue; these give nullopt, not the id that
  // was asked for.
  const std::vector<Ask> asks = {
      {"gpt-low", "medium", "gpt-low"},   {"gpt-high", "minimal", "gpt-low"}, {"gpt-low", "max", "gpt-high"},
      {"gpt-low", "high", "gpt-high"},    {"gpt-low", "Medium", std::nullopt}, {"solo", "high", std::nullopt},
      {"unknown", "high", std::nullopt},
  };
  for (const auto& a : asks) EXPECT_EQ(cursor_model_for_effort(a.id, a.effort), a.answer) << a.id << " " << a.effort;
  auto entry = run(cursor_models_cached(service_, "tok", "gpt-high"));
  EXPECT_EQ(entry.base_model, "gpt");
  EXPECT_EQ(entry.effort, "high");
  EXPECT_EQ(entry.params, (std::vector<std::pair<std::string, std::string>>{{"effort", "high"}}));
  // An id the catalogue lacks is no error: the entry carries the id as its own name and has no
  // params.
  auto bare = run(cursor_models_cached(service_, "tok", "not-listed"));
  EXPECT_EQ(bare.id, "not-listed");
  EXPECT_EQ(bare.display_name, "not-listed");
  EXPECT_TRUE(bare.params.empty());
  EXPECT_EQ(hosts_.server->requests().size(), 2u) << "a filled cache is not read again";

  // An empty usable list leaves nothing to offer, and the caches as they were.
  serve([&](const test::RawRequest& r) {
    // An empty body with status 200 is an answer that lists nothing, so every model is filtered
    // out. A failed call would have lifted the filter.
    if (r.target == kGetUsableModelsPath) return proto("");
    return proto(available);
  });
  EXPECT_TRUE(run(cursor_model_catalog(service_, "tok")).empty());
  // Answered from the groups that the first catalogue call in this test stored.
  EXPECT_EQ(cursor_model_for_effort("gpt-low", "high"), "gpt-high");
}

TEST_F(CursorCatalogueCalls, AFailedCallIsACallWithoutAnAnswer) {
  const std::string available = available_answer({{"m", "M", {{{{"a", "1"}}, "m-1"}}}, {"listed", "Listed"}});
  // The second model has a name only in field 3, which is used because field 4 is missing.
  const std::string usable = usable_answer({usable_model("m-1", "Usable Name"), usable_model("only-usable", "", "Third")});
  struct Case {
    std::string why;
    int usable_status;
    int available_status;
    std::vector<CursorPickerRow> rows;
  };
  // The usable list filters out listed and gives m-1 its name. Without that list both models stay,
  // and m-1 is named from its param a=1 as M · 1. Without the catalogue each usable model becomes
  // a plain row. When both calls fail, the result is an empty list and not an error.
  const std::vector<Case> cases = {
      {"both answer", 200, 200, {plain("only-usable", "Third"), plain("m-1", "Usable Name")}},
      {"no usable list: no filter and no usable names", 500, 200, {plain("listed", "Listed"), plain("m-1", "M · 1")}},
      {"no catalogue: the usable models alone", 200, 401, {plain("only-usable", "Third"), plain("m-1", "Usable Name")}},
      {"neither", 503, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets a new server, so a handler's reference to c is not used for the next case.
    serve([&](const test::RawRequest& r) {
      if (r.target == kGetUsableModelsPath)
        return c.usable_status == 200 ? proto(usable) : test::RawReply::text(c.usable_status, "{}");
      return c.available_status == 200 ? proto(available) : test::RawReply::text(c.available_status, "{}");
    });
    // Compares the returned rows alone, so it doesn't matter what earlier tests left in the
    // process-wide caches.
    EXPECT_EQ(run(cursor_model_catalog(service_, "tok")), c.rows);
  }
}

}  // namespace
}  // namespace qv::cursor
