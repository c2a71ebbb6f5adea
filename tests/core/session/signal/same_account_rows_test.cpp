// The rows of this account's devices alone, over fakes of the unified list
// and the roster's names: which relay presence each roster device gets for
// each way the registration, the online set and the last heartbeat stand.
#include "session/signal/same_account_rows.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/posix/file_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::signal_service {
namespace {

// Keeps the last presence written for each id. An id that was never written is absent from the
// map, which lets a test tell "set offline" from "left alone".
struct Rows final : UnifiedDevices {
  std::vector<std::string> device_ids() override { return rowed; }
  void set_server_presence(const std::string& id, bool online, const std::string& name) override {
    set[id] = {online, name};
  }
  void drop_friend_rows(const std::string&) override {}
  std::vector<UnifiedDevice> snapshot() override { return {}; }
  void set_listener(std::shared_ptr<UnifiedDeviceListener>) override {}
  std::vector<std::string> rowed;
  std::map<std::string, std::pair<bool, std::string>> set;
};

// The roster holds "a" and "b" alone, so their names are the ones that can reach a row.
struct Names final : roster_service::RosterNames {
  std::vector<std::pair<std::string, std::string>> cert_ids() override { return {{"a", "desk"}, {"b", "laptop"}}; }
};

struct Registered final : SignalClient {
  bool registered() const override { return up; }
  bool up = true;
};

using Set = std::map<std::string, std::pair<bool, std::string>>;

TEST(SameAccountRows, EachDeviceFollowsTheRegistrationTheOnlineSetAndTheHeartbeat) {
  constexpr std::int64_t kNowS = 1'750'000'000;
  struct Case {
    const char* name;
    bool registered;
    std::optional<std::set<std::string>> online;
    std::int64_t heartbeat_age_s;
    Set expected;
  };
  // The rows cover three inputs together. With a set in hand, an id in it is online and the other
  // roster device offline. When not registered, the set counts only while the last heartbeat is at
  // most 60 s old: at 61 s both devices go offline. With neither a registration nor a set, nothing
  // is written at all.
  const Case cases[] = {
      {"registered, a set", true, std::set<std::string>{"b"}, 0, {{"a", {false, "desk"}}, {"b", {true, "laptop"}}}},
      // Without a set, only devices that have a row come online.
      {"registered, no set", true, std::nullopt, 0, {{"b", {true, "laptop"}}}},
      {"not registered, a fresh set", false, std::set<std::string>{"a"}, 60, {{"a", {true, "desk"}}, {"b", {false, "laptop"}}}},
      {"not registered, a stale set", false, std::set<std::string>{"a"}, 61, {{"a", {false, "desk"}}, {"b", {false, "laptop"}}}},
      // A heartbeat stamped ahead of the clock is not stale.
      {"not registered, a stamp ahead", false, std::set<std::string>{"a"}, -5, {{"a", {true, "desk"}}, {"b", {false, "laptop"}}}},
      {"not registered, no set", false, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto clock = std::make_shared<ManualClock>(kNowS * 1000);
    auto link = std::make_shared<account_link::LinkBook>(std::make_shared<platform::posix::FileStorage>(dir.path()),
                                                          clock);
    // The book keeps seconds while the clock above runs in milliseconds. An age of -5 puts the
    // stamp five seconds ahead of the clock.
    link->set_last_heartbeat_s(kNowS - c.heartbeat_age_s);
    auto rows = std::make_shared<Rows>();
    // "x" has a row but no place in the roster, and "b" is listed twice. No expected map contains
    // "x", so a row alone earns no presence.
    rows->rowed = {"b", "x", "b"};
    SameAccountRows same(clock, link, rows, std::make_shared<Names>());
    auto client = std::make_shared<Registered>();
    client->up = c.registered;
    same.publish_client(client);
    same.replace_online(c.online);
    same.reconcile();
    // The whole map is compared, so a write to a device that should have been left alone fails the
    // case too.
    EXPECT_EQ(rows->set, c.expected) << c.name;
    EXPECT_EQ(same.registered_client() != nullptr, c.registered) << c.name;
  }
}

TEST(SameAccountRows, APushPastTheCeilingLeavesTheSetAndTheRowsAsTheyWere) {
  test::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'750'000'000'000);
  auto link = std::make_shared<account_link::LinkBook>(std::make_shared<platform::posix::FileStorage>(dir.path()),
                                                        clock);
  auto rows = std::make_shared<Rows>();
  SameAccountRows same(clock, link, rows, std::make_shared<Names>());
  same.publish_client(std::make_shared<Registered>());
  // The repeated id collapses to one in the set. The rows follow from this call itself, with no
  // separate reconcile, and "b" goes offline because the set does not name it.
  same.apply_online({"a", "a"});
  EXPECT_EQ(same.online(), std::set<std::string>{"a"});
  EXPECT_EQ(rows->set, (Set{{"a", {true, "desk"}}, {"b", {false, "laptop"}}}));

  // Cleared so that any write made by the refused push would show up.
  rows->set.clear();
  test::LogCapture logs;
  // The ceiling counts the entries as they arrive, before duplicates collapse: this list is one
  // too long although it names a single device.
  same.apply_online(std::vector<std::string>(kMaxOnlineSet + 1, "b"));
  EXPECT_EQ(same.online(), std::set<std::string>{"a"});
  EXPECT_TRUE(rows->set.empty());
  EXPECT_EQ(logs.with_message("device_presence online set exceeds the roster ceiling — frame ignored").size(), 1u);
}

}  // namespace
}  // namespace pn::signal_service
