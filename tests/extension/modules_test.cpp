/*
 * Runs small install functions through Modules and checks what reaches the registries it was built
 * over. A module hands over objects with manage, takes them with require, find or need, and
 * registers observers, families and start steps. A require is answered from earlier modules alone,
 * while a need may be met by a later one. Start steps are collected in a ModuleStarts object kept
 * in the state, and they run only when its run is called, phase by phase. The install functions
 * are plain functions, so they report through file-level or static pointers that each test sets
 * beforehand and clears afterwards.
 */
#include "app/extension/modules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ipc/commands.h"
#include "app/tools/family.h"

namespace qv::extension::modules_test {
namespace {

// Pieces one test module manages and another requires.
struct Piece {
  int value = 0;
};
// Not managed by any module here, so require has to fail for it and find has to return null.
struct Other {};

// Gives a name and leaves each hook at its base class default, which is enough to test
// registration and duplicate names.
class Named final : public TurnObserver {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

class ModulesTest : public ::testing::Test {
 protected:
  // The four registries stand before `modules` because members are constructed in declaration
  // order and it is built over them. They are also destroyed after it.
  ipc::StateRegistry state;
  ipc::CommandRegistry commands;
  ToolFamilies families;
  TurnObservers observers;
  Modules modules{state, commands, families, observers, nullptr};
};

// The install functions of the cases; a plain function each, as an area's `install` is.
std::vector<std::string>* journal = nullptr;
// Journals only after manage has returned, so a refused object leaves no entry. That is why the
// case with two such modules expects "manages_piece" once.
void manages_piece(Modules& m) {
  m.manage(std::make_shared<Piece>(Piece{7}));
  journal->push_back("manages_piece");
}
void requires_piece(Modules& m) {
  const Piece& piece = m.require<Piece>();
  journal->push_back("requires_piece " + std::to_string(piece.value));
}
// With no Other in the state, require does not return to this function, so the journal line below
// it is not reached.
void requires_other(Modules& m) {
  m.require<Other>();
  journal->push_back("requires_other");
}
// Unlike require, find reports a missing object as null and lets the install go on.
void finds_other(Modules& m) { journal->push_back(m.find<Other>() == nullptr ? "no other" : "other"); }
void adds_observer(Modules& m) { m.add_observer(std::make_unique<Named>("advice")); }
void adds_family(Modules& m) { m.add_family(tools::tool_family("cards", OfferPlace::core, {}, {})); }

struct InstallCase {
  const char* name;
  std::vector<Modules::Entry> list;
  std::vector<std::string> ran;  // in order
  // Matched as a substring, so a case may give just the part of the message it cares about.
  const char* failure;           // nullptr: the list installs
};

TEST_F(ModulesTest, InstallsInListOrderAndStopsAtTheFirstMissingOrRefusedPiece) {
  const std::vector<InstallCase> cases = {
      {"a piece an earlier module manages",
       {{"low", manages_piece}, {"high", requires_piece}},
       {"manages_piece", "requires_piece 7"},
       nullptr},
      {"a piece no module manages names the module and the type, and ends the list",
       {{"rooms", requires_other}, {"late", manages_piece}},
       {},
       "the rooms module needs qv::extension::modules_test::(anonymous namespace)::Other, which no earlier "
       "module manages"},
      {"a piece a later module manages is missing too",
       {{"high", requires_piece}, {"low", manages_piece}},
       {},
       "the high module needs qv::extension::modules_test::(anonymous namespace)::Piece"},
      {"a piece a module does without", {{"lenient", finds_other}}, {"no other"}, nullptr},
      {"a second object of one type",
       {{"first", manages_piece}, {"second", manages_piece}},
       {"manages_piece"},
       "the second module: The shell already manages a"},
      {"an observer name twice",
       {{"decision", adds_observer}, {"skills", adds_observer}},
       {},
       "the skills module: The turn observer advice is installed twice."},
      {"a family name twice",
       {{"cards", adds_family}, {"again", adds_family}},
       {},
       "the again module: The tool family cards is installed twice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh registries for each case: a Piece, an observer or a family left by one case would make
    // the next one fail as a duplicate.
    ipc::StateRegistry fresh_state;
    ipc::CommandRegistry fresh_commands;
    ToolFamilies fresh_families;
    TurnObservers fresh_observers;
    Modules fresh(fresh_state, fresh_commands, fresh_families, fresh_observers, nullptr);
    std::vector<std::string> ran;
    journal = &ran;
    Result<void> result;
    // Entries are installed one at a time and the break ends the list, so in the "rooms", "late"
    // case manages_piece never runs. `result` keeps the first failure for the checks below.
    for (const auto& entry : c.list)
      if (result = fresh.install(entry.name, entry.install); !result) break;
    // Cleared before `ran` goes out of scope, so the global does not dangle.
    journal = nullptr;
    EXPECT_EQ(ran, c.ran);
    if (c.failure == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_NE(result.error().message.find(c.failure), std::string::npos) << result.error().message;
    }
  }
}

TEST_F(ModulesTest, RegistrationsReachTheProgramsLists) {
  std::vector<std::string> ran;
  journal = &ran;
  // Installs a whole list in one call, and the checks then read the fixture's own registries
  // rather than anything held by `modules`.
  auto result = modules.install({{"decision", adds_observer}, {"cards", adds_family}, {"low", manages_piece}});
  journal = nullptr;
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(observers.names(), (std::vector<std::string_view>{"advice"}));
  EXPECT_NE(families.find("cards"), nullptr);
  ASSERT_NE(state.find<Piece>(), nullptr);
  EXPECT_EQ(state.find<Piece>()->value, 7);
}

TEST_F(ModulesTest, StartStepsRunInInstallOrderAndKeepWhatTheyStarted) {
  // The lambdas below must convert to plain function pointers and so cannot capture. A static
  // local can be used without a capture, which is how they reach `seen`.
  static std::vector<std::string>* steps = nullptr;
  std::vector<std::string> seen;
  steps = &seen;
  // The unary plus turns the captureless lambda into a function pointer, the form an install entry
  // takes.
  auto keeps = +[](Modules& m) {
    m.at_start([](const StartContext& start) -> Result<std::shared_ptr<void>> {
      steps->push_back(start.state != nullptr ? "keeps with state" : "keeps");
      // A non-null result is something to keep running. The shared_ptr<void> still destroys the
      // int correctly, because the deleter was fixed when the pointer was made.
      return std::shared_ptr<void>(std::make_shared<int>(1));
    });
  };
  auto nothing = +[](Modules& m) {
    m.at_start([](const StartContext&) -> Result<std::shared_ptr<void>> {
      steps->push_back("nothing");
      // A null pointer is a success with nothing to keep, so it adds no element to `running`.
      return std::shared_ptr<void>();
    });
  };
  auto refuses = +[](Modules& m) {
    m.at_start([](const StartContext&) -> Result<std::shared_ptr<void>> {
      steps->push_back("refuses");
      return fail("The port is taken.");
    });
  };
  // Install succeeds even though "third" will refuse, because at_start only records the step and
  // the refusal appears when the steps are run.
  ASSERT_TRUE(modules.install({{"first", keeps}, {"second", nothing}, {"third", refuses}, {"fourth", keeps}}).ok());

  auto* starts = state.find<ModuleStarts>();
  ASSERT_NE(starts, nullptr);
  EXPECT_EQ(starts->modules(), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  std::vector<std::shared_ptr<void>> running;
  // The run ends at the first failing step but leaves what earlier steps started in `running`, so
  // the caller still owns it and can shut it down.
  auto started = starts->run({.state = &state}, running);
  steps = nullptr;
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "the third module did not start: The port is taken.");
  EXPECT_EQ(seen, (std::vector<std::string>{"keeps with state", "nothing", "refuses"}));
  EXPECT_EQ(running.size(), 1u);  // the first's; the second kept nothing, the fourth never ran
}

// The steps the recovery needs run in their own phase, ahead of the others, each phase in
// install order.
TEST_F(ModulesTest, StartStepsRunByPhaseInInstallOrder) {
  static std::vector<std::string>* steps = nullptr;
  std::vector<std::string> seen;
  steps = &seen;
  auto late = +[](Modules& m) {
    m.at_start([](const StartContext&) -> Result<std::shared_ptr<void>> {
      steps->push_back("late");
      return std::shared_ptr<void>();
    });
  };
  auto early = +[](Modules& m) {
    m.at_start(
        [](const StartContext&) -> Result<std::shared_ptr<void>> {
          steps->push_back("early");
          return std::shared_ptr<void>();
        },
        StartPhase::before_recovery);
  };
  ASSERT_TRUE(modules.install({{"a", late}, {"b", early}, {"c", late}, {"d", early}}).ok());
  auto* starts = state.find<ModuleStarts>();
  ASSERT_NE(starts, nullptr);
  std::vector<std::shared_ptr<void>> running;
  // Runs only b and d, although a was installed first. The steps registered without a phase wait
  // for the after_windows run below, and b and d do not run again there.
  ASSERT_TRUE(starts->run({.state = &state}, running, StartPhase::before_recovery).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "early"}));
  ASSERT_TRUE(starts->run({.state = &state}, running, StartPhase::after_windows).ok());
  steps = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"early", "early", "late", "late"}));
}

