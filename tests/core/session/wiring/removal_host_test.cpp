// The removal's host alone over fakes of what it reaches: the move it
// records, discards and runs, and the follow-ups, only while the services
// are still there.
#include "session/wiring/removal_host.hpp"

#include <gtest/gtest.h>

#include "session/account_change/account_changes.hpp"
#include "session/account_move/move_recorder.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::account {
namespace {

class FakeMoves final : public account_move::MoveRecorder {
 public:
  std::vector<std::string> recorded, discarded;
  int kicks = 0;
  Status record(account_move::Move move) override {
    recorded.push_back(move.to);
    return {};
  }
  Status record_install(const AccountIdentity&, const control::AccountRotateWire&) override { return {}; }
  void installed(const std::string&) override { ++kicks; }
  void discard(const std::string& to) override { discarded.push_back(to); }
  void kick() override { ++kicks; }
};

class CountingChanges final : public roster_service::RosterChanges, public account_change::AccountChanges {
 public:
  int roster_changes = 0;
  int follow_ups = 0;
  void roster_changed() override { ++roster_changes; }
  void account_revoked(const std::string&, const std::string&) override {}
  void refresh_listeners() override {}
  void follow_up() override { ++follow_ups; }
  void follow_up_later() override {}
};

TEST(RemovalHost, TheMoveAndTheFollowUpsReachOnlyServicesStillThere) {
  auto moves = std::make_shared<FakeMoves>();
  auto changes = std::make_shared<CountingChanges>();
  auto host = make_removal_host({.roster = changes, .moves = moves, .changes = changes});
  account_move::Move move;
  move.to = "new";
  EXPECT_TRUE(host->record_move(move));
  host->discard_move("new");
  host->run_moves("new");
  host->notify_roster_listener();
  host->account_changed();
  EXPECT_EQ(moves->recorded, std::vector<std::string>{"new"});
  EXPECT_EQ(moves->discarded, std::vector<std::string>{"new"});
  EXPECT_EQ(moves->kicks, 1);
  EXPECT_EQ(changes->roster_changes, 1);
  EXPECT_EQ(changes->follow_ups, 1);
  // No account services: no claim to make, nothing refused; no server: version 0.
  AccountIdentity me;
  EXPECT_EQ(host->claim(me, {}).value(), std::nullopt);
  EXPECT_EQ(host->roster_version(), 0);

  // The session went: a removal records no move it could not run.
  moves.reset();
  changes.reset();
  const auto late = host->record_move(move);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the account move is not running");
  host->run_moves("new");
  host->notify_roster_listener();
  host->account_changed();
}

}  // namespace
}  // namespace pn::account
