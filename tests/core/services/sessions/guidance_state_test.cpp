/*
 * Checks that the registry holds one control wire per session key and that, once kNegotiationCap
 * sessions are recorded, a new key makes room for itself by pushing out the oldest.
 */
#include "services/sessions/guidance/state.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"

namespace pn::guidance {
namespace {

std::string fresh_key() { return encoding::to_hex(crypto::random_array<16>().value()); }

TEST(GuidanceRegistry, ActiveWireIsRecordedPerSessionUnderTheCap) {
  Registry r;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kNegotiationCap; ++i) {
    keys.push_back(fresh_key());
    r.record_active_wire(keys.back(), ControlWireKind::Ble);
  }
  EXPECT_EQ(r.tracked_negotiations(), kNegotiationCap);
  // Updating a held session neither grows the registry nor evicts.
  r.record_active_wire(keys.front(), ControlWireKind::Lan);
  EXPECT_EQ(r.recorded_active_wire(keys.front()), ControlWireKind::Lan);
  EXPECT_EQ(r.tracked_negotiations(), kNegotiationCap);

  // A new session at the cap evicts the oldest record.
  const auto newest = fresh_key();
  r.record_active_wire(newest, ControlWireKind::ServerSignal);
  EXPECT_EQ(r.tracked_negotiations(), kNegotiationCap);
  // keys.front() was rewritten just before, yet it is the record that goes: age counts from the
  // first insertion, and an update does not renew it. keys[1] is next in line and must survive.
  EXPECT_EQ(r.recorded_active_wire(keys.front()), std::nullopt);
  EXPECT_EQ(r.recorded_active_wire(keys[1]), ControlWireKind::Ble);
  EXPECT_EQ(r.recorded_active_wire(newest), ControlWireKind::ServerSignal);
  // A key with no record reads as nullopt, not as some default wire.
  EXPECT_EQ(r.recorded_active_wire(fresh_key()), std::nullopt);
}

}  // namespace
}  // namespace pn::guidance
