#pragma once
// A chat store in temporary folders, opened the way the program opens it.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "app/chat/chat.h"
#include "app/core/json.h"
#include "app/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {

inline OrderedJson J(std::string_view text) { return OrderedJson::parse(text); }

class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db.ok()) << db.error().message;
    chat_.emplace(std::move(*db));
  }
  Chat& chat() { return *chat_; }
  Db& db() { return *chat_->store.unguarded_connection(); }

  test::TempAppDirs dirs_;  // before the store, which opens inside it
  std::optional<Chat> chat_;
};

}  // namespace qv::chat
