// The embedding protocol with the settings page played by the test: requests go out as
// `shared-memory-embed`, answers come back through `answer_embedding`. The requester's wait
// runs on a clock the test moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <random>
#include <condition_variable>
#include <limits>
#include <thread>

#include "app/async/runtime.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/vectors.h"
#include "tests/shared_memory/fixture.h"
#include "tests/support/recording_sink.h"

namespace qv::shared_memory::testing {
namespace {

using namespace std::chrono_literals;

// A deterministic unit vector for a text: the page's model, played.
std::vector<double> unit_vector(std::string_view text, std::size_t n = kVectorDimensions) {
  std::vector<double> v(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The hash shifted by 0 to 47 bits and taken modulo 97 gives 0 to 96. The added 1.0 keeps the
    // sum of squares above zero, so the scaling below never divides by zero.
    v[i] = static_cast<double>((std::hash<std::string_view>{}(text) >> (i % 48)) % 97) + 1.0;
    sum += v[i] * v[i];
  }
  for (auto& x : v) x /= std::sqrt(sum);
  return v;
}

// The requester's clock: a wait ends when the answer is there or when the test has moved
// the clock past the wait.
class ManualClock {
 public:
  Runtime::EmbedWait waiter() {
    return [this](std::future<EmbeddingOutcome>& answer, std::chrono::milliseconds limit) {
      std::unique_lock lock(mu_);
      // The deadline is fixed under the lock before the requester is counted. Once `until_waiting`
      // has returned, a later `advance` is therefore measured in full: with a limit of 450 ms, 449
      // ms leaves the wait running and 450 ms ends it.
      const auto until = now_ + limit;
      ++waiting_;
      cv_.notify_all();
      for (;;) {
        // The answer is looked at before the clock, so one that has arrived wins even if the time
        // is up too. The count is lowered while the lock is still held.
        if (answer.wait_for(0s) == std::future_status::ready) return --waiting_, true;
        if (now_ >= until) return --waiting_, false;
        // Fulfilling the future does not signal `cv_`, so the loop wakes about every 5 ms of real
        // time to look at it again. These wakeups do not move `now_`.
        cv_.wait_for(lock, 5ms);
      }
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    cv_.notify_all();
  }
  // Blocks until `n` requesters wait.
  void until_waiting(int n) {
    // `waiting_` is the number waiting now, not a running total. A requester leaves it before its
    // result can be read, so after `get()` a test can use `until_waiting(1)` again for the next
    // request.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds now_{0};
  int waiting_ = 0;
};

class Embedding : public ::testing::Test {
 protected:
  Embedding() : runtime(h.open()) {
    runtime.set_embed_wait(clock.waiter());
    consent(true);
  }
  void consent(bool semantic) {
    edit_preferences(runtime, [semantic](Preferences& p) {
      p.enabled = true;
      p.semantic_model = semantic;
    });
  }
  // Requests on a thread of its own, as the blocking pool would.
  std::future<Result<EmbeddingVectors>> request(std::vector<std::string> texts, std::chrono::milliseconds wait = 450ms) {
    // The texts and the wait are copied because `request` returns while the thread still uses
    // them. A future from `std::async` blocks in its destructor, so a test has to answer the
    // request or move the clock past its wait.
    return std::async(std::launch::async, [this, texts, wait] { return embed_texts(runtime, &sink, texts, wait); });
  }
  // The newest `shared-memory-embed` the settings page got.
  Json last_embed() {
    std::lock_guard lock(sink.mu);
    for (auto it = sink.events.rbegin(); it != sink.events.rend(); ++it)
      if (it->first == "settings:shared-memory-embed") return it->second;
    return nullptr;
  }
  std::size_t events_sent() {
    std::lock_guard lock(sink.mu);
    return sink.events.size();
  }
  std::string error_of(std::future<Result<EmbeddingVectors>>& f) {
    auto r = f.get();
    return r.ok() ? "vectors:" + std::to_string(r->size()) : r.error().message;
  }

  StoreHome h;
  Runtime runtime;
  ManualClock clock;
  test::RecordingSink sink;
};

TEST_F(Embedding, TheSettingsPageAnswersWithAVectorPerText) {
  auto pending = request({"first text", "second text"});
  clock.until_waiting(1);
  const Json embed = last_embed();
  EXPECT_EQ(embed.dump(), Json({{"id", std::to_string(::getpid()) + "-0"}, {"texts", {"first text", "second text"}}}).dump());
  clock.advance(449ms);  // delayed, still within the wait
  answer_embedding(runtime, embed["id"], {unit_vector("first text"), unit_vector("second text")}, std::nullopt);
  auto vectors = pending.get();
  ASSERT_TRUE(vectors.ok()) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_FLOAT_EQ((*vectors)[1][3], static_cast<float>(unit_vector("second text")[3]));
  EXPECT_EQ(runtime.waiting_requests(), 0u);

  auto next = request({"third"});
  clock.until_waiting(1);
  EXPECT_EQ(last_embed()["id"], std::to_string(::getpid()) + "-1");  // numbers are never reused
  answer_embedding(runtime, last_embed()["id"], {unit_vector("third")}, std::nullopt);
  EXPECT_EQ(error_of(next), "vectors:1");
}

TEST_F(Embedding, AnswersThatCannotBeUsedFailTheWholeRequest) {
  auto nan = unit_vector("x");
  nan[7] = std::numeric_limits<double>::quiet_NaN();
  auto infinite = unit_vector("x");
  infinite[0] = 1e39;  // past the range of a 32-bit float
  auto long_by_ten_percent = unit_vector("x");
  for (auto& c : long_by_ten_percent) c *= 1.1;
  struct Case {
    const char* what;
    std::size_t texts;
    std::vector<std::vector<double>> vectors;
    std::optional<std::string> error;
    std::string outcome;
  } cases[] = {
      {"error with good vectors", 1, {unit_vector("x")}, "worker crashed",
       "The local semantic model could not finish its request."},
      {"one vector too many", 1, {unit_vector("x"), unit_vector("y")}, std::nullopt,
       "The local semantic model returned invalid vectors."},
      {"one too few", 2, {unit_vector("x")}, std::nullopt, "The local semantic model returned invalid vectors."},
      {"383 components", 1, {unit_vector("x", 383)}, std::nullopt, "The local semantic model returned invalid vectors."},
      {"a NaN", 1, {nan}, std::nullopt, "The local semantic model returned invalid vectors."},
      {"an infinity", 1, {infinite}, std::nullopt, "The local semantic model returned invalid vectors."},
      {"squared length 1.21", 1, {long_by_ten_percent}, std::nullopt,
       "The local semantic model returned invalid vectors."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts(c.texts, "t");
    auto pending = request(texts);
    clock.until_waiting(1);
    // The first case sends good vectors along with an error. The error decides, and the requester
    // gets a fixed message instead of the page's own words.
    answer_embedding(runtime, last_embed()["id"], c.vectors, c.error);
    EXPECT_EQ(error_of(pending), c.outcome) << c.what;
  }
}

TEST_F(Embedding, ALateOrSecondAnswerFindsNobodyWaiting) {
  auto pending = request({"t"});
  clock.until_waiting(1);
  const std::string id = last_embed()["id"];
  clock.advance(450ms);
  EXPECT_EQ(error_of(pending), kModelNotReady);
  EXPECT_EQ(runtime.waiting_requests(), 0u);
  answer_embedding(runtime, id, {unit_vector("t")}, std::nullopt);  // dropped

  auto again = request({"t"});
  clock.until_waiting(1);
  const std::string second = last_embed()["id"];
  answer_embedding(runtime, second, {unit_vector("t")}, std::nullopt);
  // Both answers go out before the result is read. The first one takes the request's entry, so the
  // error in the second cannot replace the good vectors, whether or not the requester has woken
  // yet.
  answer_embedding(runtime, second, {}, "late duplicate");  // nobody waits under it any more
  EXPECT_EQ(error_of(again), "vectors:1");
}

TEST_F(Embedding, ConsentThatMovesWhileThePageComputesRefusesTheAnswer) {
  auto pending = request({"t"});
  clock.until_waiting(1);
  consent(false);
  // The vectors are good and yet the request fails: consent is looked at again once the answer is
  // there, not just before sending.
  answer_embedding(runtime, last_embed()["id"], {unit_vector("t")}, std::nullopt);
  EXPECT_EQ(error_of(pending), "Shared-memory semantic consent was revoked.");

  consent(true);
  auto moved = request({"t"});
  clock.until_waiting(1);
  runtime.advance_generation();
  answer_embedding(runtime, last_embed()["id"], {unit_vector("t")}, std::nullopt);
  EXPECT_EQ(error_of(moved), "Shared-memory semantic consent was revoked.");

  auto saved = request({"t"});
  clock.until_waiting(1);
  // No answer is sent and the clock stands still, so it is this call that ends the wait. Its
  // message differs from that of a change noticed when an answer arrives.
  runtime.consent_changed();
  EXPECT_EQ(error_of(saved), "Shared-memory permissions changed.");
}

TEST_F(Embedding, RequestsThatCannotBeSentFailBeforeAnyEvent) {
  std::string big(8'001, 'x');
  // The limits are broken one at a time: 33 texts of one byte are too many texts, 8,001 bytes are
  // too much for one text, and 32 texts of 8,000 bytes come to 256,000 bytes, over the total
  // although no single text is too long.
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string outcome;
  } cases[] = {
      {"empty", {}, "vectors:0"},
      {"33 texts", std::vector<std::string>(33, "t"), "The semantic batch exceeded its local limit."},
      {"a text of 8,001 bytes", {big}, "The semantic batch exceeded its local limit."},
      {"32 texts of 8,000 bytes", std::vector<std::string>(32, std::string(8'000, 'x')),
       "The semantic batch exceeded its local limit."},
  };
  for (const auto& c : cases) {
    // Called on the test's own thread: these requests have to return without waiting, since nobody
    // would be there to move the clock.
    auto r = embed_texts(runtime, &sink, c.texts, 450ms);
    EXPECT_EQ(r.ok() ? "vectors:" + std::to_string(r->size()) : r.error().message, c.outcome) << c.what;
  }
  EXPECT_EQ(events_sent(), 0u);

  // Exactly 64,000 bytes in all still goes out.
  auto fits = request(std::vector<std::string>(8, std::string(8'000, 'x')));
  clock.until_waiting(1);
  EXPECT_EQ(last_embed()["texts"].size(), 8u);
  clock.advance(1s);
  EXPECT_EQ(error_of(fits), kModelNotReady);

  auto unreachable = embed_texts(runtime, nullptr, {"t"}, 450ms);
  EXPECT_EQ(unreachable.error().message, "Settings could not reach the local semantic model.");
  EXPECT_EQ(runtime.waiting_requests(), 0u);

  consent(false);
  // The same empty list gave `vectors:0` while consent was on, so consent is checked before the
  // shortcut for an empty list.
  EXPECT_EQ(embed_texts(runtime, &sink, {}, 450ms).error().message, "The local semantic model is disabled.");
  Runtime closed(fail(std::string(kNewerVersionError)));
  EXPECT_EQ(embed_texts(closed, &sink, {"t"}, 450ms).error().message, kNewerVersionError);
}

TEST_F(Embedding, TheNinthWaitingRequestIsBusy) {
  std::vector<std::future<Result<EmbeddingVectors>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(request({"t" + std::to_string(i)}));
  // The eight have to be waiting before the ninth is sent. Otherwise the ninth could take a free
  // place and wait on this thread, with nobody left to move the clock.
  clock.until_waiting(8);
  EXPECT_EQ(embed_texts(runtime, &sink, {"ninth"}, 450ms).error().message, "The local semantic model is busy.");
  EXPECT_TRUE(embed_texts(runtime, &sink, {}, 450ms).ok());  // an empty list asks nobody
  clock.advance(1s);
  for (auto& f : waiting) EXPECT_EQ(error_of(f), kModelNotReady);
}

TEST_F(Embedding, APausedMemoryAsksNobody) {
  AsyncRuntime async(1, 1);
  edit_preferences(runtime, [](Preferences& p) { p.paused = true; });
  auto r = asio::co_spawn(async.executor(), runtime_embed(runtime, &sink, async, {"t"}, 450ms), asio::use_future).get();
  EXPECT_EQ(r.error().message, "Shared memory is paused.");
  EXPECT_EQ(events_sent(), 0u);
}

TEST(SharedMemoryVectors, ChecksDependOnWhereTheVectorIsUsed) {
  auto scaled = [](double squared_length) {
    // The 384 components are all equal to sqrt(L / 384), so their squares add up to L. For 1.0 a
    // component is about 0.051.
    return std::vector<float>(kVectorDimensions, static_cast<float>(std::sqrt(squared_length / kVectorDimensions)));
  };
  // The bounds get narrower from use to use: 0.95 and 1.09 pass for the page's answer but not for
  // the store, and 1.025 passes for the store but not for an excerpt.
  struct Case {
    double squared;
    bool page, store, excerpt;
  } cases[] = {
      {1.0, true, true, true},     {0.95, true, false, false}, {1.09, true, false, false},
      {1.025, true, true, false}, {0.89, false, false, false}, {1.2, false, false, false},
  };
  for (const auto& c : cases) {
    auto v = scaled(c.squared);
    EXPECT_EQ(usable_vector(v, VectorCheck::page_answer), c.page) << c.squared;
    EXPECT_EQ(is_valid_embedding(v), c.store) << c.squared;
    EXPECT_EQ(usable_vector(v, VectorCheck::excerpt), c.excerpt) << c.squared;
  }
  auto nan = scaled(1.0);
  nan[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(usable_vector(nan, VectorCheck::page_answer));
  // 383 times 0.0511 squared is about 1.0001, so the length is fine and the missing component is
  // what gets the vector refused.
  EXPECT_FALSE(usable_vector(std::vector<float>(383, 0.0511f), VectorCheck::page_answer));
}

TEST(SharedMemoryVectors, BlobsAreLittleEndianFloatsAndGiveTheCosine) {
  std::vector<float> v(kVectorDimensions, 0.0f);
  v[0] = 1.0f;
  const auto blob = vector_blob(v);
  ASSERT_EQ(blob.size(), 1536u);
  // 1.0f is 0x3f800000, which stored lowest byte first reads 00 00 80 3f. The 1536 above is 384
  // floats of four bytes.
  EXPECT_EQ((std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0x80, 0x3f}));
  EXPECT_EQ(*vector_from_blob(blob), v);
  std::vector<float> query(kVectorDimensions, 0.0f);
  query[0] = 0.5f;
  // The query is half a unit long and the result is 0.5, not 1.0. The value is a plain dot
  // product, so it is a cosine only for a query of unit length.
  EXPECT_FLOAT_EQ(*vector_cosine(query, blob), 0.5f);
  EXPECT_EQ(vector_cosine(std::vector<float>(383, 0.0f), blob), std::nullopt);
  EXPECT_EQ(vector_cosine(query, std::vector<std::uint8_t>(blob.begin(), blob.end() - 4)), std::nullopt);
  auto off = v;
  off[0] = std::sqrt(1.05f);
  EXPECT_EQ(vector_cosine(query, vector_blob(off)), std::nullopt);
  off[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(vector_cosine(query, vector_blob(off)), std::nullopt);
}

// Sixteen lanes side by side give every value bit for bit as one at a time: random vectors
// round differently in almost any other order of their sums, and the refused blobs stay
// refused wherever they fall in a batch, the last one short.
TEST(SharedMemoryVectors, TheBatchedCosinesAreTheOneAtATimeCosines) {
  std::mt19937_64 rng(99);
  auto unit = [&](float length) {
    std::vector<float> v(kVectorDimensions);
    double norm = 0;
    for (float& x : v) {
      x = static_cast<float>(static_cast<double>(rng() % 20'001) / 10'000.0 - 1.0);
      norm += static_cast<double>(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm) * length);
    return v;
  };
  const auto query = unit(1.0f);
  std::vector<std::vector<std::uint8_t>> blobs;
  for (int i = 0; i < 53; ++i) {
    // Squared, these two lengths are about 1.0300 and 0.9702, where a small difference in rounding
    // can change whether a blob is refused.
    auto v = unit(i % 9 == 4 ? 1.0149f : i % 9 == 5 ? 0.985f : 1.0f);  // near both ends of the tolerance
    if (i == 7) v[3] = std::numeric_limits<float>::quiet_NaN();
    if (i == 20) v[380] = std::numeric_limits<float>::infinity();
    if (i == 33) v[0] = 3e38f;  // finite, but its square is not
    auto blob = vector_blob(v);
    if (i == 40) blob.pop_back();
    if (i == 41) blob.clear();
    blobs.push_back(std::move(blob));
  }
  CosineBatch batch(query);
  for (const auto& b : blobs) batch.add(b);
  // Values come back in the order of `add`, with an empty place for a refused blob. 53 blobs make
  // three groups of sixteen and a last one of five.
  const auto values = batch.finish();
  ASSERT_EQ(values.size(), blobs.size());
  int refused = 0;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const auto single = vector_cosine(query, blobs[i]);
    ASSERT_EQ(values[i].has_value(), single.has_value()) << i;
    if (!single) {
      ++refused;
      continue;
    }
    // The bits are compared because `==` takes 0.0 and -0.0 as equal, and a tolerance would hide
    // sums made in another order.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*values[i]), std::bit_cast<std::uint32_t>(*single)) << i;
  }
  // Blobs 7, 20, 33, 40 and 41 are broken on purpose, which gives the 5. Ten others have a length
  // near the tolerance, so 15 is the most to expect; 20 or more would mean that good vectors are
  // refused too.
  EXPECT_GE(refused, 5);
  EXPECT_LT(refused, 20);
  EXPECT_TRUE(CosineBatch(query).finish().empty());
}

}  // namespace
}  // namespace qv::shared_memory::testing
