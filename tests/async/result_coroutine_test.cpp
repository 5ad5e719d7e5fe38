/*
 * Two small coroutines that succeed or fail on demand are chained by a third through the CO_
 * macros, and the test checks which value or error comes out.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app/async/runtime.h"
#include "app/core/result.h"

namespace qv {
namespace {

Task<Result<int>> number(bool succeed, int v) {
  if (!succeed) co_return fail("No number today.");
  co_return v;
}

Task<Result<void>> check(bool succeed) {
  if (!succeed) co_return fail("The check failed.", "QV-E2");
  co_return ok();
}

// With both flags true the answer is 40 + 2 = 42. With check_ok false the first macro ends the
// coroutine before number() is called, and the message and code of the Result<void> arrive in the
// Result<int>.
Task<Result<int>> add(bool check_ok, bool number_ok) {
  CO_RETURN_IF_ERROR(co_await check(check_ok));
  CO_ASSIGN_OR_RETURN(int a, co_await number(number_ok, 40));
  co_return a + 2;
}

TEST(ResultMacros, CoroutineFormsReturnTheFailureWithCoReturn) {
  AsyncRuntime rt(1, 1);
  auto run = [&](bool c, bool n) { return asio::co_spawn(rt.io(), add(c, n), asio::use_future).get(); };
  auto sum = run(true, true);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, 42);
  auto failed_check = run(false, true);
  ASSERT_FALSE(failed_check);
  EXPECT_EQ(failed_check.error().message, "The check failed.");
  EXPECT_EQ(failed_check.error().code, "QV-E2");
  auto no_number = run(true, false);
  ASSERT_FALSE(no_number);
  EXPECT_EQ(no_number.error().message, "No number today.");
}

}  // namespace
}  // namespace qv
