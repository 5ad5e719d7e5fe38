// The daily refresh of the decision model list from a loopback listing server in the
// listing's own JSON shape, and when the saved list asks for one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/decision/catalog_refresh.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"

namespace qv::decision {
namespace {

using test::FakeProvider;

// Feeds hand-built listings to the parser, then drives whole refreshes against a loopback server
// and looks at the file they leave behind. The string builders make listing JSON; the fixture
// joins a runtime, the fake server, a catalogue and a recorded log into one engine, and its run
// call blocks until a refresh has finished. The tests share state through the saved catalogue
// file, so each sets up its own temporary app folders before touching it. The last tests leave the
// server out and steer the file's size and write time to show when it is due for a refresh or read
// again.
std::string element(std::string id, std::string name, std::string inputs = R"(["text","image"])",
                    std::string pricing = R"({"prompt":"0.00000002","completion":"0","request":"0"})",
                    std::string outputs = R"(["decisions"])") {
  return R"({"id":")" + id + R"(","canonical_slug":")" + id + R"(","name":")" + name +
         R"(","created":1760000000,"context_length":8192,"architecture":{"modality":"text->decisions","input_modalities":)" +
         inputs + R"(,"output_modalities":)" + outputs + R"(,"tokenizer":"Other"},"pricing":)" + pricing +
         R"(,"top_provider":{"is_moderated":false},"supported_parameters":[]})";
}

// Joins the elements as given, without checking them, so a test can mix in broken ones. Two
// elements give {"data":[a,b]}, and an empty vector gives {"data":[]}.
std::string listing(const std::vector<std::string>& elements) {
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}";
}

