// The receive gate over the service alone, on the manual clock: how fresh
// the friend graph is, how long an accepted offer pre-authorises, who a
// hello proves its sender to be, and which friends may reach this device.
// Also the friend LAN tags: the epochs, labels and bounds of a sighting.
#include <sstream>

#include <gtest/gtest.h>

#include "core/session/friends/friends_fixture.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "support/identity_fixtures.hpp"

namespace pn::friends {
namespace {

using namespace std::chrono_literals;
using test_support::FakeAccount;
using test_support::Rig;

// hello_of signs over this id and also sends it as session_id; the two must stay equal for the
// signature to fit the hello.
constexpr std::array<std::uint8_t, 16> kFriendsGateSid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A session-hello of a device certified by the account seed.
control::SessionHello hello_of(const crypto::SecretKey32& account_seed, crypto::Ed25519KeyPair& device) {
  // Two keys take part: the account seed certifies the device key, and the device seed signs the
  // ephemeral key. The sender's account is proved by the certificate, so changing the account seed
  // alone changes who the hello comes from.
  const SignedCertBody cert = test::make_cert(account_seed, device.public_key);
  const auto tls = crypto::sha256(crypto::as_bytes("tls"));
  auto signed_hello = session_kex::sign_hello({encoding::to_hex(tls), device.seed}, kFriendsGateSid);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(signed_hello);
  control::SessionHello h;
  h.session_id = encoding::to_hex(kFriendsGateSid);
  h.device_cert = cert_envelope::encode(cert);
  h.eph_pub = encoding::base64url_encode(signed_hello->eph.public_key);
  h.tls_cert_fp = encoding::to_hex(tls);
  h.eph_sig = encoding::base64url_encode(signed_hello->eph_sig);
  h.kex = true;
  return h;
}

TEST(FriendGate, TheGraphIsFreshForNineHundredSecondsOnTheInjectedClock) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  const std::int64_t now = rig.now_s();
  const struct {
    std::int64_t reconciled;
    bool fresh;
  } cases[] = {{now - 900, true}, {now - 901, false}, {now + 30, false}, {0, false}};
  // The limit is inclusive: an age of 900 s is fresh and 901 s is not. A time 30 s in the future
  // is not fresh either, nor is 0, the value before any reconcile was recorded.
  for (const auto& c : cases) {
    rig.ctx->reconcile = c.reconciled;
    auto v = rig.service->recv_gate_verdict(a.id, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->graph_fresh, c.fresh) << now - c.reconciled;
    EXPECT_TRUE(v->has_account);
  }
  // With false as the second argument there is no verdict at all; with no account id there is one,
  // and it equals a default-built verdict.
  EXPECT_FALSE(rig.service->recv_gate_verdict(a.id, false));
  EXPECT_EQ(*rig.service->recv_gate_verdict(std::nullopt, true), RecvGateVerdict{});
}

TEST(FriendGate, AnAcceptedOfferPreauthorisesForTwoMinutes) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  rig.service->record_offer_accepted(a.id);
  // Lands exactly on the last millisecond that still counts, 120,000 ms after the acceptance; one
  // more ends it.
  rig.clock->advance(120'000ms);
  EXPECT_TRUE(rig.service->recv_gate_verdict(a.id, true)->preauth);
  rig.clock->advance(1ms);
  EXPECT_FALSE(rig.service->recv_gate_verdict(a.id, true)->preauth);
}

TEST(FriendGate, AutoAcceptCountsOnlyForAFriend) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  auto r = *rig.raw(a.id);
  r.auto_accept = true;
  merge_contact_field(*rig.books->contacts.lock(), r, 1, "w");
  EXPECT_TRUE(rig.service->recv_gate_verdict(a.id, true)->auto_accept);
  // The flag was set on the record above, yet the verdict must stop reporting it once the account
  // is blocked.
  block_contact(*rig.books->contacts.lock(), a.id, 2, "w");
  EXPECT_FALSE(rig.service->recv_gate_verdict(a.id, true)->auto_accept);
}

