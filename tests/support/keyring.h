#pragma once
// The tests of the real Secret Service run inside the private keyring that
// scripts/with-keyring starts (scripts/test runs every test there). Outside it they fail
// with how to get one, and never reach the real user's keyring.

#include <gtest/gtest.h>

#include <cstdlib>

#define QV_REQUIRE_TEST_KEYRING()                                                                \
  ASSERT_NE(std::getenv("QV_TEST_KEYRING"), nullptr)                                             \
      << "this test needs the private keyring of scripts/with-keyring: run scripts/test, or "   \
         "scripts/with-keyring ctest --test-dir build ..."