TEST(DecisionListing, RowsAreTakenOnlyWhenUsable) {
  // Thirteen elements go in and two come out. The others fall to one fault each: no decisions
  // output, a numeric id, a modality that is not a string, a repeated id, a negative, infinite or
  // 41-byte price, a tab in the name, nine inputs, no text input, or not being an object. A bad
  // element is skipped and does not spoil its neighbours.
  const std::string body = listing({
      element("acme/pick-1", "Acme: Pick 1"),
      element("acme/chat", "Acme: Chat", R"(["text"])", R"({"prompt":"0"})", R"(["text"])"),  // no decisions
      R"({"id":7,"name":"Number id","architecture":{"input_modalities":["text"],"output_modalities":["decisions"]}})",
      element("acme/odd", "Acme: Odd", R"(["text",3])"),
      element("acme/pick-1", "Acme: Pick 1 again"),
      element("acme/num", "Acme: Numeric price", R"(["text"])", R"({"prompt":0.1,"completion":"0"})"),
      element("acme/neg", "Acme: Negative", R"(["text"])", R"({"prompt":"-0.1"})"),
      element("acme/inf", "Acme: Inf", R"(["text"])", R"({"prompt":"inf"})"),
      element("acme/long", "Acme: Long", R"(["text"])", R"({"prompt":")" + std::string(41, '1') + R"("})"),
      element("acme/tab", "Acme:\\tTab"),
      element("acme/nine", "Acme: Nine", R"(["text","text","text","text","text","text","text","text","text"])"),
      element("acme/notext", "Acme: No text", R"(["image"])"),
      R"("not an object")",
  });
  auto rows = read_decision_listing(body);
  ASSERT_TRUE(rows);
  // Must be an ASSERT, because the lines below index both rows.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].model, "acme/pick-1");
  // Of two elements with the same id the first wins; "Acme: Pick 1 again" is dropped.
  EXPECT_EQ((*rows)[0].name, "Acme: Pick 1");
  EXPECT_EQ((*rows)[0].input_price, "0.00000002");
  EXPECT_EQ((*rows)[0].input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ((*rows)[1].model, "acme/num");
  // A price sent as a JSON number is treated as unknown and the row stays, while the price string
  // "-0.1" costs its element the row. The completion price beside it is still read.
  EXPECT_EQ((*rows)[1].input_price, std::nullopt);
  EXPECT_EQ((*rows)[1].output_price, "0");

  // All 1025 elements carry the same id, so dropping repeats would leave one good row. The refusal
  // therefore counts the elements as sent, not the distinct rows.
  std::vector<std::string> many(1025, element("acme/x", "Acme: X"));
  EXPECT_FALSE(read_decision_listing(listing(many)));
  // A listing that yields no usable row is a failure, not an empty success, whether the list is
  // empty, holds just a chat model or lacks the "data" key. A refresh can then keep the old file.
  EXPECT_FALSE(read_decision_listing(listing({})));
  EXPECT_FALSE(read_decision_listing(listing({element("acme/chat", "Chat", R"(["text"])", "{}", R"(["text"])")})));
  EXPECT_FALSE(read_decision_listing(R"({"models":[]})"));
}

// Declared ahead because the key source below holds a reference to the fixture, while the fixture
// creates that key source.
struct Refresh;

// OpenRouter's key while the refresh is connected.
class RefreshKeys final : public DecisionKeys {
 public:
  explicit RefreshKeys(Refresh& r) : r_(r) {}
  std::optional<std::string> key(std::string_view) const override;

 private:
  Refresh& r_;
};

// Members are destroyed in reverse order, so the runtime and the server outlive the engine, and
// the catalogue outlives the engine that points at it. The key source refers back to this object,
// so the fixture has to stay where it was built.
struct Refresh {
  test::TempAppDirs dirs;
  AsyncRuntime rt{2, 1};
  FakeProvider listing_server;
  DecisionCatalog catalog;
  DecisionEngine engine;
  // Guards `connected`, which a server handler may clear while the refresh asks for the key on a
  // runtime thread.
  std::mutex mu;
  test::RecordedLog recorded;
  bool connected = true;

  Refresh() {
    engine.client = std::make_shared<http::HttpClient>(rt.executor());
    engine.hosts.openrouter = listing_server.base_url();
    engine.catalog = &catalog;
    engine.keys = std::make_shared<RefreshKeys>(*this);
    engine.log = &recorded;
  }
  // Drops the fixture's hold on the client first, while the runtime whose executor it was given
  // and the log are still there; both would otherwise have to survive in the right order by member
  // layout alone.
  ~Refresh() { engine.client.reset(); }

  // Starts the coroutine on the runtime and blocks the calling thread for its result, so a test
  // can inspect the file, the log and the requests right afterwards without polling. An exception
  // from the coroutine comes out of get().
  Result<void> run() { return asio::co_spawn(rt.executor(), refresh_decision_catalog(engine), asio::use_future).get(); }
};

// Defined after the fixture because it needs its members. The provider name is ignored, and the
// answer is worked out at each call, so clearing `connected` takes effect in the middle of a
// refresh.
std::optional<std::string> RefreshKeys::key(std::string_view) const {
  std::lock_guard lock(r_.mu);
  if (r_.connected) return std::string("sk-or");
  return std::nullopt;
}

TEST(DecisionCatalogRefresh, SavesTheListingWholeOrKeepsTheOldFile) {
  // Saved before each case. Failed cases compare the file with this text byte for byte, so even a
  // rewrite with equal meaning but other formatting would show.
  const std::string old_file =
      R"([{"provider":"openrouter","model":"old/one","name":"Old","inputPrice":null,"outputPrice":null,"inputModalities":["text"],"available":false}])";
  struct Case {
    const char* what;
    test::FakeReply reply;
    bool disconnect;  // the key goes away while the listing downloads
    std::string log;
    bool saved;
  };
  test::FakeReply good = FakeProvider::json(200, listing({element("acme/pick-1", "Acme: Pick 1")}));
  // The 503, the non-JSON body and the oversized body end in the same log text; a lost key has its
  // own. The padding of 2,100,000 bytes alone is more than 2 MiB, which is 2,097,152.
  std::vector<Case> cases = {
      {"a listing", good, false, "decision: catalog refreshed from OpenRouter", true},
      {"status 503", FakeProvider::json(503, "{}"), false,
       "decision: catalog refresh failed, keeping the saved one: the catalog could not be read", false},
      {"not JSON", FakeProvider::json(200, "<html>"), false,
       "decision: catalog refresh failed, keeping the saved one: the catalog could not be read", false},
      {"over 2 MiB", FakeProvider::json(200, R"({"data":[],"pad":")" + std::string(2'100'000, 'x') + R"("})"), false,
       "decision: catalog refresh failed, keeping the saved one: the catalog could not be read", false},
      {"disconnected", good, true, "decision: catalog refresh failed, keeping the saved one: OpenRouter was disconnected",
       false},
  };
  for (auto& c : cases) {
    // A new fixture per case gives fresh folders, log and server, which is what lets the checks
    // below expect exactly one log line and one request.
    Refresh r;
    ASSERT_TRUE(write_file_atomic(decision_catalog_path(), old_file));
    if (c.disconnect) {
      // The key is there when the request goes out and gone before the reply arrives. This case
      // fails if the refresh looks at the key just once, at its start. The reply is captured by
      // value, the fixture by reference.
      r.listing_server.set_handler([&r, reply = c.reply](const test::RecordedRequest&) {
        std::lock_guard lock(r.mu);
        r.connected = false;
        return reply;
      });
    } else {
      r.listing_server.enqueue(c.reply);
    }
    auto result = r.run();
    EXPECT_EQ(result.ok(), c.saved) << c.what;
    const std::vector<std::string> lines = r.recorded.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0], c.log) << c.what;
    const auto sent = r.listing_server.requests();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].target, "/api/v1/models?output_modalities=decisions") << c.what;
    // The listing is asked for without the key, although the key source has one to give at that
    // point.
    EXPECT_FALSE(sent[0].header("authorization")) << c.what;
    auto text = read_file_limited(decision_catalog_path(), kCatalogFileLimit);
    ASSERT_TRUE(text) << c.what;
    if (c.saved) {
      // The listing's "prompt" price becomes the input price and "completion" the output price,
      // both as the original strings, so 0.00000002 does not turn into an exponent form.
      EXPECT_EQ(*text, write_decision_catalog_json({{"openrouter", "acme/pick-1", "Acme: Pick 1", "0.00000002", "0",
                                                     {"text", "image"}, false}}))
          << c.what;
      // The answer that follows already lists the refreshed rows.
      auto rows = r.catalog.rows();
      // Two typesafe rows come first and the one refreshed row follows, hence three rows and index
      // 2.
      ASSERT_EQ(rows.size(), 3u) << c.what;
      EXPECT_EQ(rows[2].model, "acme/pick-1") << c.what;
    } else {
      EXPECT_EQ(*text, old_file) << c.what;
    }
  }
}

