// Meeting summaries through the real program against the scripted loopback provider: the
// meeting in progress is summarised from the island's live transcript, read back while it
// still fits and carried into the save; a saved meeting is summarised section by section,
// three requests at a time, and its summary stored only when every item cites the transcript.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the command through the shell and returns what it writes to standard output, including the
// final line break, which is why expected database values below end in `\n`. If no pipe can be
// opened, the result is empty.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

// Writes the settings that send the program's chat requests to the scripted provider. The two
// variables point this process at the program's own folders while the settings are loaded and
// written. Has to run before the program is started, so that the settings are in place from the
// beginning. The app language is what later shows up as the language rule at the end of the system
// text.
void seed_summary_settings(const test::ProgramHome& home, const std::string& base_url) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.chat_provider = "custom";
  s.custom_base_url = base_url + "/v1";
  s.custom_model = "scripted-model";
  s.custom_dialect = settings::Dialect::openai;
  s.app_language = "en-US";
  ASSERT_TRUE(settings::write_settings(s));
}

// Final by default and without a speaker, in which case the summary request labels the line
// `Microphone`; with a name it uses the name. Each segment lasts 900 ms from `start`.
Json segment(std::string id, std::string text, bool final = true, Json speakers = Json::array(),
             std::string name = "", std::uint64_t start = 1'000) {
  return Json{{"id", id},     {"source", "mic"}, {"startedAt", start}, {"endedAt", start + 900},
              {"text", text}, {"final", final},  {"translation", ""},  {"translatedSource", ""},
              {"translatedLanguage", ""}, {"speakerIds", speakers}, {"speakerName", name}};
}

// The caller chooses the status because the tests publish a running meeting as `listening` and one
// that is about to be saved as `idle`. The other fields stay the same, so two snapshots differ
// only in what was passed in.
Json snapshot(std::uint64_t revision, std::string meeting, std::string status, Json segments) {
  return Json{{"revision", revision},
              {"meetingId", meeting},
              {"startedAt", 1'700'000'000'000ull},
              {"status", status},
              {"sources", {{"system", "idle"}, {"mic", "idle"}}},
              {"segments", std::move(segments)},
              {"answers", Json::array()},
              {"error", ""},
              {"speechModel", "base"},
              {"translationLanguage", ""},
              {"translating", false}};
}

// The system and user texts of a recorded chat-completions request.
std::pair<std::string, std::string> texts_of(const test::RecordedRequest& request) {
  const Json body = Json::parse(request.body);
  std::string system, user;
  for (const auto& m : body["messages"]) {
    // Content that isn't a plain string is turned into its JSON text, so the callers can search it
    // either way.
    const std::string content = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    if (m["role"] == "system") system = content;
    if (m["role"] == "user") user = content;
  }
  return {system, user};
}

// Events of the summary run up to and including `last`, in arrival order.
std::vector<OrderedJson> events_until(test::WsClient& client, std::string_view last) {
  std::vector<OrderedJson> out;
  // The wait applies to each event, not to the whole run. If `last` never comes, the loop ends
  // after 30 seconds of silence and returns what it has, which then fails the caller's comparison.
  while (auto event = client.next_event_ordered(30s)) {
    const std::string name = (*event)["event"];
    // Events of other kinds may arrive in between and are dropped, so they can't disturb the order
    // that is compared.
    if (!name.starts_with("meeting-summary") && !name.starts_with("meeting-current")) continue;
    out.push_back(*event);
    if (name == last) break;
  }
  return out;
}

// Written compactly and in the key order the program uses, so it can be compared as text with
// answers, events and the stored column. Its citations, `s2` and `s1`, both exist in the
// transcript published below.
constexpr const char* kSummary =
    R"({"overview":"The budget is due.","decisions":[{"text":"Send the budget by Friday","segmentIds":["s2"]}],)"
    R"("actions":[],"highlights":[{"text":"Greeting","segmentIds":["s1"]}]})";

