/*
 * Tests one round of field sync against an in-memory server and a bare SyncStore, then the merge
 * rule for versioned fields. build_push_batch sends the dirty fields, pulls, and leaves the
 * outcome in the store: dirty keeps what did not go out, server_keys lists the names the server is
 * known to hold, and fields has the merged values. The cap tests must fill server_keys first,
 * because a name found there counts as an update and needs no free place.
 */
#include "services/account_link/sync/sync_push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"

namespace pn::account_link::sync {
namespace {

namespace asio = boost::asio;
using server_api::SyncFieldWrite;
using server_api::SyncGetField;

// Drives a coroutine to its end on an io_context of its own. run() returns once no work is left,
// so get() finds the result ready, and an exception thrown in the coroutine is rethrown there.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return f.get();
}

// An account server in memory: it keeps what is pushed (the signer as the
// writer), refuses past its cap, and can refuse a pull as stale.
struct MemoryServer {
  std::map<std::string, SyncGetField> fields;
  // One list of names for each push call, refused ones included, because the names are noted
  // before the refusal.
  std::vector<std::vector<std::string>> pushes;
  // The signing time of each pull, refused ones included, which makes retries visible.
  std::vector<std::int64_t> pull_ts;
  std::optional<std::int64_t> stale_until;  // pulls signed before this time are stale
  bool refuse_limit = false;
  bool always_stale = false;

  // The returned functions capture this server, so it must outlive them.
  SyncServer api() {
    SyncServer s;
    s.put_fields = [this](std::string, std::string device, std::string,
                          std::vector<SyncFieldWrite> records) -> asio::awaitable<server_api::ServerResult<void>> {
      std::vector<std::string> names;
      for (const auto& r : records) names.push_back(r.field);
      pushes.push_back(names);
      // Returns before anything is stored, so a refused batch is refused whole.
      if (refuse_limit) {
        ServerApiError e = ServerApiError::of(ServerApiError::Kind::Server, "too many fields");
        e.server_code = "sync_field_limit";
        e.http_status = 409;
        co_return std::unexpected(e);
      }
      for (auto& r : records) fields[r.field] = {r.field, r.value, r.revision, r.updated_at, device};
      co_return server_api::ServerResult<void>{};
    };
    s.get_fields = [this](std::string, server_api::SignedHeaders h)
        -> asio::awaitable<server_api::ServerResult<std::vector<SyncGetField>>> {
      pull_ts.push_back(h.ts);
      // Refuses whatever the signing time is, so even a retry signed at the 5000 it reports fails
      // again.
      if (always_stale) co_return std::unexpected(ServerApiError::clock_skew(5000));
      if (stale_until && h.ts < *stale_until) co_return std::unexpected(ServerApiError::clock_skew(*stale_until));
      std::vector<SyncGetField> out;
      for (const auto& [n, f] : fields) out.push_back(f);
      co_return out;
    };
    return s;
  }
};

// Fills in just the two ids. The in-memory server checks no signatures, so it needs nothing more.
Identity identity() {
  Identity id;
  id.account_id = std::string(64, 'a');
  id.device_id = std::string(64, 'd');
  return id;
}

// Adds n clean names to the server and to server_keys alike. With the server alone filled, the
// store would not yet know how much of the cap is used.
void put_server_names(MemoryServer& server, SyncStore& store, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = fmt::format("device.s{:03}.os", i);
    server.fields[name] = {name, "linux", 1, 1, "w"};
    store.server_keys.insert(name);
  }
}

TEST(SyncPush, TheFieldCapHoldsTheLargestDiscretionaryNamesBackAndKeepsThemDirty) {
  MemoryServer server;
  SyncStore store;
  // 250 stored names under a cap of 256 leave 6 places for the 14 new names made below. The two
  // x25519 names and the two profile names take 4, so 2 of the 10 discretionary ones fit and 8 are
  // held.
  put_server_names(server, store, 250);
  // The device's key and the account's word for it always go together.
  for (const std::string name : {"x25519.me", "x25519sig.me", "profile.username", "profile.emails"})
    store.set_bumped(name, "v", 1, "d");
  // Ten discretionary names; the device avatar goes last whatever its size.
  store.set_bumped("device.me.avatar", "", 1, "d");
  // Value sizes grow with the index, from 1 character for contact.0 to 9 for contact.8, so the two
  // smallest are contact.0 and contact.1.
  for (int i = 0; i < 9; ++i) store.set_bumped(fmt::format("contact.{}", i), std::string(i + 1, 'x'), 1, "d");
  test::LogCapture logs;
  auto pushed = run(build_push_batch(server.api(), identity(), store, 100));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, (std::set<std::string>{"contact.0", "contact.1", "profile.emails", "profile.username",
                                            "x25519.me", "x25519sig.me"}));
  EXPECT_EQ(store.dirty, (std::set<std::string>{"contact.2", "contact.3", "contact.4", "contact.5", "contact.6",
                                                "contact.7", "contact.8", "device.me.avatar"}));
  auto warn = logs.with_message(
      "sync field cap: holding new fields back to keep the batch acceptable; they stay dirty and ride a later push");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("stored"), "250");
  EXPECT_EQ(warn[0].field("cap"), "256");
  EXPECT_EQ(warn[0].field("held"), "8");
  EXPECT_EQ(warn[0].field("batch"), "14");
  EXPECT_EQ(store.server_keys.size(), 256u);
}