// A reader of the saved list while refreshes replace it sees one whole list or the other,
// never a file cut short.
TEST(DecisionCatalogRefresh, AReaderDuringRefreshesSeesOneWholeListOrTheOther) {
  Refresh r;
  // The index in each id keeps the rows distinct; with repeated ids the lists would shrink and the
  // row counts could no longer tell them apart.
  auto many = [](std::size_t n, std::string_view tag) {
    std::vector<std::string> elements;
    for (std::size_t i = 0; i < n; ++i)
      elements.push_back(element(fmt::format("acme/{}-{}", tag, i), fmt::format("Acme: {} {}", tag, i)));
    return FakeProvider::json(200, listing(elements));
  };
  constexpr int kRefreshes = 12;
  // Long and short lists alternate, so each refresh replaces the file with one of a clearly
  // different size: 600 rows for even numbers, 150 for odd ones.
  for (int i = 0; i < kRefreshes; ++i) r.listing_server.enqueue(i % 2 == 0 ? many(600, "long") : many(150, "short"));
  ASSERT_TRUE(r.run());  // the first list is saved before the reader starts

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Written by the reader thread alone and looked at after join(), so it needs no lock.
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file_limited(decision_catalog_path(), kCatalogFileLimit);
      // A moment in which the file is missing or cannot be read counts as a torn read too, so
      // replacing it by deleting and then writing would fail here.
      if (!text) {
        torn.push_back("unreadable");
        continue;
      }
      auto rows = read_decision_catalog_json(*text);
      // A cut file fails to parse, and a mixture of lists would show another row count than 600 or
      // 150.
      if (!rows || (rows->size() != 600 && rows->size() != 150)) torn.push_back(text->substr(0, 80));
      reads.fetch_add(1);
    }
  });
  // EXPECT rather than ASSERT: leaving the test early would destroy a thread that has not been
  // joined, which ends the whole process.
  for (int i = 1; i < kRefreshes; ++i) EXPECT_TRUE(r.run()) << i;
  done.store(true);
  reader.join();
  // Guards against passing without a single completed read.
  EXPECT_GT(reads.load(), 0);
  // The message is built only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn reads, the first: " << torn.front();
}