TEST(CurrentMeetingInsightsEndToEnd, TheLiveSummaryIsReusedReadWhileItFitsAndCarriedIntoTheSave) {
  test::FakeProvider peer;
  // The reply is wrapped in a markdown fence, although the system text forbids one, so the program
  // has to remove it before reading the JSON.
  peer.set_handler([](const test::RecordedRequest&) {
    return test::FakeProvider::chat_completion(fmt::format("```json\n{}\n```", kSummary));
  });
  test::ProgramHome home;
  seed_summary_settings(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(settings && island && meetings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // Two of these four can be summarised. `s3` is not final, and `s5` is final but has only blanks,
  // so neither may appear in the request.
  const Json hello = segment("s1", "Hello all.", true, Json::array(), "", 1'000);
  const Json budget = segment("s2", "Could you send the budget by Friday?", true, {2}, "Ana", 2'000);
  const Json unfinished = segment("s3", "and then", false, Json::array(), "", 3'000);
  const Json blank = segment("s5", "   ", true, Json::array(), "", 3'500);
  ASSERT_TRUE(island->call("publish_transcript",
                           {{"snapshot", snapshot(1, "live-1", "listening", {hello, budget, unfinished, blank})}})
                  .contains("ok"));

  // The settings window may neither generate nor read the current summary. The island may generate
  // one, as the successful call further down shows.
  EXPECT_EQ(settings->call("meeting_generate_current_insights", {{"id", "live-1"}})["error"],
            "Only Meetings can summarize the current conversation.");
  EXPECT_EQ(settings->call("meeting_current_insights", {{"id", "live-1"}})["error"],
            "Only Meetings can read the current summary.");
  // Reading before anything was generated answers null, not an error.
  EXPECT_TRUE(meetings->call("meeting_current_insights", {{"id", "live-1"}})["ok"].is_null());
  // `live-2` was never published. The refusal comes before any model call, which the request count
  // of zero confirms.
  EXPECT_EQ(meetings->call("meeting_generate_current_insights", {{"id", "live-2"}}, 30s)["error"],
            "This meeting is no longer active.");
  EXPECT_EQ(peer.request_count(), 0u);

  // Asked by the island, while the events are later read on the meetings connection: the run is
  // announced to a window that didn't ask. The ordered call keeps the keys as they were sent, so
  // the text can be compared.
  const OrderedJson made = island->call_ordered("meeting_generate_current_insights", {{"id", "live-1"}}, 60s);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(made["ok"].dump(), kSummary);
  ASSERT_EQ(peer.request_count(), 1u);
  // The two texts of the only request so far; the system text carries the rules and the user text
  // the transcript.
  const auto [system, user] = texts_of(peer.requests()[0]);
  EXPECT_TRUE(system.starts_with("You write accurate meeting notes from a source-labelled transcript."));
  EXPECT_TRUE(system.ends_with("No markdown fences. Write all user-facing meeting content in English (United States). "
                               "This preference overrides the language of the transcript, the request and the "
                               "companion. Preserve source IDs, names, citations and code verbatim."));
  // Only final, non-blank segments are summarised.
  EXPECT_EQ(user,
            "Meeting: Current conversation\nSection 1 of 1. Summarize only this section.\n\n"
            "[s1] Microphone: Hello all.\n[s2] Ana: Could you send the budget by Friday?\n");

  // Reads up to the finished summary, the last event of a successful run. With one section there
  // is a single progress event, sent before the work with 0 of 1 completed; nothing reports 1 of
  // 1. The state turns to not running before the summary itself is announced.
  const auto events = events_until(*meetings, "meeting-current-summary");
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e["event"].get<std::string>() + " " + e["payload"].dump());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(meeting-summary-state {"id":"live-1","running":true})",
                      R"(meeting-summary-progress {"id":"live-1","completed":0,"total":1})",
                      R"(meeting-summary-state {"id":"live-1","running":false})",
                      std::string(R"(meeting-current-summary {"id":"live-1","insights":)") + kSummary + "}",
                  }));

  // Asked again with nothing new: the kept summary, without a model call.
  const OrderedJson again = meetings->call_ordered("meeting_generate_current_insights", {{"id", "live-1"}}, 30s);
  EXPECT_EQ(again["ok"].dump(), kSummary);
  // Still the one request from the first run, so the second answer didn't come from the model.
  EXPECT_EQ(peer.request_count(), 1u);

  // A new final segment: reading still answers the summary; a changed one makes it stale.
  const Json later = segment("s4", "Sure.", true, Json::array(), "", 4'000);
  // `s1` and `s2`, the segments that the summary was made from, are unchanged. The added `s4`
  // isn't covered by it but doesn't contradict it either.
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(2, "live-1", "listening", {hello, budget, later})}})
                  .contains("ok"));
  EXPECT_EQ(meetings->call_ordered("meeting_current_insights", {{"id", "live-1"}})["ok"].dump(), kSummary);
  // A different id gives null as well, so a window can't be shown the summary of another meeting.
  EXPECT_TRUE(meetings->call("meeting_current_insights", {{"id", "other"}})["ok"].is_null());
  Json edited = budget;
  // Changes Friday to Monday in `s2`, which the summary covers, while the id stays the same. The
  // comparison must therefore look at the words and not just at the ids.
  edited["text"] = "Could you send the budget by Monday?";
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(3, "live-1", "listening", {hello, edited, later})}})
                  .contains("ok"));
  EXPECT_TRUE(meetings->call("meeting_current_insights", {{"id", "live-1"}})["ok"].is_null());

  // Back to the words it covers, stopped and saved: the summary is stored with the meeting.
  ASSERT_TRUE(
      island->call("publish_transcript", {{"snapshot", snapshot(4, "live-1", "idle", {hello, budget, later})}}).contains("ok"));
  // Publishing the original words again makes the kept summary fit once more, so the edit only hid
  // it and didn't delete it. The save takes it along without asking the model.
  const OrderedJson saved = meetings->call_ordered("save_meeting", {{"title", "Budget"}, {"note", ""}}, 30s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["insights"].dump(), kSummary);
  const auto db = home.data() / "Quonvelli" / "meetings.db";
  // Reads the column directly from the database file, which shows that the summary was really
  // stored and not only returned. The text must match to the letter, key order included.
  EXPECT_EQ(output_of("sqlite3 '" + db.string() + "' \"SELECT insights_json FROM meetings WHERE id = 'live-1'\""),
            std::string(kSummary) + "\n");
  EXPECT_EQ(peer.request_count(), 1u);
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