// With 256 of 256 places taken, the key is still sent as a 257th name, the contact waits, and the
// update goes out because it adds no name. refuse_limit is off, so this server accepts the push
// and the warning in the log is what shows the lack of room.
TEST(SyncPush, MandatoryNamesGoOutEvenWithNoRoomAndUpdatesAreNeverHeld) {
  MemoryServer server;
  SyncStore store;
  put_server_names(server, store, 256);
  store.set_bumped("x25519.me", "k", 1, "d");
  store.set_bumped("contact.new", "c", 1, "d");
  store.set_bumped("device.s000.os", "bsd", 1, "d");  // held by the server: an update
  test::LogCapture logs;
  auto pushed = run(build_push_batch(server.api(), identity(), store, 100));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, (std::set<std::string>{"device.s000.os", "x25519.me"}));
  EXPECT_EQ(store.dirty, std::set<std::string>{"contact.new"});
  EXPECT_EQ(logs.with_message("account sync store leaves NO room even with every discretionary field held back — the "
                              "server refuses this push and every retry whole. Only a prune can fix it")
                .size(),
            1u);
}

TEST(SyncPush, NothingDirtyOnlyPullsAndANegativeRevisionMergesAsZero) {
  MemoryServer server;
  // Revisions are compared unsigned, so a plain conversion of -4 would give 2^64 - 4 and beat
  // nearly any real revision. It has to be stored as 0 instead.
  server.fields["profile.x"] = {"profile.x", "v", -4, 9, "w"};
  SyncStore store;
  auto pushed = run(build_push_batch(server.api(), identity(), store, 100));
  ASSERT_TRUE(pushed);
  EXPECT_TRUE(pushed->empty());
  EXPECT_TRUE(server.pushes.empty());
  EXPECT_EQ(store.fields.at("profile.x").rev, 0u);
  EXPECT_EQ(store.server_keys, std::set<std::string>{"profile.x"});
}

TEST(SyncPush, ARefusalOverTheServersCapStillLearnsItsNames) {
  MemoryServer server;
  server.refuse_limit = true;
  server.fields["profile.y"] = {"profile.y", "v", 1, 1, "w"};
  SyncStore store;
  store.set_bumped("contact.a", "c", 1, "d");
  auto pushed = run(build_push_batch(server.api(), identity(), store, 100));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().server_code, "sync_field_limit");
  EXPECT_EQ(store.server_keys, std::set<std::string>{"profile.y"});
  EXPECT_EQ(store.dirty, std::set<std::string>{"contact.a"});
}

// The first pull is signed at 100, below 3700, and the refusal carries the server's time. The
// second is signed at 3700 and passes. When the retry is refused too, the error is returned and no
// third pull is made.
TEST(SyncPush, AStalePullIsSignedAgainOnceAtTheServersTime) {
  MemoryServer server;
  server.stale_until = 3700;
  SyncStore store;
  auto pushed = run(build_push_batch(server.api(), identity(), store, 100));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(server.pull_ts, (std::vector<std::int64_t>{100, 3700}));
  server.pull_ts.clear();
  server.always_stale = true;  // the retry's answer is final
  auto refused = run(pull_fields(server.api(), identity(), 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ServerApiError::Kind::ClockSkew);
  EXPECT_EQ(server.pull_ts, (std::vector<std::int64_t>{100, 5000}));
}

TEST(SyncMerge, RevThenTsThenWriterAndATieKeepsLocal) {
  // Members are value, revision, time and writer. r5 wins on revision alone, although r4 has both
  // the later time and the higher writer.
  const VersionedField r5{"l", 5, 0, "a"}, r4{"i", 4, 9, "z"};
  EXPECT_EQ(versioned_field::merge(r5, r4).value, "l");
  const VersionedField aa{"aa", 3, 7, "aa"}, ab{"ab", 3, 7, "ab"};
  EXPECT_EQ(versioned_field::merge(aa, ab).value, "ab");
  EXPECT_EQ(versioned_field::merge(ab, aa).value, "ab");
  // Revision, time and writer all equal those of aa, so the first argument is kept. Callers must
  // therefore pass the local value first.
  const VersionedField tie{"other", 3, 7, "aa"};
  EXPECT_EQ(versioned_field::merge(aa, tie).value, "aa");
  const VersionedField neg{"n", 3, -1, "zz"};
  EXPECT_EQ(versioned_field::merge(neg, aa).value, "aa");  // ts compares signed
  const VersionedField huge{"h", UINT64_MAX, 0, ""};
  EXPECT_EQ(versioned_field::merge(aa, huge).value, "h");  // rev compares unsigned
}

}  // namespace
}  // namespace pn::account_link::sync
