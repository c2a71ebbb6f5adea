// Fuzzes what anyone on the LAN or behind a camera hands a joiner: the
// enrollment QR text, the socket address inside it, and a beacon datagram
// through the seen-offer table and the typed-code lookup. Beyond crashes:
// failures are InvalidArgument; a QR text that reads writes out to one that
// reads back to the same offer and the same text; a beacon that reads is
// recorded at the sender's address and found again by its own code; a name
// datagram that reads is no sighting, writes out to one that reads back to
// the same name, and names its offer to the sink.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/qr.hpp"
#include "services/enroll/seen_offers.hpp"

namespace {
namespace en = pn::enroll;
namespace ip = boost::asio::ip;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "enroll_beacon_fuzz: %s\n", what);
  std::abort();
}

bool same(const en::EnrollQrPayload& a, const en::EnrollQrPayload& b) {
  return a.enroll_id == b.enroll_id && a.address == b.address && a.e_eph_pub == b.e_eph_pub &&
         a.e_device_pub == b.e_device_pub;
}

class Sink final : public pn::EnrollOfferSeenListener {
 public:
  void on_offer_seen(std::string id, std::string address, std::string name) override {
    told.push_back(id + " " + address + " " + name);
  }
  std::vector<std::string> told;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto ep = en::parse_endpoint(text)) {
    const auto written = en::endpoint_text(*ep);
    const auto again = en::parse_endpoint(written);
    require(again.has_value() && *again == *ep, "a written socket address does not read back");
  }

  if (const auto qr = en::EnrollQrPayload::parse(text)) {
    const auto written = qr->text();
    const auto again = en::EnrollQrPayload::parse(written);
    require(again.has_value(), "a written QR text does not read back");
    require(same(*again, *qr) && again->text() == written, "a QR text changed on its way through the writer");
  } else {
    require(qr.error().kind() == pn::ErrorKind::InvalidArgument, "a QR text refused with another kind");
    require(qr.error().message().starts_with("enroll QR: "), "a QR refusal without its prefix");
  }

  en::SeenOfferTable table;
  en::SinkSlot sink("offer seen sink lock");
  const auto from = ip::make_address_v4("192.168.7.9");
  const auto beacon = en::read_beacon(text);
  require(table.record(text, from, sink) == beacon.has_value(), "the table and the beacon reader disagree");
  require(table.sightings() == (beacon ? 1u : 0u), "a sighting counted for a datagram that is no offer");
  if (beacon) {
    const auto code = en::offer_code(beacon->enroll_id, beacon->e_eph_pub).text;
    const auto found = table.find_by_code(code, pn::encoding::to_hex(beacon->enroll_id));
    require(found.has_value(), "a recorded offer is not found by its own code");
    require(found->address == ip::tcp::endpoint(from, beacon->address.port()), "an offer recorded at another address");
  }

  if (const auto named = en::read_name_beacon(text)) {
    const auto id = pn::encoding::from_hex_array<16>(named->first);
    require(id.has_value() && pn::encoding::to_hex(*id) == named->first, "a name read for an id not in lowercase hex");
    require(en::read_name_beacon(en::name_beacon(*id, named->second)) == named, "a written name does not read back");
    // Told to the sink at its offer's address, once the offer is there.
    en::EnrollQrPayload offer;
    offer.enroll_id = *id;
    offer.address = ip::tcp::endpoint(from, 53319);
    offer.e_eph_pub.fill(1);
    offer.e_device_pub.fill(2);
    auto sink_seen = std::make_shared<Sink>();
    en::SinkSlot told("offer seen sink lock", sink_seen);
    en::SeenOfferTable with_offer;
    require(with_offer.record(offer.text(), from, told), "an offer's own text is no sighting");
    require(!with_offer.record(text, from, told), "a name counted as a sighting");
    require(sink_seen->told.size() == 2 && sink_seen->told.back() == named->first + " 192.168.7.9:53319 " + named->second,
            "a name not told at its offer's address");
  }

  // The typed code and the enroll id as the page hands them over.
  const std::string_view code = text.substr(0, std::min<std::size_t>(6, text.size()));
  const std::string_view id = text.substr(code.size());
  if (const auto looked = table.find_by_code(code, id); !looked)
    require(looked.error().kind() == pn::ErrorKind::InvalidArgument, "a lookup refused with another kind");
  return 0;
}
