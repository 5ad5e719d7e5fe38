// The other companions' lines of the message tool's description.
#include <gtest/gtest.h>

#include "app/companions/companion_lines.h"

namespace qv::companions {
namespace {

// Sets just the three fields these cases use and leaves the others at their defaults.
Companion named(std::string id, std::string name, std::string instructions) {
  Companion c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.instructions = std::move(instructions);
  return c;
}

TEST(CompanionLines, OneLinePerOtherCompanion) {
  // The text is 79 letters and two accented ones: 81 characters but 83 bytes. The expected line
  // keeps 80 characters, which are 81 bytes, so a cut at 80 bytes would split the first accented
  // letter and fail.
  std::string long_text(79, 'x');
  long_text += "\u00e9\u00e9";
  std::string long_line = "- Bo: ";
  long_line.append(79, 'x');
  long_line += "\u00e9";
  struct Case {
    const char* what;
    std::vector<Companion> list;
    std::vector<std::string> lines;
  };
  // The caller is recognised by id and skipped wherever it stands. Blank instructions leave the
  // bare name without a colon.
  const Case cases[] = {
      {"only the caller", {named("me", "Me", "Helps")}, {}},
      {"blank instructions", {named("me", "Me", ""), named("a", "Ana", " \t\n \r\n")}, {"- Ana"}},
      {"first line with text, trimmed",
       {named("a", "Ana", "\n   \n  Plans trips.  \nSecond line"), named("me", "Me", "x")},
       {"- Ana: Plans trips."}},
      {"cut to 80 characters", {named("b", "Bo", long_text)}, {long_line}},
      {"list order", {named("b", "Bo", "B"), named("me", "Me", "M"), named("a", "Ana", "A")}, {"- Bo: B", "- Ana: A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bullet_lines(c.list, "me"), c.lines) << c.what;
}

}  // namespace
}  // namespace qv::companions
