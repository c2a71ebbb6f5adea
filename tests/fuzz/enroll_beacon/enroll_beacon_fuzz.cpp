// Fuzzes what anyone on the LAN or behind a camera hands a joiner: the
// enrollment QR text, the socket address inside it, and a beacon datagram
// through the seen-offer table and the typed-code lookup. Beyond crashes:
// failures are InvalidArgument; a QR text that reads writes out to one that
// reads back to the same offer and the same text; a beacon that reads is
// recorded at the sender's address and found again by its own code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

  // The typed code and the enroll id as the page hands them over.
  const std::string_view code = text.substr(0, std::min<std::size_t>(6, text.size()));
  const std::string_view id = text.substr(code.size());
  if (const auto looked = table.find_by_code(code, id); !looked)
    require(looked.error().kind() == pn::ErrorKind::InvalidArgument, "a lookup refused with another kind");
  return 0;
}