// The fixture's `modules` has installed nothing here, yet building it over the state is enough to
// have the second one refused. The refusal comes out of install, and manages_piece never reaches
// its journal line.
TEST_F(ModulesTest, ASecondInstallOverTheSameStateIsRefused) {
  Modules again(state, commands, families, observers, nullptr);
  std::vector<std::string> ran;
  journal = &ran;
  auto result = again.install("late", manages_piece);
  journal = nullptr;
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(ran.empty());
  EXPECT_NE(result.error().message.find("already manages"), std::string::npos) << result.error().message;
}

// A port of a lower area, served by a higher module installed after it.
class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() const = 0;
};
class Hello final : public Greeter {
 public:
  std::string greet() const override { return "hello"; }
};
struct Lower {
  // Null until the list is fully installed, so an install function must not use it yet.
  Greeter* greeter = nullptr;
};
// Lets the test look at the managed object after the install. It does not own the object and is
// cleared at the end of the test.
Lower* lower = nullptr;
void needs_greeter(Modules& m) {
  // The port has to be a member of the kept object, reached through the reference manage returns:
  // need fills it in later, after this function has returned, so a local pointer would be gone by
  // then.
  auto& kept = m.manage(std::make_shared<Lower>());
  lower = &kept;
  m.need(kept.greeter);
}
// The explicit type argument files the object under Greeter, the type the need asks for. Without
// it, it would be filed under Hello and the need would stay unmet.
void serves_greeter(Modules& m) { m.manage<Greeter>(std::make_shared<Hello>()); }

TEST_F(ModulesTest, APortAHigherModuleServesIsReachedOnceTheListIsInstalled) {
  ASSERT_TRUE(modules.install({{"channels", needs_greeter}, {"channel_runs", serves_greeter}}).ok());
  ASSERT_NE(lower->greeter, nullptr);
  EXPECT_EQ(lower->greeter->greet(), "hello");

  ipc::StateRegistry bare_state;
  Modules bare(bare_state, commands, families, observers, nullptr);
  // An unmet need is reported once the whole list has been installed, so the message says "no
  // module" where a failed require says "no earlier module".
  auto result = bare.install({{"channels", needs_greeter}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message,
            "the channels module needs qv::extension::modules_test::(anonymous namespace)::Greeter, which no "
            "module manages");
  lower = nullptr;
}

// The failure messages above contain these names, so their spelling is part of what the other
// tests match.
TEST(TypeName, IsReadable) {
  EXPECT_EQ(type_name(typeid(Piece)), "qv::extension::modules_test::(anonymous namespace)::Piece");
  EXPECT_EQ(type_name(typeid(int)), "int");
}

}  // namespace
}  // namespace qv::extension::modules_test