TEST(CurrentMeetingInsightsEndToEnd, AnEditDuringTheRunKeepsTheEarlierSummaryAndAnotherMeetingReplacesIt) {
  // Each summary cites the first segment of its section.
  std::atomic<int> stall_ms{0};
  test::FakeProvider peer;
  // Runs while the test goes on publishing, which is why the delay it reads is an atomic.
  peer.set_handler([&](const test::RecordedRequest& request) {
    const std::string user = texts_of(request).second;
    // The transcript starts after an empty line with `[`. For a text such as `...section.`
    // followed by `[a1] Microphone:`, `open` is at the first line break, so `open + 3` is the `a`.
    // The bracket closes at `open + 5`, which leaves a length of 2: `a1`.
    const auto open = user.find("\n\n[");
    const std::string id = user.substr(open + 3, user.find(']', open) - open - 3);
    auto reply = test::FakeProvider::chat_completion(R"({"overview":"About )" + id +
                                                     R"(.","decisions":[{"text":"Noted","segmentIds":[")" + id + R"("]}]})");
    if (stall_ms > 0) reply.stall_before_head = std::chrono::milliseconds(stall_ms.load());
    return reply;
  });
  test::ProgramHome home;
  seed_summary_settings(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(settings && island && meetings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  // An ASSERT inside the lambda leaves only the lambda, so a failed publish is recorded but the
  // test goes on.
  auto publish = [&](std::uint64_t revision, const std::string& meeting, Json segments) {
    ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(revision, meeting, "listening", segments)}})
                    .contains("ok"));
  };
  const Json a = Json::array({segment("a1", "First meeting.")});
  const Json b = Json::array({segment("b1", "Second meeting.")});
  // Same id and different words, so only a comparison of the text can notice the change.
  Json b_edited = b;
  b_edited[0]["text"] = "Second meeting, edited.";

  publish(1, "A", a);
  const Json summary_a = meetings->call("meeting_generate_current_insights", {{"id", "A"}}, 30s);
  ASSERT_EQ(summary_a["ok"]["overview"], "About a1.") << summary_a.dump();

  // The island edits the segment while the model is still answering.
  publish(2, "B", b);
  // Holds back the reply long enough for the edit to be published while the run is still waiting.
  stall_ms = 800;
  // `send` returns at once with a number that `answer` later uses to pick out the matching reply,
  // so the test can act in between.
  const long long asked = meetings->send("meeting_generate_current_insights", {{"id", "B"}});
  // The first request was for meeting A, so a count of 2 means that B's run has already sent its
  // transcript. Publishing the edit before that would let the run summarise the edited words and
  // succeed.
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() == 2; }));
  publish(3, "B", b_edited);
  EXPECT_EQ(meetings->answer(asked, 30s)["error"], "The conversation changed while summarizing. Generate the summary again.");
  stall_ms = 0;
  // The failed run for B must not have cleared or replaced A's summary, which fits again as soon
  // as A is published with the same words.
  publish(4, "A", a);
  EXPECT_EQ(meetings->call("meeting_current_insights", {{"id", "A"}})["ok"], summary_a["ok"]);

  // A summary of another meeting replaces the kept one.
  publish(5, "B", b_edited);
  // This run succeeds, so its summary takes the single place in which a current summary is kept.
  const Json summary_b = island->call("meeting_generate_current_insights", {{"id", "B"}}, 30s);
  ASSERT_EQ(summary_b["ok"]["overview"], "About b1.") << summary_b.dump();
  EXPECT_EQ(meetings->call("meeting_current_insights", {{"id", "B"}})["ok"], summary_b["ok"]);
  publish(6, "A", a);
  // A is active again with unchanged words, so null here can only mean that its summary was
  // replaced.
  EXPECT_TRUE(meetings->call("meeting_current_insights", {{"id", "A"}})["ok"].is_null());
  // B's summary may still be the kept one, but B is not the published meeting, and that alone is
  // enough to refuse.
  EXPECT_EQ(meetings->call("meeting_generate_current_insights", {{"id", "B"}}, 30s)["error"],
            "This meeting is no longer active.");

  // Nothing final to summarise yet: refused before any event or model call.
  publish(7, "C", Json::array({segment("c1", "typing", false), segment("c2", "  ")}));
  // Counted just before the call because earlier runs have already made requests. Neither segment
  // qualifies: one isn't final and the other has only blanks.
  const std::size_t asked_before = peer.request_count();
  EXPECT_EQ(meetings->call("meeting_generate_current_insights", {{"id", "C"}}, 30s)["error"],
            "Wait for the first transcribed passages before generating a summary.");
  EXPECT_EQ(peer.request_count(), asked_before);

  // A meeting whose id is the empty text ends when the island publishes no meeting at all, even
  // with the same segments.
  const Json d = Json::array({segment("d1", "Untitled meeting.")});
  // An empty id is a real id here, different from no id at all, and a summary can be asked for it.
  publish(8, "", d);
  stall_ms = 800;
  const std::size_t before_d = peer.request_count();
  const long long asked_d = meetings->send("meeting_generate_current_insights", {{"id", ""}});
  // Waits until the run for this meeting has reached the model, so that the end of the meeting
  // falls in the middle of the run.
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() == before_d + 1; }));
  Json ended = snapshot(9, "", "idle", d);
  // The segments remain the same, so comparing words alone would find no change. The run must also
  // notice that the id went from empty text to null.
  ended["meetingId"] = nullptr;
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", ended}}).contains("ok"));
  EXPECT_EQ(meetings->answer(asked_d, 30s)["error"], "The conversation changed while summarizing. Generate the summary again.");
  stall_ms = 0;
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