TEST(FriendGate, AHelloNamesItsAccountAndTwoFriendsOfOneKeyTheSmallerId) {
  Rig rig;
  auto device = crypto::generate_ed25519_keypair();
  const crypto::SecretKey32 friend_seed = test::seed_of(0x31);
  const auto friend_pub = crypto::ed25519_from_seed(friend_seed).public_key;
  // Two records that pin the same key (a synced copy under another id).
  for (const char fill : {'b', 'a'}) {
    // 'b' is merged before 'a', so the expected 'a' comes from comparing ids and not from the
    // order of insertion.
    ContactRecord r;
    r.account_id = std::string(64, fill);
    r.pubkey = friend_pub;
    r.handle = std::string(1, fill);
    merge_contact_field(*rig.books->contacts.lock(), r, 1, "w");
  }
  const auto hello = hello_of(friend_seed, device);
  auto who = rig.service->identify_sender(hello);
  const auto* f = std::get_if<FriendSender>(&who);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->account_id, std::string(64, 'a'));
  EXPECT_EQ(f->handle, "a");
  EXPECT_EQ(f->device_id, encoding::to_hex(crypto::sha256(device.public_key)));

  // This account's own device is its own even when a friend pins the same key.
  ContactRecord mine;
  // This id sorts before both others and pins this account's own key, so the smallest-id rule
  // would pick it if the own-account check did not come first.
  mine.account_id = std::string(64, '0');
  mine.pubkey = rig.ctx->me.keys.public_key;
  merge_contact_field(*rig.books->contacts.lock(), mine, 1, "w");
  auto own = rig.service->identify_sender(hello_of(rig.ctx->me.keys.seed, device));
  EXPECT_TRUE(std::holds_alternative<OwnAccountSender>(own));
  // The friend-only look-up does not put the own account first, so the same hello still gives a
  // result here.
  EXPECT_TRUE(rig.service->identify_friend_sender(hello_of(rig.ctx->me.keys.seed, device)));

  auto stranger = rig.service->identify_sender(hello_of(test::seed_of(0x77), device));
  EXPECT_TRUE(std::holds_alternative<UnknownSender>(stranger));
  // The hello that named a friend above is unknown once this device has no account.
  rig.ctx->has_account = false;
  EXPECT_TRUE(std::holds_alternative<UnknownSender>(rig.service->identify_sender(hello)));
}

TEST(FriendGate, AFriendsListDecidesWhichOfThisAccountsDevicesItReaches) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  // Must equal the device id that FakeContext::identity() reports, as that is what the list is
  // searched for.
  const std::string me(64, 'd');
  // No list set means no restriction. A list without this device then refuses, and one that names
  // it allows again.
  EXPECT_TRUE(rig.service->friend_device_allowed(a.id));
  ASSERT_TRUE(contact_store::set_device_acl(*rig.books->contacts.lock(), a.id, {"other-device"}, 1, "w"));
  EXPECT_FALSE(rig.service->friend_device_allowed(a.id));
  ASSERT_TRUE(contact_store::set_device_acl(*rig.books->contacts.lock(), a.id, {"other-device", me}, 1, "w"));
  EXPECT_TRUE(rig.service->friend_device_allowed(a.id));
  // An account with no record, and no account at all, are not held back by this check.
  EXPECT_TRUE(rig.service->friend_device_allowed(std::string(64, '9')));
  EXPECT_TRUE(rig.service->friend_device_allowed(std::optional<std::string>{}));
  // The list still named this device a moment ago, so the refusal comes from the tombstone.
  // Without an account here, the same friend is allowed again.
  tombstone_contact(*rig.books->contacts.lock(), a.id, 2, "w");
  EXPECT_FALSE(rig.service->friend_device_allowed(a.id));
  rig.ctx->has_account = false;
  EXPECT_TRUE(rig.service->friend_device_allowed(a.id));
}

// A tag as the friend's own device attaches it: its account key, its device id.
std::string tag_for(const FakeAccount& from, const FakeAccount& to, const std::string& device, std::string_view label,
                    std::uint64_t epoch) {
  // Uses the sender's seed and the receiver's public key; the receiver reaches the same key from
  // its own seed and the sender's public key. Swapping from and to therefore models a different
  // sender.
  auto key = friend_tag::derive_key(from.keys.seed.span(), to.keys.public_key);
  EXPECT_TRUE(key);
  return encoding::to_hex(friend_tag::build_input(label, key->span(), from.keys.public_key, device, epoch));
}

