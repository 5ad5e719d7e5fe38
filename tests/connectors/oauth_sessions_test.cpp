// The shared state of OAuth sign-ins: the end of a sign-in (stored, refused, dropped), the
// check that a connection did not change, the token lock's one holder, the change counters.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>

#include "app/async/runtime.h"
#include "app/connectors/connectors.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors::oauth {
namespace {

// The sign-in state these tests read (running attempts, last errors, revisions, token locks) is
// looked up by connection id, so each call draws a new random id and no case sees what another
// left behind. The row is enabled and carries a complete OAuth block, which lets a test spoil one
// property at a time.
ApiConnection oauth_connection() {
  ApiConnection c;
  c.id = random_hex(16);
  c.name = "Tasks";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
  c.auth = "oauth";
  Config config;
  config.authorization_url = "https://auth.example.com/authorize";
  config.token_url = "https://auth.example.com/token";
  config.client_id = "quonvelli";
  config.scopes = {"tasks.read"};
  config.grant = "authorization_code";
  config.token_auth = "none";
  c.oauth = config;
  return c;
}

// Built from the connection's own config, because load_stored_credential is later given that same
// config together with the id.
Stored signed_in(const ApiConnection& c) {
  Stored s = fresh_stored_credential(*c.oauth);
  s.access = "access-1";
  s.refresh = "refresh-1";
  s.expires_at = 2'000'000'000;
  return s;
}

// Member order matters: `end` takes the addresses of `l.credentials` and `events`, so both are
// declared before it and are destroyed after it. A copy of this struct would still point into the
// original.
struct SignInCase {
  qv::test::TempAppDirs dirs;
  test::ListedCredentials l;
  qv::test::RecordingSink events;
  ApiConnection c = oauth_connection();
  std::shared_ptr<StopSignal> cancel = std::make_shared<StopSignal>();
  SignInEnd end{&l.credentials, &events};

  // Puts the state in place that a started sign-in would leave: the saved row, which the finish
  // compares with `c`, and a registration under "attempt-1", which the finish must name to be
  // accepted.
  SignInCase() {
    EXPECT_TRUE(write_connection_row(c).ok());
    SignIns().insert(c.id, SignIn{"attempt-1", cancel});
  }
  // Returns the names in the order they were sent, and checks on the way that each event carries a
  // null payload.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events) {
      EXPECT_TRUE(payload.is_null()) << name;
      out.push_back(name);
    }
    return out;
  }
  // Looks at the raw entries instead of loading the credential, so a false answer means that
  // nothing was written, not merely that loading failed.
  bool stored() { return l.store->entries().contains(stored_credential_name(c.id) + "-parts"); }
};

// Compared as a whole vector, so a missing, repeated or swapped announcement fails the test.
const std::vector<std::string> kAnnounced = {"settings:connectors-changed", "workspace:connectors-changed"};

TEST(OAuthSignInEnd, AStoredOutcomeIsSavedRecordedAndAnnounced) {
  SignInCase s;
  // An error is planted first. Without it, the nullopt expected below would hold even if a success
  // never cleared anything.
  set_sign_in_error(s.c.id, "an earlier failure");
  finish_connector_sign_in(s.c, "attempt-1", signed_in(s.c), s.end);
  EXPECT_FALSE(sign_in_running(s.c.id));
  EXPECT_EQ(last_sign_in_error(s.c.id), std::nullopt) << "a success clears the last error";
  EXPECT_EQ(s.event_names(), kAnnounced);
  auto loaded = load_stored_credential(s.l.credentials, s.c.id, *s.c.oauth);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->access, "access-1");
  EXPECT_EQ(loaded->refresh, "refresh-1");
}

