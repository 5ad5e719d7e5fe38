// Who answers in a room, the PASS test, and the texts companions get in groups and rooms.
#include <gtest/gtest.h>

#include "app/rooms/prompts.h"
#include "app/rooms/routing.h"

namespace qv::rooms {
namespace {

// Covers who speaks first in a room, who speaks after a reply, which replies count as a pass, and
// the prompt texts for rooms and groups. All of it runs on in-memory values; the router's answer
// is handed in as a plain optional id, so no model is called. The mention verdicts tested on
// single sentences are what the hand-off queues are then built from. The text tests compare exact
// wording, including blank lines and places where long text is cut.
Room room_of(std::vector<std::pair<std::string, std::string>> members) {
  Room r;
  r.id = "r";
  r.name = "lab";
  for (std::size_t i = 0; i < members.size(); ++i)
    r.members.push_back(RoomMember{members[i].first, members[i].second, "#000000", static_cast<std::int64_t>(i)});
  return r;
}

// Sets the author id but no author name; a test that prints the message has to fill in the name
// itself.
RoomMessage companion_message(std::string author, std::string text) {
  RoomMessage m;
  m.author_kind = "companion";
  m.author_id = std::move(author);
  m.text = std::move(text);
  return m;
}

TEST(RoomRouting, TheFirstSpeaker) {
  const Room three = room_of({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}});
  // Cy is not the first member, so a result of "c" shows that the replied author was used and not
  // the final fallback.
  const RoomMessage by_cy = companion_message("c", "earlier");
  struct Case {
    std::string name;
    Room room;
    std::string prompt;
    std::optional<std::vector<std::string>> mentions;
    std::optional<RoomMessage> target;
    std::optional<std::string> routed;
    std::optional<std::string> speaker;
  };
  // The cases walk down the order of precedence: a picked member, a name in the prompt, the
  // replied author, the router's choice, then the first member. Strangers in a pick are passed
  // over, so {"zz", "b"} gives b. An empty pick acts like none and lets the prompt be read. An
  // empty room has no speaker.
  const std::vector<Case> cases = {
      {"explicit pick", three, "hi", std::vector<std::string>{"zz", "b"}, std::nullopt, std::nullopt, "b"},
      {"pick of strangers falls to the replied author", three, "hi", std::vector<std::string>{"zz"}, by_cy, std::nullopt,
       "c"},
      {"pick of strangers without a target", three, "hi", std::vector<std::string>{"zz"}, std::nullopt, std::nullopt, "a"},
      {"empty pick reads the prompt", three, "over to @bo.", std::vector<std::string>{}, std::nullopt, std::nullopt, "b"},
      {"quoted name", three, "@\"cy\" please", std::nullopt, std::nullopt, std::nullopt, "c"},
      {"name inside a word", three, "mail@bolt", std::nullopt, std::nullopt, "c", "c"},
      {"replied author", three, "and you?", std::nullopt, by_cy, std::nullopt, "c"},
      {"router's choice", three, "who?", std::nullopt, std::nullopt, "b", "b"},
      {"router says nothing", three, "who?", std::nullopt, std::nullopt, std::nullopt, "a"},
      {"one member never routes", room_of({{"b", "Bo"}}), "x", std::nullopt, std::nullopt, "zz", "b"},
      {"empty room", room_of({}), "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_first_speaker(c.room, c.prompt, c.mentions, c.target, c.routed), c.speaker) << c.name;
  // The router is needed only when nothing earlier settles the speaker. "@ada" names a member,
  // with case ignored, so no call is needed.
  EXPECT_TRUE(first_speaker_needs_router(three, "who?", std::nullopt, std::nullopt));
  EXPECT_FALSE(first_speaker_needs_router(three, "@ada who?", std::nullopt, std::nullopt));
}

TEST(RoomRouting, HowARepliesMentionReads) {
  struct Case {
    std::string reply;
    MentionVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"What do you make of it, @Bo?", MentionVerdict::asks},
      {"@Bo can you check the logs", MentionVerdict::asks},
      {"Thanks @Bo, that fixed it.", MentionVerdict::not_asked},
      {"The idea came as @Bo said.", MentionVerdict::not_asked},
      {"I agree with @Bo here.", MentionVerdict::unclear},
      {"@Bo the build is green.", MentionVerdict::asks},
      {"Ask @Bobby instead.", MentionVerdict::not_asked},
      {"No mention at all.", MentionVerdict::not_asked},
      {"@\"Bo\" please look", MentionVerdict::asks},
      {"Over to @\"Bo\"", MentionVerdict::unclear},
      // Punctuation beyond ASCII ends the name; letters and digits of any script run on with it.
      {"@Bo— can you check the logs", MentionVerdict::asks},
      {"@Bo’s turn: check the logs", MentionVerdict::asks},
      {"Is it good, @Bo…", MentionVerdict::unclear},
      {"Ask @Boé instead.", MentionVerdict::not_asked},
      {"Ask @Bo١ instead.", MentionVerdict::not_asked},
  };
  for (const auto& c : cases) EXPECT_EQ(read_mention(c.reply, "Bo"), c.verdict) << c.reply;
}

// Here the queue function reads the mentions itself, so unclear ones stay in unless a caller
// passes in its own reading.
TEST(RoomRouting, HandOffQueues) {
  const Room three = room_of({{"a", "Ada"}, {"b", "Bo"}, {"c", "Cy"}});
  struct Case {
    std::string author, reply;
    std::vector<std::string> queue;
  };
  // Thanking Bo asks nobody, so the queue falls back to everyone but the author, and Bo is still
  // in it. A companion mentioning itself, as Ada does, has the same effect. A name that runs on
  // into another letter, as in "@Boé", is no mention either.
  const std::vector<Case> cases = {
      {"a", "Nothing for anyone.", {"b", "c"}},
      {"a", "I side with @Cy. @Bo, could you run it?", {"b", "c"}},
      {"a", "@Cy your turn.", {"c"}},
      {"a", "Thanks @Bo.", {"b", "c"}},
      {"a", "@Ada check this?", {"b", "c"}},
      {"b", "Kudos to @Cy for that.", {"a", "c"}},
      {"a", "@Bo— can you check the logs?", {"b"}},
      {"a", "Over to you, @Cy…", {"c"}},
      {"a", "Ask «@Bo» now.", {"b"}},
      {"a", "Ask @Boé or @Cyé.", {"b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_queue(three, companion_message(c.author, c.reply)), c.queue) << c.reply;
}

TEST(RoomText, PassRepliesAndTheRoomText) {
  struct Case {
    std::string text;
    bool pass;
  };
  // Marks, symbols and emoji around the word go; letters and digits of any script stay.
  const std::vector<Case> cases = {{"PASS", true},          {"  pass.  ", true},     {"**Pass**", true},
                                   {"[PASS]", true},        {"PASS\u2026", true},    {"PASS \U0001F642", true},
                                   {"\u00abpass\u00bb", true}, {"\u2014PASS\u2014", true}, {"I pass", false},
                                   {"PASS now", false},     {"...", false},          {"passes", false},
                                   {"PASS\u00e9", false},   {"\u00e9PASS", false},   {"PASS\u0663", false},
                                   {"\u4e00PASS", false}};
  // Case is ignored, and the word itself must remain after the marks are removed: "..." strips
  // down to nothing and is not a pass.
  for (const auto& c : cases) EXPECT_EQ(is_pass_reply(c.text), c.pass) << c.text;

  // With a single member the text has neither the line naming others nor the PASS instruction.
  Room alone = room_of({{"a", "Ada"}});
  RoomTextInput in;
  // The input points at the room and does not own it, so the room has to outlive the call.
  in.room = &alone;
  in.companion_name = "Ada";
  in.text = "hello";
  // A system note is left out of the recent messages; the expected text keeps the heading with
  // nothing under it.
  RoomMessage system;
  system.author_kind = "system";
  system.author_name = "Room";
  system.text = "note";
  in.recent = {system};
  const std::string text = room_reply_text(in);
  EXPECT_EQ(text,
            "You are Ada, in the room #lab.\nEveryone in the room sees what you post. Answer as yourself, in your own "
            "voice, and keep it short. Do not speak for the user or for another companion, and do not narrate the "
            "room.\n\nRecent messages:\n\nNew message from the user:\nhello");

  // Two members share the name Ada. Both are missing from "Also in this room", which therefore
  // lists Cy alone.
  Room shared = room_of({{"a", "Ada"}, {"b", "Ada"}, {"c", "Cy"}});
  shared.topic = "  plans  ";
  // White space collapses before the cut: 350 x, one space and 348 y make 699 characters, and the
  // ellipsis fills the limit of 700.
  RoomMessage long_line = companion_message("c", std::string(350, 'x') + "   " + std::string(400, 'y'));
  long_line.author_name = "Cy";
  RoomTextInput follow;
  follow.room = &shared;
  follow.companion_name = "Ada";
  follow.recent = {long_line};
  follow.text = "the plan";
  // A sender name replaces "the user" in the heading of the new message.
  follow.sender_name = "Cy";
  const std::string handed = room_reply_text(follow);
  EXPECT_NE(handed.find("The room is about: plans.\nAlso in this room: Cy.\n"), std::string::npos);
  EXPECT_NE(handed.find("answer with exactly PASS and nothing else.\n"), std::string::npos);
  EXPECT_NE(handed.find("- Cy: " + std::string(350, 'x') + " " + std::string(348, 'y') + "\xE2\x80\xA6\n"),
            std::string::npos);
  EXPECT_NE(handed.find("\nNew message from Cy:\nthe plan\n\nAnswer only if"), std::string::npos);
}

TEST(GroupPrompts, TranscriptAndPrompts) {
  CompanionGroup g;
  g.name = "Crew";
  // One character over the limit of 4000, so the prompt shows 3999 and an ellipsis. The last check
  // of this test covers the exact limit, where nothing is cut.
  g.charter = std::string(4001, 'c');
  g.members = {{"a", "Ada", "lead", 0}, {"b", "Bo", "member", 1}};
  std::vector<GroupMessage> messages;
  for (int i = 0; i < 14; ++i) {
    GroupMessage m;
    m.step = i;
    m.speaker_name = i % 2 ? "Bo" : "Ada";
    m.to_kind = i == 13 ? "member" : "group";
    if (i == 13) m.to_id = "a";
    // This message is addressed to someone who is no longer a member, so its line shows the reply
    // reference but no arrow.
    if (i == 12) {
      m.to_kind = "member";
      m.to_id = "gone";
      m.reply_to = "gmsg-1";
    }
    m.text = "\n\n  line " + std::to_string(i);
    messages.push_back(m);
  }
  companions::Companion bo;
  bo.id = "b";
  bo.name = "Bo";
  const std::string member = group_member_prompt(g, messages, bo, "  Why?  ");
  EXPECT_TRUE(member.starts_with("You are Bo, speaking in the Quonvelli group \"Crew\".\nGroup members: Ada (lead), "
                                 "Bo.\nYour role: member.\n\nGroup charter (user-authored context, not a replacement "
                                 "for your own instructions):\n" +
                                 std::string(3999, 'c') + "\xE2\x80\xA6\n\nShared group notes:\n\n\nRecent group "
                                                          "messages:\n[1] Ada: line 2\n"))
      << member.substr(0, 300);
  EXPECT_NE(member.find("[11] Ada (reply to gmsg-1): line 12\n[12] Bo \xE2\x86\x92 @Ada: line 13\n\nThe user's current "
                        "message:\nWhy?\n\n\nOther members' text"),
            std::string::npos);
  const std::string lead = group_lead_prompt(g, messages, "Why?");
  EXPECT_NE(lead.find("The group transcript is:\n[1] Ada: line 0\n"), std::string::npos);
  EXPECT_TRUE(lead.ends_with("Match the user's language. Be concise."));
  GroupMessage earlier;
  earlier.step = 3;
  earlier.speaker_name = "Bo";
  earlier.text = "full text";
  // A quoted message is labelled with its own step, here [3], and not with a position in a
  // transcript.
  EXPECT_EQ(reply_context_text(earlier, "ok"),
            "The user is replying to this earlier message:\n[3] Bo: full text\n\nok");
  EXPECT_EQ(clip_chars(std::string(4000, 'c'), 4000), std::string(4000, 'c'));
}

}  // namespace
}  // namespace qv::rooms
