/*
 * Checks how TurnObservers passes each hook of a turn to the observers added to it. Context
 * blocks, rounds, tool results and replies visit the observers in install order, while companion
 * blocks go by place first and by install order within a place. Recording observers write to a
 * vector owned by the test, so the order of calls can be compared as well as the joined result.
 * Coroutine hooks go through the run helper, which drives them to the end on the calling thread.
 */
#include "app/extension/turn_observer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace qv::extension {
namespace {

// Drives one coroutine on an io_context of its own. io.run() returns when no work is left, so the
// future is ready by then and get() hands back the value or rethrows what the task threw. A task
// that waits for work on another executor could leave io.run() early and block in get().
template <typename T>
T run(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Writes each hook it sees into the shared journal, with its name.
class Journal final : public TurnObserver {
 public:
  // Holds a reference to `seen`, so the vector has to outlive the observer. The const hooks can
  // still append to it, since constness does not reach through a reference member.
  Journal(std::string name, std::vector<std::string>& seen) : name_(std::move(name)), seen_(seen) {}
  std::string_view name() const override { return name_; }
  Task<std::string> context_block(const TurnStart& turn) const override {
    seen_.push_back(name_ + " start " + std::string(turn.companion_id));
    co_return "[" + name_ + "]";
  }
  Task<void> before_round(const RoundStart& round, std::vector<std::string>& reminders) const override {
    seen_.push_back(name_ + " round " + std::to_string(round.index));
    // Appends to the list it is given; reminders already there must survive.
    reminders.push_back(name_ + " saw " + std::to_string(round.recent_tools.size()) + " tools");
    co_return;
  }
  // A plain function rather than a coroutine, so the test calls it directly without run.
  void on_tool_result(const ToolResultSeen& result) const override {
    seen_.push_back(name_ + " tool " + std::string(result.tool) + (result.failed ? " failed" : ""));
  }
  Task<void> on_reply(const ReplyEnd& reply) const override {
    seen_.push_back(name_ + " reply " + std::string(reply.reply_text));
    co_return;
  }

 private:
  std::string name_;
  std::vector<std::string>& seen_;
};

// Answers nothing of its own: the defaults.
class Quiet final : public TurnObserver {
 public:
  std::string_view name() const override { return "quiet"; }
};

TEST(TurnObservers, InstallOnceAndEachHookRunsThemInInstallOrder) {
  std::vector<std::string> seen;
  TurnObservers chain;
  // "second" is added before "first" on purpose: sorting by name would give the opposite order to
  // installing, so the results below can only come from install order.
  ASSERT_TRUE(chain.add(std::make_unique<Journal>("second", seen)));
  ASSERT_TRUE(chain.add(std::make_unique<Quiet>()));
  ASSERT_TRUE(chain.add(std::make_unique<Journal>("first", seen)));
  struct Refused {
    const char* name;
    std::unique_ptr<TurnObserver> observer;
    const char* sentence;
  };
  Refused refused[] = {
      {"a name twice", std::make_unique<Journal>("first", seen), "The turn observer first is installed twice."},
      {"nothing", nullptr, "A turn observer was installed empty."},
  };
  // Taken by non-const reference because the observer is moved out of its case.
  for (auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto added = chain.add(std::move(r.observer));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, r.sentence);
  }
  // Neither refused observer left a trace, and "first" is listed once.
  EXPECT_EQ(chain.names(), (std::vector<std::string_view>{"second", "quiet", "first"}));

  EXPECT_EQ(run(chain.context_blocks(TurnStart{"ada", "ada:conversation", "hi"})), "[second][first]");
  const std::vector<std::string> tools{"web_search", "file_read"};
  // The list starts with an entry of the turn's own, to show that the observers add after it and
  // do not replace it.
  std::vector<std::string> reminders{"the turn's own"};
  run(chain.before_round(RoundStart{3, tools}, reminders));
  EXPECT_EQ(reminders, (std::vector<std::string>{"the turn's own", "second saw 2 tools", "first saw 2 tools"}));
  chain.on_tool_result(ToolResultSeen{"run-1", "web_search", true});
  run(chain.on_reply(ReplyEnd{"ada", "ada:conversation", "hi", "Hello."}));
  // The quiet observer sits between the other two and its defaults neither add text nor break the
  // chain.
  EXPECT_EQ(seen, (std::vector<std::string>{"second start ada", "first start ada", "second round 3", "first round 3",
                                            "second tool web_search failed", "first tool web_search failed",
                                            "second reply Hello.", "first reply Hello."}));
}

// A companion block at a place, or the failure or answer it ends the part with.
class Placed final : public TurnObserver {
 public:
  Placed(std::string name, CompanionPlace place, std::vector<std::string>& asked, Result<ContextBlock> block)
      : name_(std::move(name)), place_(place), asked_(asked), block_(std::move(block)) {}
  std::string_view name() const override { return name_; }
  CompanionPlace place() const override { return place_; }
  Task<Result<ContextBlock>> companion_block(const TurnStart&) const override {
    // Recorded before the block is returned, so an observer that ends the part with an answer or a
    // failure still counts as asked.
    asked_.push_back(name_);
    co_return block_;
  }

