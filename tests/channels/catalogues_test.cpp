// The sender and traits catalogues: one shared entry per provider.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/channels/senders.h"
#include "app/channels/traits.h"

namespace qv::channels {
namespace {

class RefusingSender final : public ChannelSender {
 public:
  Task<SendResult> send(std::string, ChannelSettings, std::string, std::string) const override {
    co_return fail("Not sent.");
  }
};

// Each catalogue keeps the first entry of a provider, hands out that very object, and refuses
// a second one with its sentence.
template <class Catalogue, class Entry>
void keeps_the_first_entry(const std::string& refused) {
  Catalogue catalogue;
  const auto first = std::make_shared<Entry>();
  ASSERT_TRUE(catalogue.add("telegram", first).ok());
  const auto second = catalogue.add("telegram", std::make_shared<Entry>());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, refused);
  EXPECT_EQ(catalogue.find("telegram"), first) << "shared, not copied";
  EXPECT_EQ(catalogue.find("slack"), nullptr);
  EXPECT_TRUE(catalogue.add("slack", std::make_shared<Entry>()).ok()) << "another provider has its own entry";
}

TEST(ChannelCatalogues, ASecondEntryForAProviderIsRefusedAndTheFirstIsShared) {
  {
    SCOPED_TRACE("senders");
    keeps_the_first_entry<ChannelSenderCatalogue, RefusingSender>("A sender for telegram is already entered.");
  }
  {
    SCOPED_TRACE("traits");
    keeps_the_first_entry<ChannelTraitsCatalogue, ChannelTraits>("The traits of telegram are already entered.");
  }
}

}  // namespace
}  // namespace qv::channels
