// The seen-offer table a joiner's discovery fills from beacons, and the
// lookup of a typed code in it.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/beacon.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/seen_offers.hpp"

namespace pn::enroll {
namespace {

namespace ip = boost::asio::ip;

class Sink final : public EnrollOfferSeenListener {
 public:
  void on_offer_seen(std::string id, std::string addr, std::string name) override {
    std::lock_guard l(m);
    seen.push_back(id + " " + addr + " [" + name + "]");
  }
  std::mutex m;
  std::vector<std::string> seen;
};

EnrollQrPayload offer_n(int n) {
  EnrollQrPayload p;
  p.enroll_id.fill(static_cast<std::uint8_t>(n));
  p.address = ip::tcp::endpoint(ip::make_address("10.0.0.5"), 53319);
  p.e_eph_pub.fill(static_cast<std::uint8_t>(n + 1));
  p.e_device_pub.fill(7);
  return p;
}

TEST(EnrollSeenOffers, SightingsAreReportedOnceAtTheSendersAddressAndTheOldestMakesRoom) {
  SeenOfferTable table;
  auto sink = std::make_shared<Sink>();
  SinkSlot slot("offer seen sink lock", sink);
  const auto from = ip::make_address("192.168.1.20");
  EXPECT_TRUE(table.record("  " + offer_n(1).text() + "\r\n", from, slot));
  EXPECT_TRUE(table.record(offer_n(1).text(), from, slot));
  EXPECT_FALSE(table.record("\xff\xfe", from, slot));
  EXPECT_FALSE(table.record("hello", from, slot));
  EXPECT_EQ(table.sightings(), 2u);
  ASSERT_EQ(sink->seen.size(), 1u);
  // The IP the datagram came from, the port the QR text names.
  EXPECT_EQ(sink->seen[0], encoding::to_hex(offer_n(1).enroll_id) + " 192.168.1.20:53319 []");

  for (int n = 2; n <= 64; ++n) table.record(offer_n(n).text(), from, slot);
  EXPECT_EQ(sink->seen.size(), 64u);
  table.record(offer_n(1).text(), from, slot);  // 1 is now the newest; 2 the oldest
  table.record(offer_n(65).text(), from, slot);
  EXPECT_EQ(sink->seen.size(), 65u);
  table.record(offer_n(2).text(), from, slot);  // evicted, so reported again
  EXPECT_EQ(sink->seen.size(), 66u);

  const auto code = offer_code(offer_n(65).enroll_id, offer_n(65).e_eph_pub).text;
  auto found = table.find_by_code(code, "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->enroll_id, offer_n(65).enroll_id);
  EXPECT_EQ(endpoint_text(found->address), "192.168.1.20:53319");
  EXPECT_TRUE(table.find_by_code(code, encoding::to_hex(offer_n(65).enroll_id)));
}

// The offering device names itself beside its offer: the joiner's list
// shows the offer by that name, whichever of the two datagrams came first,
// and tells it once more only when the name is news. A name that does not
// read right names nothing.
TEST(EnrollSeenOffers, AnOfferIsListedByTheNameItsDeviceAnnounces) {
  SeenOfferTable table;
  auto sink = std::make_shared<Sink>();
  SinkSlot slot("offer seen sink lock", sink);
  const auto from = ip::make_address("192.168.1.20");
  const std::string id1 = encoding::to_hex(offer_n(1).enroll_id), id2 = encoding::to_hex(offer_n(2).enroll_id);
  EXPECT_EQ(name_beacon(offer_n(1).enroll_id, "Desk A/ü"), "pn-enroll-name://v1/" + id1 + "/Desk%20A%2F%C3%BC");
  EXPECT_EQ(read_name_beacon(name_beacon(offer_n(1).enroll_id, "Desk A/ü")), (std::pair{id1, std::string("Desk A/ü")}));
  // Cut to 64 bytes on a character boundary.
  EXPECT_EQ(read_name_beacon(name_beacon(offer_n(1).enroll_id, std::string(63, 'x') + "ü"))->second, std::string(63, 'x'));

  EXPECT_TRUE(table.record(offer_n(1).text(), from, slot));
  EXPECT_FALSE(table.record(name_beacon(offer_n(1).enroll_id, "Desk A"), from, slot));
  EXPECT_FALSE(table.record(name_beacon(offer_n(1).enroll_id, "Desk A"), from, slot));
  EXPECT_FALSE(table.record(name_beacon(offer_n(2).enroll_id, "Laptop"), from, slot));
  EXPECT_TRUE(table.record(offer_n(2).text(), from, slot));
  EXPECT_EQ(sink->seen, (std::vector<std::string>{id1 + " 192.168.1.20:53319 []", id1 + " 192.168.1.20:53319 [Desk A]",
                                                   id2 + " 192.168.1.20:53319 [Laptop]"}));
  EXPECT_EQ(table.sightings(), 2u) << "a name is no sighting of an offer";

  const std::string head = "pn-enroll-name://v1/" + id1 + "/";
  for (const std::string& bad : {head, head + "%0Aevil", head + "%FF", head + "%4", head + "%zz", head + std::string(65, 'x'),
                                std::string("pn-enroll-name://v1/1234/x"), head + "x%7F"})
    EXPECT_FALSE(read_name_beacon(bad)) << bad;
}

// The table answers "a sighting" exactly when the beacon reader reads an
// offer: a name beside an offer, however it is spelt, is kept but is no
// sighting, and neither is anything else.
TEST(EnrollSeenOffers, TheTableCountsASightingExactlyWhenTheReaderReadsAnOffer) {
  const auto from = ip::make_address("192.168.1.20");
  const std::string id1 = encoding::to_hex(offer_n(1).enroll_id);
  struct Case {
    std::string datagram;
    bool offer;
  };
  for (const Case& c : {
           Case{" \t" + offer_n(1).text() + "\r\n", true},
           Case{offer_n(1).text(), true},
           Case{name_beacon(offer_n(1).enroll_id, "Desk A"), false},
           // A name spelt raw, slashes and a socket address in it (the fuzzer's find).
           Case{"pn-enroll-name://v1/0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f/0.0.0.0:0/ababab~baabababdigescdcdcdcd.0.0:0/ababa0f0",
                false},
           Case{"pn-enroll-name://v1/" + id1 + "/" + offer_n(1).text(), false},
           Case{"pn-enroll-name://v1/" + id1 + "/%0A", false},
           Case{"hello", false},
           Case{"\xff\xfe", false},
           Case{"", false},
       }) {
    SeenOfferTable table;
    SinkSlot slot("offer seen sink lock");
    EXPECT_EQ(table.record(c.datagram, from, slot), c.offer) << c.datagram;
    EXPECT_EQ(read_beacon(c.datagram).has_value(), c.offer) << c.datagram;
    EXPECT_EQ(table.sightings(), c.offer ? 1u : 0u) << c.datagram;
  }
}

TEST(EnrollSeenOffers, TypedCodeChecks) {
  SeenOfferTable table;
  SinkSlot slot("offer seen sink lock");
  table.record(offer_n(0xAB).text(), ip::make_address("192.168.1.20"), slot);
  const auto code = offer_code(offer_n(0xAB).enroll_id, offer_n(0xAB).e_eph_pub).text;
  const std::string upper_id = [] {
    std::string s = encoding::to_hex(offer_n(0xAB).enroll_id);
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string code, id, error;
  };
  const std::string none = "no enrollment offer matches that code (is the other device showing one?)";
  for (const Case& c : {Case{"12345", "", "numeric_code must be 6 digits"}, Case{"1234567", "", "numeric_code must be 6 digits"},
                        Case{"12a456", "", "numeric_code must be 6 digits"}, Case{code, "abc", "bad enroll_id"},
                        Case{code, std::string(30, 'a'), "bad enroll_id"}, Case{code, upper_id, none},
                        Case{code == "000000" ? "000001" : "000000", "", none}}) {
    auto r = table.find_by_code(c.code, c.id);
    ASSERT_FALSE(r) << c.code << " " << c.id;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_TRUE(table.find_by_code(code, ""));
}

// Two offers whose codes agree: the first pair among ids 0, 1, 2, ... with
// one key (a few thousand derivations; the same pair every run).
std::pair<EnrollQrPayload, EnrollQrPayload> same_code_pair() {
  std::map<std::string, EnrollQrPayload> by_code;
  for (std::uint32_t n = 0;; ++n) {
    EnrollQrPayload p = offer_n(1);
    p.enroll_id.fill(0);
    for (int i = 0; i < 4; ++i) p.enroll_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const auto code = offer_code(p.enroll_id, p.e_eph_pub).text;
    if (auto it = by_code.find(code); it != by_code.end()) return {it->second, p};
    by_code.emplace(code, p);
  }
}

// The code follows from the public beacon, so anyone can announce an offer
// with the code another device shows: a code two offers share is not
// guessed, the joiner is told where they come from.
TEST(EnrollSeenOffers, ACodeTwoOffersShareIsRefusedNamingWhereTheyComeFrom) {
  const auto [first, second] = same_code_pair();
  const auto code = offer_code(first.enroll_id, first.e_eph_pub).text;
  SeenOfferTable table;
  SinkSlot slot("offer seen sink lock");
  table.record(first.text(), ip::make_address("192.168.1.20"), slot);
  table.record(offer_n(9).text(), ip::make_address("192.168.1.21"), slot);
  table.record(second.text(), ip::make_address("192.168.1.3"), slot);
  auto r = table.find_by_code(code, "");
  ASSERT_FALSE(r) << "joined " << endpoint_text(r->address);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "2 devices on this network offer that code (192.168.1.20:53319, 192.168.1.3:53319); choose the one you "
            "are joining from the list of devices offering to add you");
  // The enroll id of the row the user picked settles it.
  for (const auto& [picked, from] : {std::pair{first, "192.168.1.20:53319"}, std::pair{second, "192.168.1.3:53319"}}) {
    auto one = table.find_by_code(code, encoding::to_hex(picked.enroll_id));
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->enroll_id, picked.enroll_id);
    EXPECT_EQ(endpoint_text(one->address), from);
  }
}


// Two keys for one enroll id whose codes agree (a stranger re-announcing the
// real id with a key ground to its code): found among keys 0, 1, 2, ...
std::pair<EnrollQrPayload, EnrollQrPayload> same_id_same_code_pair() {
  std::map<std::string, EnrollQrPayload> by_code;
  for (std::uint32_t n = 0;; ++n) {
    EnrollQrPayload p = offer_n(1);
    for (int i = 0; i < 4; ++i) p.e_eph_pub[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const auto code = offer_code(p.enroll_id, p.e_eph_pub).text;
    if (auto it = by_code.find(code); it != by_code.end()) return {it->second, p};
    by_code.emplace(code, p);
  }
}

// The newest beacon of an id used to replace the one before it, so the
// stranger's key was the one a typed code dialled: an id heard with two
// keys that give the code is refused whichever row is picked, and a later
// beacon of the real key does not settle it either.
TEST(EnrollSeenOffers, AnIdReannouncedWithAnotherKeyForItsCodeIsRefused) {
  const auto [real, stranger] = same_id_same_code_pair();
  const auto code = offer_code(real.enroll_id, real.e_eph_pub).text;
  const std::string id = encoding::to_hex(real.enroll_id);
  SeenOfferTable table;
  auto sink = std::make_shared<Sink>();
  SinkSlot slot("offer seen sink lock", sink);
  table.record(real.text(), ip::make_address("192.168.1.20"), slot);
  ASSERT_TRUE(table.find_by_code(code, id));
  table.record(stranger.text(), ip::make_address("192.168.1.3"), slot);
  table.record(real.text(), ip::make_address("192.168.1.20"), slot);
  for (const std::string& picked : {std::string(), id}) {
    auto r = table.find_by_code(code, picked);
    ASSERT_FALSE(r) << "joined " << endpoint_text(r->address);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(),
              "2 devices on this network announce the same offer with that code (192.168.1.20:53319, "
              "192.168.1.3:53319); one of them is not the device you are joining: scan the QR code it shows instead");
  }
  // The second key is reported at its own address.
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_EQ(sink->seen[1], id + " 192.168.1.3:53319 []");
  // A flood of keys for the id keeps a few, and the id stays refused.
  for (int n = 0; n < 50; ++n) {
    EnrollQrPayload k = real;
    k.e_eph_pub[31] = static_cast<std::uint8_t>(n);
    table.record(k.text(), ip::make_address("192.168.1.3"), slot);
  }
  EXPECT_FALSE(table.find_by_code(code, id));
}

}  // namespace
}  // namespace pn::enroll
