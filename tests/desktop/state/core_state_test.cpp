/*
 * Checks the values a fresh CoreState starts with and that ManagedState keeps one instance per
 * type. The command harness builds on both.
 */
#include <gtest/gtest.h>

#include "state/core_state.hpp"
#include "state/managed_state.hpp"

namespace pn::desktop {
namespace {

TEST(CoreState, StartsEmptyWithEveryoneAsTheBluetoothVisibility) {
  CoreState s;
  EXPECT_EQ(*s.ble_visibility.lock(), "everyone");
  EXPECT_FALSE(*s.session.lock());
  EXPECT_FALSE(*s.app_dir.lock());
  EXPECT_FALSE(*s.discovering.lock());
  EXPECT_TRUE(s.send.lock()->empty());
  EXPECT_TRUE(s.peers->lock()->empty());
  EXPECT_TRUE(s.recv_sessions->lock()->empty());
  // Asking for the core before it is set gives an error value, not a null pointer to test for.
  auto core = s.core();
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), DesktopError::make(ErrorKind::Internal, "core not initialised (call new_core first)"));
  // Each lock carries its name.
  EXPECT_EQ(s.session.name(), "session lock");
  EXPECT_EQ(s.app_dir.name(), "app_dir lock");
  EXPECT_EQ(s.ble_visibility.name(), "ble_visibility lock");
  EXPECT_EQ(s.clipboard_listener.name(), "clipboard_listener lock");
}

TEST(ManagedState, HoldsOneInstancePerTypeForTheLifeOfTheTable) {
  ManagedState table;
  EXPECT_EQ(table.find<CoreState>(), nullptr);
  auto first = std::make_shared<CoreState>();
  EXPECT_TRUE(table.manage(first));
  // A second instance is refused and the first stays, so pointers from find keep naming the same
  // object.
  EXPECT_FALSE(table.manage(std::make_shared<CoreState>()));
  EXPECT_EQ(table.find<CoreState>(), first.get());
}

}  // namespace
}  // namespace pn::desktop