TEST(OAuthSignInEnd, AFailedOrRefusedOutcomeIsRecordedAsTheLastError) {
  struct Case {
    const char* name;
    // Runs after the sign-in is registered and before it finishes, the time in which the user
    // would be in the browser.
    std::function<void(SignInCase&)> meanwhile;
    // True hands the finish a usable credential, so `error` is the refusal expected from the
    // finish itself. False hands over `error` as the outcome, and the same text must come back as
    // the last error.
    bool stored_outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the sign-in failed", [](SignInCase&) {}, false, "The browser sign-in was cancelled."},
      {"the OAuth settings were edited",
       [](SignInCase& s) {
         // The edit goes into a copy. `s.c` stays as it was when the sign-in began, and the finish
         // is given that older value to compare with the row.
         ApiConnection edited = s.c;
         edited.oauth->scopes.push_back("tasks.write");
         ASSERT_TRUE(write_connection_row(edited).ok());
       },
       true, std::string(kConnectionChanged)},
      {"the connection was disabled",
       [](SignInCase& s) {
         ApiConnection off = s.c;
         off.enabled = false;
         ASSERT_TRUE(write_connection_row(off).ok());
       },
       true, std::string(kConnectionChanged)},
      {"the endpoint moved",
       [](SignInCase& s) {
         ApiConnection moved = s.c;
         moved.endpoint = "https://api.example.com/v2";
         ASSERT_TRUE(write_connection_row(moved).ok());
       },
       true, std::string(kConnectionChanged)},
      {"another save is changing its credentials", [](SignInCase&) {}, true,
       "This connection's credentials are already being updated. Try again after saving finishes."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SignInCase s;
    k.meanwhile(s);
    // Lives to the end of the loop body, so the credential change is still held while the finish
    // runs. It stays empty in the other cases.
    std::optional<CredentialChange> busy;
    // The busy case is recognised by the start of its expected message, so a change to that
    // wording has to be made here too.
    if (k.error.starts_with("This connection's credentials")) {
      auto change = begin_credential_change(s.c.id);
      ASSERT_TRUE(change.ok());
      busy.emplace(std::move(change).value());
    }
    // Both branches name the variant type because the conditional operator finds no common type
    // for Stored and std::string.
    std::variant<Stored, std::string> outcome =
        k.stored_outcome ? std::variant<Stored, std::string>(signed_in(s.c)) : std::variant<Stored, std::string>(k.error);
    finish_connector_sign_in(s.c, "attempt-1", std::move(outcome), s.end);
    EXPECT_EQ(last_sign_in_error(s.c.id), k.error);
    EXPECT_FALSE(sign_in_running(s.c.id));
    EXPECT_FALSE(s.stored()) << "nothing was saved";
    EXPECT_EQ(s.event_names(), kAnnounced);
  }
}

TEST(OAuthSignInEnd, AFinishOfASignInNoLongerRegisteredChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(SignInCase&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"disconnected and signed in again",
       [](SignInCase& s) {
         // Cancelling both removes the registration and requests the stop signal that was
         // registered with it. True means there was a sign-in to cancel.
         ASSERT_TRUE(cancel_sign_in(s.c.id));
         EXPECT_TRUE(s.cancel->requested()) << "the callback task is told to stop";
         SignIns().insert(s.c.id, SignIn{"attempt-2", std::make_shared<StopSignal>()});
       }},
      {"disconnected", [](SignInCase& s) { ASSERT_TRUE(cancel_sign_in(s.c.id)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SignInCase s;
    k.meanwhile(s);
    // Read after `meanwhile`, so it holds the state the late finish must leave alone: "attempt-2"
    // in the first case, no registration in the second.
    const auto running = SignIns().attempt(s.c.id);
    // Both outcomes can use one SignInCase because neither may change it. The list's elements are
    // const, so `outcome` is a copy and moving from it is fine.
    for (std::variant<Stored, std::string> outcome : {std::variant<Stored, std::string>(signed_in(s.c)),
                                                      std::variant<Stored, std::string>(std::string("failed"))})
      finish_connector_sign_in(s.c, "attempt-1", std::move(outcome), s.end);
    EXPECT_FALSE(s.stored());
    EXPECT_EQ(last_sign_in_error(s.c.id), std::nullopt);
    EXPECT_TRUE(s.events.events.empty());
    EXPECT_EQ(SignIns().attempt(s.c.id), running) << "the newer sign-in stays registered";
  }
}

TEST(OAuthSignInEnd, TheConnectionCheckPassesTheLookupsOwnRefusals) {
  qv::test::TempAppDirs dirs;
  ApiConnection c = oauth_connection();
  EXPECT_EQ(check_connection_unchanged(c).error().message, "This connection no longer exists.");
  ASSERT_TRUE(write_connection_row(c).ok());
  EXPECT_TRUE(check_connection_unchanged(c).ok());
  ApiConnection bearer = c;
  bearer.auth = "bearer";
  ASSERT_TRUE(write_connection_row(bearer).ok());
  EXPECT_EQ(check_connection_unchanged(c).error().message, kConnectionChanged);
  // Copied from `c`, not from `bearer`, so the row is back to OAuth and differs from `c` in name
  // and policies alone.
  ApiConnection renamed = c;
  renamed.name = "Renamed";
  renamed.policies = {{"list", "deny"}};
  ASSERT_TRUE(write_connection_row(renamed).ok());
  EXPECT_TRUE(check_connection_unchanged(c).ok()) << "a rename or a policy is not a sign-in change";
}

TEST(OAuthRevisions, ACounterStartsAtZeroAndEachBumpAddsOne) {
  const std::string id = random_hex(16), other = random_hex(16);
  EXPECT_EQ(oauth_revision(id), 0u);
  bump_oauth_revision(id);
  {
    // The free functions and a Revisions object work on the same counter: the bump before this
    // block gives 1, the one inside gives 2. The object is gone before the free functions read
    // again.
    Revisions revisions;
    revisions.bump(id);
    EXPECT_EQ(revisions.read(id), 2u);
  }
  EXPECT_EQ(oauth_revision(id), 2u);
  EXPECT_EQ(oauth_revision(other), 0u);
}

TEST(OAuthTokenLock, OneHolderAtATimeAndWaitersTakeTurnsInOrder) {
  AsyncRuntime rt(2);
  const std::string id = random_hex(16);
  auto lock = connection_token_lock(id);
  EXPECT_EQ(connection_token_lock(id), lock) << "one lock per connection, kept";
  EXPECT_NE(connection_token_lock(random_hex(16)), lock);

  std::optional<TokenLockHold> first = lock->try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(lock->try_acquire().has_value());

  // Shared by the coroutines on the runtime's threads and the test thread. `mu` guards `order`,
  // and each push is followed by a notify.
  struct Seen {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<int> order;
    // False after 30 seconds, so a lock that is never passed on fails the test instead of hanging
    // it.
    bool wait_for(std::size_t count) {
      std::unique_lock g(mu);
      return changed.wait_for(g, std::chrono::seconds(30), [&] { return order.size() >= count; });
    }
  } seen;
  // Sized once and never grown, since each coroutine keeps a reference to its own element.
  std::vector<StopSignal> release(3);
  std::vector<std::future<void>> waiters;
  // On one strand each waiter queues up before the next one starts.
  auto strand = asio::make_strand(rt.executor());
  for (int n = 0; n < 3; ++n) {
    // Everything comes in as a parameter and nothing is captured: parameters are kept in the
    // coroutine's frame, while captures would die with the lambda at the end of this loop pass.
    // `seen` and `go` are references, so the test waits for all the futures before it returns.
    auto task = [](std::shared_ptr<TokenLock> lock, int n, Seen& seen, const StopSignal& go) -> Task<void> {
      TokenLockHold hold = co_await lock->acquire();
      {
        std::lock_guard g(seen.mu);
        seen.order.push_back(n);
      }
      seen.changed.notify_all();
      // The hold stays in the coroutine's frame until this signal, then is released as the body
      // ends and the next waiter gets its turn.
      co_await go.wait();
    };
    waiters.push_back(asio::co_spawn(strand, task(lock, n, seen, release[n]), asio::use_future));
  }
  for (int n = 0; n < 3; ++n) {
    if (n == 0) {
      // Once the strand ran this, every waiter has started and queued.
      asio::post(strand, asio::use_future).get();
      {
        std::lock_guard g(seen.mu);
        EXPECT_TRUE(seen.order.empty()) << "nobody passed while the lock was held";
      }
      first.reset();
    } else {
      // Waiter n - 1 is the present holder, so letting it go should admit waiter n: release[0]
      // lets in waiter 1, release[1] lets in waiter 2.
      release[n - 1].request();
    }
    ASSERT_TRUE(seen.wait_for(n + 1));
    EXPECT_FALSE(lock->try_acquire().has_value()) << "held by waiter " << n;
  }
  release[2].request();
  // Once all three coroutines have ended nobody writes `order` any more, so the next line reads it
  // without the mutex.
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(lock->try_acquire().has_value()) << "free again after the last holder";
}

}  // namespace
}  // namespace qv::connectors::oauth
