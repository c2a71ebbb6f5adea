#include "wires/ble/rendezvous.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "support/ble_fakes.hpp"
#include "support/log_capture.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

constexpr RendezvousToken kToken{1, 2, 3, 4, 5, 6, 7, 8};

// Records each sighting that took the target, and refuses its dial.
class RefusedJob final : public RendezvousJob {
 public:
  explicit RefusedJob(BleControlService* ble) : ble_(ble) {}
  void sighted(const std::string& address, RendezvousTarget target) override {
    {
      std::lock_guard l(m);
      dialled.push_back(address);
    }
    if (refuse) ble_->record_refused_dial(address, std::move(target));
  }
  std::size_t count() {
    std::lock_guard l(m);
    return dialled.size();
  }
  std::mutex m;
  std::vector<std::string> dialled;
  bool refuse = true;

 private:
  BleControlService* ble_;
};

struct Rendezvous : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::shared_ptr<BleControlService> ble = test::make_ble(host, rt, clock);
  std::shared_ptr<RefusedJob> job = std::make_shared<RefusedJob>(ble.get());

  void TearDown() override { ble->async_stop(); }
  void started(const std::string& mode = "everyone") {
    ble->set_radio(radio);
    const std::size_t before = clock->sleepers();
    ASSERT_TRUE(ble->start_plane(mode));
    clock->wait_for_sleepers(before + 1);
    radio->clear();
  }
  std::uint64_t arm(std::int64_t life_ms = 600'000, RendezvousTarget::Kind kind = RendezvousTarget::Kind::Scan) {
    RendezvousTarget t;
    t.kind = kind;
    t.token = kToken;
    t.deadline_unix_ms = clock->unix_now_ms() + life_ms;
    t.job = job;
    return ble->arm_target(std::move(t));
  }
  void sight(const std::string& address, const RendezvousToken& token = kToken) {
    ble->on_sighting(address, std::vector<std::uint8_t>(token.begin(), token.end()), -50);
  }
  // Advances until a sighting of `address` dials again; the seconds waited.
  std::int64_t wait_until_dialled(const std::string& address) {
    const std::size_t before = job->count();
    for (int ms = 0; ms <= 20'000; ms += 250) {
      sight(address);
      if (job->count() > before) return ms / 1000;
      clock->advance(250ms);
    }
    return -1;
  }
};

TEST_F(Rendezvous, RefusalsOfOneAddressWaitTwoFourEightThenSixteenAndAnotherStartsAtTwo) {
  test::LogCapture logs;
  started();
  arm();
  sight("AA");
  ASSERT_EQ(job->count(), 1U);
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 5; ++i) waits.push_back(wait_until_dialled("AA"));
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 16}));

  // The first refusal is a debug line without a count, the next ones warn with it.
  auto first = logs.with_message("quick-share rendezvous dial refused — waiting 2s before the next one");
  ASSERT_EQ(first.size(), 1U);
  EXPECT_EQ(first[0].level, log::Level::Debug);
  EXPECT_FALSE(first[0].field("refusals"));
  auto second = logs.with_message("the radio refused this quick-share rendezvous dial again — waiting 4s before the next one");
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0].level, log::Level::Warn);
  EXPECT_EQ(second[0].field("refusals"), "2");
  EXPECT_FALSE(logs.with_message("quick-share rendezvous token sighted — still backing off the last refused dial to it")
                   .empty());

  // Another address does not wait for this one's back-off; its own starts at 2 s.
  sight("BB");
  EXPECT_EQ(job->dialled.back(), "BB");
  EXPECT_EQ(wait_until_dialled("BB"), 2);
}