// A saved meeting of ten long segments: two lines a section, five sections.
Json long_segments(std::size_t count, std::string_view prefix) {
  Json out = Json::array();
  // Counts from 1, so the ids match the numbers used in the scripted replies. Each text repeats
  // one letter, a different one for each segment up to 26.
  for (std::size_t i = 1; i <= count; ++i)
    out.push_back(segment(std::string(prefix) + std::to_string(i), std::string(4'990, static_cast<char>('a' + i % 26)),
                          true, {1}, "Ana", 1'000 * i));
  return out;
}

// Picks the section number out of a line like `Section 2 of 5.`, which gives 2. Without such a
// line it returns 0, which no numbered case in the handler matches.
int section_of(const std::string& user) {
  std::smatch m;
  static const std::regex pattern("Section ([0-9]+) of ([0-9]+)\\.");
  if (!std::regex_search(user, m, pattern)) return 0;
  return std::stoi(m[1]);
}

TEST(SavedMeetingInsightsEndToEnd, SectionsAreSummarisedThreeAtATimeAndStoredOnlyWithValidCitations) {
  constexpr auto kStall = 300ms;
  // Requests arrive in parallel, so this guards the arrivals, the peak and the citation switch,
  // both in the handler and where the test reads or resets them.
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  std::size_t peak = 0;
  bool cite_unknown = true;
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    const int section = section_of(texts_of(request).second);
    std::lock_guard lock(mu);
    // The previous batch has been answered once a stalled reply's time has passed.
    const auto now = Clock::now();
    // Counts this request and each earlier one that came less than 300 ms ago and so is still
    // waiting for its reply. Three requests at 0, 1 and 2 ms give 1, 2 and 3. The next batch can't
    // start before the last of those replies, after about 302 ms, so the count begins at 1 again.
    std::size_t in_flight = 1;
    for (auto a : arrivals) in_flight += now - a < kStall ? 1 : 0;
    peak = std::max(peak, in_flight);
    arrivals.push_back(now);
    // Two segments make a section, so section n holds `s(2n-1)` and `s(2n)`; this is the second of
    // them. Section 4 gives `s8`.
    const std::string id = "s" + std::to_string(section * 2);
    std::string reply;
    // Each reply tries one rule of the merge. Section 1 is fenced without line breaks. Section 2
    // has a blank overview and repeats the first decision in capitals. Section 3 uses the same
    // words as an action, without an overview. Section 4 cites either its own segment or `s99`,
    // which doesn't exist among ten segments. Section 5 answers with an array in place of an
    // object and adds nothing.
    switch (section) {
      case 1: reply = R"(```json{"overview":"Opening.","decisions":[{"text":"Ship on Friday","segmentIds":["s2"]}]}```)"; break;
      case 2: reply = R"({"overview":"  ","decisions":[{"text":"SHIP ON FRIDAY","segmentIds":["s4"]}]})"; break;
      case 3: reply = R"({"actions":[{"text":"Ship on Friday","segmentIds":["s6"]}]})"; break;
      case 4:
        reply = std::string(R"({"overview":"Wrap-up.","highlights":[{"text":"Numbers","segmentIds":[")") +
                (cite_unknown ? "s99" : id) + R"("]}]})";
        break;
      default: reply = R"(["",[],[],[]])"; break;
    }
    auto answer = test::FakeProvider::chat_completion(reply);
    // Only the delay is set here; the lock is released on return, before the wait, so the replies
    // of one batch can be held back side by side.
    answer.stall_before_head = kStall;
    return answer;
  });
  test::ProgramHome home;
  seed_summary_settings(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(settings && island && meetings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // The meeting is published as stopped and then saved, because the summary below works on the
  // saved copy and not on the live transcript.
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(1, "long-1", "idle", long_segments(10, "s"))}})
                  .contains("ok"));
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Quarterly"}, {"note", ""}}, 30s).contains("ok"));

  // The island may summarise the current meeting but not a saved one.
  EXPECT_EQ(island->call("meeting_generate_insights", {{"id", "long-1"}})["error"],
            "Only the transcription window can manage meeting notes.");
  EXPECT_EQ(meetings->call("meeting_generate_insights", {{"id", "nobody"}}, 30s)["error"],
            "This saved meeting no longer exists.");

  // One item citing a segment that does not exist refuses the whole summary; nothing is stored.
  EXPECT_EQ(meetings->call("meeting_generate_insights", {{"id", "long-1"}}, 60s)["error"],
            "The summary contained an item without valid transcript evidence. Nothing was saved.");
  const auto db = home.data() / "Quonvelli" / "meetings.db";
  const std::string read_insights = "sqlite3 '" + db.string() + "' \"SELECT insights_json FROM meetings WHERE id = 'long-1'\"";
  // `{}` is what the column holds for a meeting without a summary.
  EXPECT_EQ(output_of(read_insights), "{}\n");
  {
    std::lock_guard lock(mu);
    // The bad citation is in section 4, in the second batch of three plus two, so all five
    // requests are made before the refusal.
    EXPECT_EQ(arrivals.size(), 5u);
    EXPECT_EQ(peak, 3u) << "three sections in flight at once, never more";
    // Reset for the second run, under the lock because the handler uses the same values. From here
    // on section 4 cites `s8`, so the same meeting can be summarised.
    arrivals.clear();
    peak = 0;
    cite_unknown = false;
  }
  // The first run's events came before its answer; they are not this run's.
  while (meetings->next_event_ordered(300ms)) {
  }

  // Sent without waiting. The five sections need two batches of at least 300 ms each, so the
  // second call arrives while this run is still going. It must be refused without disturbing the
  // first, whose answer is then fetched by its number.
  const long long first = meetings->send("meeting_generate_insights", {{"id", "long-1"}});
  const Json second = meetings->call("meeting_generate_insights", {{"id", "long-1"}}, 30s);
  EXPECT_EQ(second["error"], "A summary is already being generated for this meeting.");
  const Json done = meetings->answer(first, 60s);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  // The merged result: the two overviews that have text are joined by an empty line. The decision
  // in capitals counts as a duplicate, so the first wording and its citation `s2` stay and `s4` is
  // not added. The action with the same words remains, because duplicates are looked for within
  // one list, not across lists.
  const OrderedJson expected = OrderedJson::parse(
      R"({"overview":"Opening.\n\nWrap-up.","decisions":[{"text":"Ship on Friday","segmentIds":["s2"]}],)"
      R"("actions":[{"text":"Ship on Friday","segmentIds":["s6"]}],"highlights":[{"text":"Numbers","segmentIds":["s8"]}]})");
  // The answer was read into a `Json`, which doesn't promise the order sent, so the expected text
  // goes through the same type first. The database text below is compared with its order as
  // written.
  EXPECT_EQ(done["ok"]["insights"].dump(), Json::parse(expected.dump()).dump());
  EXPECT_EQ(output_of(read_insights), expected.dump() + "\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(peak, 3u);
  }
  std::vector<std::string> seen;
  // Ends after two seconds without an event instead of at a named one, so a surplus event at the
  // end of the run would also be caught.
  while (auto event = meetings->next_event_ordered(2s)) {
    const std::string name = (*event)["event"];
    if (name.starts_with("meeting-summary")) seen.push_back(name + " " + (*event)["payload"].dump());
  }
  // Progress is reported at the start of each batch: 0 of 5, then 3 of 5, with no event for 5 of
  // 5. The refused second call must not add any state event of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(meeting-summary-state {"id":"long-1","running":true})",
                      R"(meeting-summary-progress {"id":"long-1","completed":0,"total":5})",
                      R"(meeting-summary-progress {"id":"long-1","completed":3,"total":5})",
                      R"(meeting-summary-state {"id":"long-1","running":false})",
                  }));

  // Thirteen sections are refused after the run has begun and before any model call.
  peer.clear_requests();
  // 26 segments at two to a section make 13 sections, one more than the limit of 12. Saving the
  // meeting still works; only the summary is refused.
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(2, "long-2", "idle", long_segments(26, "t"))}})
                  .contains("ok"));
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Too long"}, {"note", ""}}, 30s).contains("ok"));
  EXPECT_EQ(meetings->call("meeting_generate_insights", {{"id", "long-2"}}, 30s)["error"],
            "This transcript is too long for one summary (12 sections maximum). Split it into shorter meetings.");
  // The requests were cleared above, so zero means that not even the first batch was sent.
  EXPECT_EQ(peer.request_count(), 0u);
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