TEST(FriendLanTags, ATagMatchesWithinOneEpochOfNowUnderItsOwnLabel) {
  Rig rig;
  const FakeAccount a{1};
  rig.befriend(a);
  const std::string device = FakeAccount::device_id(10);
  // Matching tries the devices recorded for each friend. This account serves no devices of its
  // own, so without this line there would be nothing to try.
  rig.service->set_friend_devices(a.id, {{device, std::nullopt}});
  const std::uint64_t e = beacon::epoch_of_unix_ms(rig.clock->unix_now_ms());
  const auto dark = beacon::kFriendAdvertDarkLabel;
  for (const std::uint64_t epoch : {e - 1, e, e + 1}) {
    // The short "00" comes first to show that a tag that cannot match does not stop the search
    // through the rest.
    auto m = rig.service->match_friend_sighting({"00", tag_for(a, rig.ctx->me, device, dark, epoch)}, dark);
    ASSERT_TRUE(m) << epoch - e;
    EXPECT_EQ(*m, (std::pair{a.id, device}));
  }
  // Two epochs ahead is one past the window, which spans e - 1 to e + 1.
  EXPECT_FALSE(rig.service->match_friend_sighting({tag_for(a, rig.ctx->me, device, dark, e + 2)}, dark));
  // Right friend, device and epoch, but built under another label, so it must not pass as an
  // advert tag.
  EXPECT_FALSE(rig.service->match_friend_sighting({tag_for(a, rig.ctx->me, device, "pellun/friend-dial/v1", e)}, dark));
  std::string upper = tag_for(a, rig.ctx->me, device, dark, e);
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-case form of a valid tag must be refused, so the text is compared exactly.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(rig.service->match_friend_sighting({upper}, dark));
  // The last tag is valid for the current epoch; only the block keeps it from matching.
  block_contact(*rig.books->contacts.lock(), a.id, 1, "w");
  EXPECT_FALSE(rig.service->match_friend_sighting({tag_for(a, rig.ctx->me, device, dark, e)}, dark));
}

TEST(FriendLanTags, AtMostThirtyTwoFriendsAndSixteenDevicesAreTried) {
  Rig rig;
  std::vector<FakeAccount> friends;
  for (int i = 0; i < 33; ++i) friends.emplace_back(static_cast<std::uint8_t>(100 + i));
  // The service is expected to take friends in ascending id order, so after this sort front() is
  // within the 32 and back() is the 33rd.
  std::sort(friends.begin(), friends.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  for (const auto& f : friends) rig.befriend(f);
  const auto dark = beacon::kFriendAdvertDarkLabel;
  const std::uint64_t e = beacon::epoch_of_unix_ms(rig.clock->unix_now_ms());
  // Each friend's 17 devices: the 17th never matches; nor does the 33rd friend.
  for (const auto& f : friends) {
    std::vector<FriendDevice> devices;
    // The friend's id prefix keeps device names apart between friends, and the index gives the
    // position: suffix 15 is the 16th device and 16 the 17th.
    for (int d = 0; d < 17; ++d) devices.emplace_back(f.id.substr(0, 8) + std::to_string(d), std::nullopt);
    rig.service->set_friend_devices(f.id, devices);
  }
  const auto& first = friends.front();
  EXPECT_TRUE(rig.service->match_friend_sighting({tag_for(first, rig.ctx->me, first.id.substr(0, 8) + "15", dark, e)}, dark));
  EXPECT_FALSE(rig.service->match_friend_sighting({tag_for(first, rig.ctx->me, first.id.substr(0, 8) + "16", dark, e)}, dark));
  const auto& last = friends.back();
  // Device 0 is well within the device limit, so only the friend limit can refuse this tag.
  EXPECT_FALSE(rig.service->match_friend_sighting({tag_for(last, rig.ctx->me, last.id.substr(0, 8) + "0", dark, e)}, dark));
}

TEST(FriendLanTags, ASightingsAddressIsWhereTheFriendDeviceIsOnTheLan) {
  Rig rig;
  // An address needs a numeric host and a port. A missing port, a host name, port 70000 (above
  // 65535) and an IPv6 address without brackets give nothing, while a bracketed one keeps its
  // brackets when printed.
  const struct {
    const char* text;
    std::optional<std::string> parsed;
  } cases[] = {
      {"192.168.1.7:53318", "192.168.1.7:53318"}, {"[fe80::1]:53318", "[fe80::1]:53318"}, {"192.168.1.7", std::nullopt},
      {"host:53318", std::nullopt}, {"1.2.3.4:70000", std::nullopt}, {"", std::nullopt}, {"::1:5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the same device's sighting, so the next look-ups must read the new text
    // and not an earlier answer.
    rig.ctx->sightings["dev"] = c.text;
    auto got = rig.service->friend_lan_address("dev");
    EXPECT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
    if (got && c.parsed) {
      std::ostringstream o;
      o << *got;
      EXPECT_EQ(o.str(), *c.parsed);
    }
    // Reachability has to agree with parsing: a sighting whose text is not a usable address does
    // not count as being on the LAN.
    EXPECT_EQ(rig.service->device_lan_reachable("dev"), c.parsed.has_value()) << c.text;
  }
  EXPECT_FALSE(rig.service->device_lan_reachable("unseen"));
}

}  // namespace
}  // namespace pn::friends
