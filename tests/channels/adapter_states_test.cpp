// The adapters' registries held by the channel state.
#include <gtest/gtest.h>

#include <string>

#include "app/channels/registries.h"

namespace qv::channels {
namespace {

struct SeenCount {
  int seen = 0;
};
struct OtherCount {
  int seen = 0;
};

TEST(AdapterStates, OneObjectOfEachTypePerChannelState) {
  ChannelsState first;
  ChannelsState second;
  first.adapters.get<SeenCount>().seen = 3;
  EXPECT_EQ(first.adapters.get<SeenCount>().seen, 3) << "the same object on every call";
  EXPECT_EQ(&first.adapters.get<SeenCount>(), &first.adapters.get<SeenCount>());
  EXPECT_EQ(first.adapters.get<OtherCount>().seen, 0) << "another type is another object";
  EXPECT_EQ(second.adapters.get<SeenCount>().seen, 0) << "another channel state keeps its own";
  const ChannelsState& read_only = first;
  EXPECT_EQ(read_only.adapters.get<SeenCount>().seen, 3);
}

}  // namespace
}  // namespace qv::channels