TEST_F(Rendezvous, OnlyASightingOfTheArmedTokenBeforeItsDeadlineTakesTheTargetAndOnlyOnce) {
  started();
  host->key = std::array<std::uint8_t, 32>{9};
  job->refuse = false;
  arm(10'000);
  // Another token, and a marked identity beacon of this token's bytes, are ordinary sightings.
  sight("AA", RendezvousToken{8, 7, 6, 5, 4, 3, 2, 1});
  std::vector<std::uint8_t> marked{0x02};
  marked.insert(marked.end(), kToken.begin(), kToken.end());
  ble->on_sighting("CC", marked, -40);
  EXPECT_EQ(job->count(), 1U) << "a marked identity beacon carries the same eight bytes";
  sight("AA");
  EXPECT_EQ(job->count(), 1U) << "the first sighting took the target";
  EXPECT_TRUE(host->saw("sighting AA " + encoding::to_hex(kToken) + " false"));

  // After the deadline the token is an ordinary sighting.
  arm(10'000);
  clock->advance(10s);
  sight("DD");
  EXPECT_EQ(job->count(), 1U);
  EXPECT_TRUE(host->saw("sighting DD " + encoding::to_hex(kToken) + " false"));

  // This device's own token on the air is never dialled.
  arm(10'000);
  ASSERT_TRUE(radio->caps.peripheral);
  ble->report_advertising_outcome(true);
  ASSERT_TRUE(ble->start_advert(kToken));
  sight("EE");
  EXPECT_EQ(job->count(), 1U);
  EXPECT_FALSE(host->saw("sighting EE " + encoding::to_hex(kToken) + " false"));
}

// A scanned link's expiry takes only the target it armed: a typed code armed
// later with the same token outlives it, and a target a refusal put back is
// still the scan's own.
TEST_F(Rendezvous, AnExpiryTakesOnlyTheTargetOfItsOwnArming) {
  started();
  const auto scan = arm(10'000);
  const auto code = arm(600'000, RendezvousTarget::Kind::Code);
  clock->advance(10s);
  EXPECT_FALSE(ble->take_armed(scan));
  EXPECT_TRUE(ble->target_armed(kToken));
  auto taken = ble->take_armed(code);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, RendezvousTarget::Kind::Code);

  const auto again = arm(10'000);
  sight("AA");
  ASSERT_EQ(job->count(), 1U);
  ASSERT_TRUE(ble->target_armed(kToken)) << "the refused dial put the target back";
  EXPECT_FALSE(ble->take_armed(scan));
  EXPECT_TRUE(ble->take_armed(again));
  EXPECT_FALSE(ble->target_armed(kToken));
}

TEST_F(Rendezvous, TheTokenReplacesTheIdentityBeaconAndGoesOffTheAirAgain) {
  host->key = std::array<std::uint8_t, 32>{9};
  const std::string identity = "02" + encoding::to_hex(visible_tag(*host->key));
  started();
  // An advertiser that is not on the air would carry the token to nobody.
  auto stuck = ble->start_advert(kToken);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind(), ErrorKind::BluetoothAdvertiserStuck);
  EXPECT_TRUE(radio->calls().empty());

  ble->report_advertising_outcome(true);
  ASSERT_TRUE(ble->start_advert(kToken));
  EXPECT_EQ(radio->calls(),
            (std::vector<std::string>{"stop_advertising", "start_advertising " + encoding::to_hex(kToken)}));
  EXPECT_EQ(ble->beacon_payload(), std::vector<std::uint8_t>(kToken.begin(), kToken.end()));
  radio->clear();
  ble->stop_advert();
  EXPECT_EQ(radio->calls(), (std::vector<std::string>{"stop_advertising", "start_advertising " + identity}));
  EXPECT_FALSE(ble->advertised_token());

  // A start the radio refuses leaves nothing advertised as the token.
  radio->clear();
  radio->refuse = "adapter busy";
  EXPECT_FALSE(ble->start_advert(kToken));
  EXPECT_FALSE(ble->advertised_token());
  EXPECT_EQ(radio->calls().back(), "start_advertising " + identity);
}

TEST_F(Rendezvous, WithVisibilityOffTheWithdrawnTokenLeavesNothingAdvertised) {
  host->key = std::array<std::uint8_t, 32>{9};
  started("off");
  ASSERT_TRUE(ble->start_advert(kToken));  // no advertising check while invisible
  radio->clear();
  ble->stop_advert();
  EXPECT_EQ(radio->calls(), std::vector<std::string>{"stop_advertising"});
}

TEST_F(Rendezvous, FreeingASlotGivesUpAnIdleLinkButSparesOneWithATransfer) {
  test::LogCapture logs;
  started();
  // A free slot and no back-off: nothing is given up.
  EXPECT_FALSE(ble->make_room_for_dial("ZZ", "this device is showing", {}));
  ble->handle_link_event("AA", "AA", false, 23);
  ASSERT_TRUE(ble->has_conn("AA"));
  {
    std::lock_guard l(host->m);
    host->handles["peer-a"] = "AA";
    host->busy_peers.insert("peer-a");
  }
  EXPECT_FALSE(ble->make_room_for_dial("ZZ", "this device is showing", {}));
  EXPECT_TRUE(ble->has_conn("AA"));
  auto spared = logs.with_message(
      "the radio has no link slot for the quick-share code the user scanned, and the link holding it cannot be given "
      "up: peer-a has a transfer running on it");
  EXPECT_EQ(spared.size(), 1U);

  // A quick share on it is spared too; once idle, it goes.
  {
    std::lock_guard l(host->m);
    host->busy_peers.clear();
  }
  EXPECT_FALSE(ble->make_room_for_dial("ZZ", "this device is showing", {"peer-a"}));
  EXPECT_TRUE(ble->has_conn("AA"));
  EXPECT_TRUE(ble->make_room_for_dial("ZZ", "this device is showing", {}));
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_EQ(logs.with_message("giving up an IDLE BLE control link so the code this device is showing can be dialed — "
                              "the radio has no slot left (d-0d6r18)")
                .size(),
            1U);
}

// A device dialled for what it shows (a quick-share code, an enrollment
// offer) with its only link slot held by another peer: the held link gives
// way when idle; a transfer on it, or another joiner's enrollment, keeps it.
TEST_F(Rendezvous, ASeekersLinkTakesTheSlotOfAnIdleLinkOnlyWhileThisDeviceIsDialledForWhatItShows) {
  enum class Shown { Nothing, Code, EnrollOffer };
  enum class Held { Idle, Transfer, Joiner };
  struct Case {
    Shown shown;
    Held held;
    bool seeker_kept;
    bool seeker_known = false;  // a peer this device already knows by the seeker's handle
  };
  const Case cases[] = {
      {Shown::Nothing, Held::Idle, false},     {Shown::Code, Held::Idle, true},
      {Shown::Code, Held::Transfer, false},    {Shown::Code, Held::Joiner, false},
      {Shown::EnrollOffer, Held::Idle, true},  {Shown::EnrollOffer, Held::Transfer, false},
      {Shown::EnrollOffer, Held::Joiner, false},
      // A known peer is no joiner: for an offer it waits for a free slot.
      {Shown::EnrollOffer, Held::Idle, false, true}, {Shown::Code, Held::Idle, true, true},
  };
  started();
  ble->report_advertising_outcome(true);
  for (const auto& c : cases) {
    const std::string label = fmt::format("shown={} held={} known={}", static_cast<int>(c.shown),
                                          static_cast<int>(c.held), c.seeker_known);
    {
      std::lock_guard l(host->m);
      host->handles = {{"peer-a", "AA"}};
      host->conn_peers.clear();
      if (c.seeker_known) host->conn_peers["CC"] = "peer-c";
      host->busy_peers.clear();
      host->enrolling_conns.clear();
      host->enroll_offer = c.shown == Shown::EnrollOffer;
      if (c.held == Held::Transfer) host->busy_peers.insert("peer-a");
      if (c.held == Held::Joiner) host->enrolling_conns.insert("AA");
    }
    if (c.shown == Shown::Code) ASSERT_TRUE(ble->start_advert(kToken)) << label;
    ble->handle_link_event("AA", "AA", false, 23);
    ASSERT_TRUE(ble->has_conn("AA")) << label;
    ble->handle_link_event("CC", "CC", false, 23);
    EXPECT_EQ(ble->has_conn("CC"), c.seeker_kept) << label;
    EXPECT_EQ(ble->has_conn("AA"), !c.seeker_kept) << label;
    ble->stop_advert();
    {
      std::lock_guard l(host->m);
      host->busy_peers.clear();
    }
    for (const std::string conn : {"AA", "CC"}) ble->on_link_lost(conn);
    ASSERT_FALSE(ble->has_conn("AA")) << label;
    ASSERT_TRUE(ble->link_rows().empty()) << label;
  }
}

// A device showing an enrollment offer is found by its advert alone: on a
// radio that holds one role at a time it leaves the redial of its peers to
// them, and the offer's start gives up its own idle links (never one with a
// transfer, nor a link a peer dialled) so the radio goes back on the air.
TEST_F(Rendezvous, AnOpenEnrollmentOfferYieldsDialsAndGivesUpOwnIdleLinksOnASingleRoleRadio) {
  host->key = std::array<std::uint8_t, 32>{9};
  const std::string own = encoding::to_hex(visible_tag(*host->key));
  const std::string below(own.size(), '0'), above(own.size(), 'f');
  started();
  EXPECT_TRUE(ble->yields_dial(below));
  EXPECT_FALSE(ble->yields_dial(above));
  {
    std::lock_guard l(host->m);
    host->enroll_offer = true;
    host->handles = {{"peer-b", "BB"}};
    host->busy_peers = {"peer-b"};
  }
  EXPECT_TRUE(ble->yields_dial(above));

  ble->handle_link_event("CC", "CC", false, 23);  // a peer's
  ble->handle_link_event("AA", "AA", true, 23);   // dialled by this device, idle
  ble->handle_link_event("BB", "BB", true, 23);   // dialled by this device, a transfer on it
  radio->clear();
  EXPECT_EQ(ble->free_peripheral_role(), 1U);
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_TRUE(ble->has_conn("BB"));
  EXPECT_TRUE(ble->has_conn("CC"));
  const auto calls = radio->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "disconnect AA"), calls.end());
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("start_advertising"); }))
      << fmt::format("{}", fmt::join(calls, ", "));
}

TEST_F(Rendezvous, ARadioWithBothRolesAtOnceKeepsItsOwnLinksForAnOffer) {
  radio->caps.multi_role = 1;
  started();
  ble->handle_link_event("AA", "AA", true, 23);
  EXPECT_EQ(ble->free_peripheral_role(), 0U);
  EXPECT_TRUE(ble->has_conn("AA"));
}

}  // namespace
}  // namespace pn::wires::ble