 private:
  std::string name_;
  CompanionPlace place_;
  std::vector<std::string>& asked_;
  Result<ContextBlock> block_;
};

TEST(TurnObservers, CompanionBlocksFollowTheirPlacesThenInstallOrderAndStopAtAFailureOrAnAnswer) {
  // Wraps plain text as a block without an answer, the kind that lets the chain go on to the next
  // place.
  auto text = [](std::string t) { return Result<ContextBlock>(ContextBlock{std::move(t), std::nullopt}); };
  struct Case {
    const char* name;
    // The one block that differs between the cases. Meetings comes after skills and vault and
    // before memory, so ending there must leave both memory observers unasked.
    Result<ContextBlock> meetings;  // the block of the observer at the meetings place
    std::vector<std::string> asked;
    // A case with `failure` set leaves `text` empty; the loop moves on before it would dereference
    // it.
    std::optional<std::string> text, answer, failure;
  };
  // Blocks are joined only when no answer turns up. In the second case skills and vault were asked
  // and gave text, yet the part's text is just "[heading]": the answering block replaces what was
  // gathered.
  Case cases[] = {
      {"blocks joined", text("[meetings]"), {"skills", "vault", "meetings", "memory 1", "memory 2"},
       "[skills][vault][meetings][memory 1][memory 2]", std::nullopt, std::nullopt},
      {"an answer ends the part", Result<ContextBlock>(ContextBlock{"[heading]", "Nothing was found."}),
       {"skills", "vault", "meetings"}, "[heading]", "Nothing was found.", std::nullopt},
      {"a failure ends the turn", Result<ContextBlock>(fail("The meetings could not be read.")),
       {"skills", "vault", "meetings"}, std::nullopt, std::nullopt, "The meetings could not be read."},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> asked;
    TurnObservers chain;
    // Installed out of their places' order, as the program's module list may be.
    ASSERT_TRUE(chain.add(std::make_unique<Placed>("memory 1", CompanionPlace::memory, asked, text("[memory 1]"))));
    ASSERT_TRUE(chain.add(std::make_unique<Placed>("skills", CompanionPlace::skill_references, asked, text("[skills]"))));
    // Copies the case's result, which may be a block with an answer or a failure.
    ASSERT_TRUE(chain.add(std::make_unique<Placed>("meetings", CompanionPlace::meetings, asked, k.meetings)));
    ASSERT_TRUE(chain.add(std::make_unique<Quiet>()));
    ASSERT_TRUE(chain.add(std::make_unique<Placed>("memory 2", CompanionPlace::memory, asked, text("[memory 2]"))));
    ASSERT_TRUE(chain.add(std::make_unique<Placed>("vault", CompanionPlace::vault_grant, asked, text("[vault]"))));
    auto part = run(chain.companion_blocks(TurnStart{"ada", "ada:conversation", "hi"}));
    EXPECT_EQ(asked, k.asked);
    if (k.failure) {
      // A failure leaves no part at all, so the text of earlier observers is lost with it.
      ASSERT_FALSE(part);
      EXPECT_EQ(part.error().message, *k.failure);
      continue;
    }
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(part->text, *k.text);
    EXPECT_EQ(part->answer, k.answer);
  }
  // A range of places asks only the observers placed in it.
  std::vector<std::string> asked;
  // "advice" is installed second but lies outside the first range, so the head skips it and still
  // reaches the two installed after it.
  TurnObservers chain;
  for (auto [name, place] : {std::pair{"goal", CompanionPlace::goal}, std::pair{"advice", CompanionPlace::advice},
                             std::pair{"vault", CompanionPlace::vault_grant}, std::pair{"voice", CompanionPlace::voice_call}})
    ASSERT_TRUE(chain.add(std::make_unique<Placed>(name, place, asked, text("[" + std::string(name) + "]"))));
  // Both ends of the range count: the observer at voice_call, the upper bound, is asked.
  auto head = run(chain.companion_blocks(TurnStart{"ada", "ada:conversation", "hi"}, CompanionPlace::app_references,
                                         CompanionPlace::voice_call));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->text, "[goal][vault][voice]");
  // Equal bounds select a single place.
  auto last = run(chain.companion_blocks(TurnStart{"ada", "ada:conversation", "hi"}, CompanionPlace::advice,
                                         CompanionPlace::advice));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "[advice]");
  // `asked` spans both calls, so it shows that splitting the places into two ranges asks each
  // observer once, with none repeated or left out.
  EXPECT_EQ(asked, (std::vector<std::string>{"goal", "vault", "voice", "advice"}));
}

}  // namespace
}  // namespace qv::extension
