// The adapters' shared readers, byte for byte: form and query decoding, lenient base64,
// Basic authorisation, and a connection's state written whole into channels.db.
#include <gtest/gtest.h>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(AdapterHelpers, FormsAndQueriesDecodeByTheFormRules) {
  struct Case {
    std::string body;
    Pairs pairs;
  };
  // Only the first "=" splits name from value, so "a=1=2" gives a the value "1=2". An escape
  // without two hex digits stays as written, and bytes that are not valid UTF-8 become U+FFFD.
  const std::vector<Case> cases{
      {"a+b%20c=1", {{"a b c", "1"}}},
      {"x=100%&y=%zz&z=%4", {{"x", "100%"}, {"y", "%zz"}, {"z", "%4"}}},
      {"e=%C3%A9&f=%ff", {{"e", "\u00e9"}, {"f", "\uFFFD"}}},
      {"x=1&&y=&z", {{"x", "1"}, {"y", ""}, {"z", ""}}},
      {"&a=1=2&", {{"a", "1=2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_form_pairs(c.body), c.pairs);
  }
  EXPECT_EQ(parse_form_pairs(std::string("k=\xff", 3)), (Pairs{{"k", "\uFFFD"}})) << "raw invalid bytes too";
  // Of a repeated name the first value wins, though parse_form_pairs keeps both. A name with no
  // value gives "", which callers can tell from nullopt for an absent name.
  EXPECT_EQ(query_value("a=1&a=2", "a"), "1");
  EXPECT_EQ(query_value("flag", "flag"), "");
  EXPECT_EQ(query_value("A=1", "a"), std::nullopt);
}

TEST(AdapterHelpers, Base64IsReadPaddedOrNotAndNothingLooser) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // White space is dropped at the ends only. Three characters carry 18 bits for two bytes, so the
  // last two bits must be zero: "k" is 36 (100100) and passes, "l" is 37 (100101) and does not.
  const std::vector<Case> cases{
      {"aGk=", "hi"},
      {"aGk", "hi"},
      {"  aGk=\n", "hi"},
      {"aGk==", "hi"},  // surplus "=" through the second pass
      {"aGVsbG8=", "hello"},
      {"", ""},
      {"aG\nk=", std::nullopt},
      {"a-_b", std::nullopt},
      {"aGl=", std::nullopt},  // unused bits set
      {"a=Gk", std::nullopt},
      {"a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode_any(c.text), c.bytes);
  }
  EXPECT_EQ(basic_auth_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(AdapterHelpers, TheStateIsWrittenWholeAndCompact) {
  test::TempAppDirs dirs;
  ChannelsStore store;
  OrderedJson state = OrderedJson::object();
  state["offset"] = 5;
  EXPECT_TRUE(save_connection_state(store, "no-such-connection", state).ok()) << "no row is no error";
  auto db = store.open();
  ASSERT_TRUE(db.ok());
  // The insert names no state column, so the text read back below can only come from the save.
  ASSERT_TRUE(db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
                      "('c1', 'telegram', 'Bot', 'quon', 1, '{}')")
                  .ok());
  state["seen"] = OrderedJson::array({"b", "a"});
  ASSERT_TRUE(save_connection_state(store, "c1", state).ok());
  auto st = db->prepare("SELECT state FROM channel_connections WHERE id='c1'");
  ASSERT_TRUE(st.ok() && *st->step());
  // Comparing the raw column makes key order and spacing count, which the parsed comparison after
  // it would not show.
  EXPECT_EQ(st->text(0), R"({"offset":5,"seen":["b","a"]})");
  EXPECT_EQ(*load_connection_state(store, "c1"), state);
}

}  // namespace
}  // namespace qv::channels
