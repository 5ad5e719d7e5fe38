// Libraries loaded at run time: a present one gives its symbols, a missing one the loader's
// reason, and the program's late libraries open by the sonames their packages ship.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/platform/shared_library.h"

namespace qv::platform {
namespace {

TEST(SharedLibrary, APresentLibraryGivesItsSymbolsAndAMissingOneTheReason) {
  auto z = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(z) << z.error().message;
  const char* (*version)() = nullptr;
  ASSERT_TRUE(z->resolve("zlibVersion", version));
  EXPECT_STRNE(version(), "");
  EXPECT_EQ(z->symbol("no_such_function_anywhere"), nullptr);

  auto absent = SharedLibrary::open("libqv-absent.so.1");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message, ::testing::HasSubstr("libqv-absent.so.1"));
}

TEST(SharedLibrary, TheLateLibrariesOpenByTheirSonames) {
  for (const char* name : {"libcurl.so.4", "libzip.so.4", "libqrencode.so.4"}) {
    auto lib = SharedLibrary::open(name);
    EXPECT_TRUE(lib) << name << ": " << lib.error().message;
  }
}

}  // namespace
}  // namespace qv::platform