TEST(DecisionCatalogRefresh, DueByTheSavedFilesAge) {
  test::TempAppDirs dirs;
  const std::uint64_t now = now_unix_ms();
  EXPECT_TRUE(catalog_refresh_due(now)) << "no saved file";
  // The content does not matter here: an empty list that is 23 hours old is still not due.
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), "[]"));
  struct Case {
    const char* what;
    std::chrono::hours age;  // negative: in the future
    bool due;
  };
  const Case cases[] = {{"23 hours", std::chrono::hours(23), false},
                        {"25 hours", std::chrono::hours(25), true},
                        {"a day in the future", std::chrono::hours(-24), true}};
  for (const auto& c : cases) {
    // Subtracting a negative age moves the time forward, so -24 hours puts the file a day ahead.
    // Such a file counts as due; otherwise a wrong clock could hold off the refresh until that
    // time had passed.
    std::filesystem::last_write_time(decision_catalog_path(), std::filesystem::file_time_type::clock::now() - c.age);
    EXPECT_EQ(catalog_refresh_due(now_unix_ms()), c.due) << c.what;
  }
}

TEST(DecisionCatalogCache, AChangedFileIsReadAgain) {
  test::TempAppDirs dirs;
  // The same object serves the whole test, so each check shows what it does with an entry it may
  // already hold.
  const DecisionCatalog catalog;
  // The model names used below have equal length, so the files have equal size and a size
  // comparison cannot reveal the change.
  auto saved = [](std::string model) {
    return write_decision_catalog_json({{"openrouter", std::move(model), "Acme", std::nullopt, std::nullopt, {"text"}, false}});
  };
  EXPECT_EQ(catalog.rows().size(), 37u);
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), saved("acme/aaaa")));
  // Saved rows come after the typesafe ones, so back() is the saved row. In the built-in list
  // back() is a typesafe row.
  EXPECT_EQ(catalog.rows().back().model, "acme/aaaa");
  // Same size, written at once: still seen.
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), saved("acme/bbbb")));
  EXPECT_EQ(catalog.rows().back().model, "acme/bbbb");
  // An old file is cached, and a rewrite with a new time is read again.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // Two hours back makes the file look settled, so the next read may be kept.
  std::filesystem::last_write_time(decision_catalog_path(), old);
  EXPECT_EQ(catalog.rows().back().model, "acme/bbbb");
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), saved("acme/cccc")));
  EXPECT_EQ(catalog.rows().back().model, "acme/cccc");
  std::filesystem::remove(decision_catalog_path());
  // Removing the file brings the built-in rows back; the kept entry must not outlive it.
  EXPECT_EQ(catalog.rows().size(), 37u);
}

TEST(DecisionCatalogCache, TwoCataloguesShareNoEntries) {
  test::TempAppDirs dirs;
  auto saved = [](std::string model) {
    return write_decision_catalog_json({{"openrouter", std::move(model), "Acme", std::nullopt, std::nullopt, {"text"}, false}});
  };
  // Taken once and used for both writes, because the two files must carry the identical time.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), saved("acme/aaaa")));
  std::filesystem::last_write_time(decision_catalog_path(), old);
  const DecisionCatalog first;
  EXPECT_EQ(first.rows().back().model, "acme/aaaa");
  // A settled file is parsed once: the catalogue answers its one copy again.
  EXPECT_EQ(first.refs().get(), first.refs().get());

  // Rewritten with the same size and time, the file looks unchanged to the first catalogue,
  // which keeps its entry; a second one has none of it and reads the file.
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(), saved("acme/bbbb")));
  std::filesystem::last_write_time(decision_catalog_path(), old);
  const DecisionCatalog second;
  EXPECT_EQ(second.rows().back().model, "acme/bbbb");
  EXPECT_EQ(first.rows().back().model, "acme/aaaa");
  // The separate copies belong to separate catalogues, so the entry is held per object and not
  // shared by the process.
  EXPECT_NE(first.refs().get(), second.refs().get());
  EXPECT_EQ(second.refs()->back().model, "acme/bbbb");
}

}  // namespace
}  // namespace qv::decision
