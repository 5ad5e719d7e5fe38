/*
 * Runs a small chain of fallible calls through the two result macros and checks where it stops. A
 * counter passed into each call shows how far the chain got, and the returned error must carry the
 * failing call's message and code unchanged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/core/result.h"

namespace qv {
namespace {

struct Calls {
  int count = 0;
};

Result<void> step(Calls& calls, bool succeed) {
  ++calls.count;
  if (!succeed) return fail("The step failed.", "QV-E1");
  return ok();
}

// The value is move-only, so the macro has to move it out of the result; a copy would not compile.
Result<std::unique_ptr<int>> make_value(Calls& calls, bool succeed, int v) {
  ++calls.count;
  if (!succeed) return fail("There is no value.");
  return std::make_unique<int>(v);
}

// Two steps and a value: each stage returns the first failure it meets.
Result<int> pipeline(Calls& calls, bool first, bool value, bool last) {
  RETURN_IF_ERROR(step(calls, first));
  ASSIGN_OR_RETURN(auto owned, make_value(calls, value, 20));
  int sum = *owned;
  // Assigns to the existing variable, where the earlier use declared a new one; both forms must
  // work. The first value, 20, is already in sum, so success gives 20 + 22 = 42.
  ASSIGN_OR_RETURN(owned, make_value(calls, true, 22));
  sum += *owned;
  RETURN_IF_ERROR(step(calls, last));
  return sum;
}

TEST(ResultMacros, ReturnTheFirstFailureWithItsSentenceAndCode) {
  struct Case {
    const char* name;
    bool first, value, last;
    int calls;
    std::string message;
    std::string code;
  };
  const Case cases[] = {
      {"all succeed", true, true, true, 4, "", ""},
      {"first step fails", false, true, true, 1, "The step failed.", "QV-E1"},
      {"no value", true, false, true, 2, "There is no value.", ""},
      {"last step fails", true, true, false, 4, "The step failed.", "QV-E1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    auto got = pipeline(calls, c.first, c.value, c.last);
    EXPECT_EQ(calls.count, c.calls);  // each expression ran once, and nothing after a failure
    if (c.message.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 42);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_EQ(got.error().code, c.code);
    }
  }
}

}  // namespace
}  // namespace qv