TEST(SavedMeetingInsightsEndToEnd, AMeetingChangedOrDeletedDuringTheRunKeepsWhatItHas) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) {
    auto reply = test::FakeProvider::chat_completion(R"({"overview":"Short.","decisions":[{"text":"Go","segmentIds":["s1"]}]})");
    // Leaves time to change the saved meeting between the request and the reply.
    reply.stall_before_head = 600ms;
    return reply;
  });
  test::ProgramHome home;
  seed_summary_settings(home, peer.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto meetings = program.connect("transcript");
  ASSERT_TRUE(settings && island && meetings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const auto db = home.data() / "Quonvelli" / "meetings.db";
  const std::string read_insights =
      fmt::format("sqlite3 '{}' \"SELECT insights_json FROM meetings WHERE id = 'm-9'\"", db.string());
  const Json first = Json::array({segment("s1", "We go.")});
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(1, "m-9", "idle", first)}}).contains("ok"));
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Go"}, {"note", ""}}, 30s).contains("ok"));

  // Saved again with one more segment while the model answers: the summary is not stored.
  const long long asked = meetings->send("meeting_generate_insights", {{"id", "m-9"}});
  // Once the request has arrived, the run has already taken its transcript, so what is saved next
  // counts as a change during the run.
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() == 1; }));
  Json more = first;
  // Adds a segment and keeps `s1`, which the reply cites. The citation therefore stays valid, and
  // the refusal can only come from the changed transcript.
  more.push_back(segment("s2", "Tomorrow.", true, Json::array(), "", 2'000));
  ASSERT_TRUE(island->call("publish_transcript", {{"snapshot", snapshot(2, "m-9", "idle", more)}}).contains("ok"));
  ASSERT_TRUE(meetings->call("save_meeting", {{"title", "Go"}, {"note", ""}}, 30s).contains("ok"));
  EXPECT_EQ(meetings->answer(asked, 30s)["error"],
            "The transcript changed while generating the summary. Reopen it and try again.");
  // Saving again had left the meeting without a summary, and the late result must not be written
  // over that.
  EXPECT_EQ(output_of(read_insights), "{}\n");

  // Removed by another writer while the model answers.
  const long long again = meetings->send("meeting_generate_insights", {{"id", "m-9"}});
  // The second request overall: the new run has read the meeting and is waiting for the model.
  ASSERT_TRUE(test::eventually([&] { return peer.request_count() == 2; }));
  // Deletes the row from a separate process, so the program isn't told and has to find out when it
  // comes to store the summary. SQLite leaves foreign keys off in a new connection unless told
  // otherwise, so they are turned on for rules tied to the deletion to apply.
  const std::string remove =
      fmt::format("sqlite3 '{}' \"PRAGMA foreign_keys=ON; DELETE FROM meetings WHERE id = 'm-9'\"", db.string());
  // Checks that the deletion itself worked; otherwise the run would simply succeed and the next
  // failure would be misleading.
  ASSERT_EQ(std::system(remove.c_str()), 0);
  EXPECT_EQ(meetings->answer(again, 30s)["error"], "This meeting was deleted while its summary was being generated.");
  // No output at all means that there is no row, unlike the `{}` of a meeting without a summary.
  // The run must not bring the deleted meeting back.
  EXPECT_EQ(output_of(read_insights), "");
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  // The program must still end normally after the refused runs.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
