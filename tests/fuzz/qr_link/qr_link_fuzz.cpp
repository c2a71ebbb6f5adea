// Fuzzes the link parsers: the quick-share QR link, the nearby pairing URI
// and the socket addresses a link carries. Beyond crashes: failures are
// Protocol, a quick link that reads writes out to a link that reads back
// and writes the same text, and a pairing URI that reads writes out (by the
// pairing link writer) to one that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/quick_share/link.hpp"

namespace {
namespace qs = pn::quick_share;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "qr_link_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qs::parse_socket_addr(text);

  if (const auto qr = qs::parse_qr(text)) {
    require(qr->addresses.size() <= qs::kMaxLinkAddresses, "more addresses than the cap");
    const auto written = qs::write_qr(*qr);
    const auto again = qs::parse_qr(written);
    require(again.has_value(), "a written quick link does not read back");
    require(qs::write_qr(*again) == written, "a quick link changed on its way through the writer");
  } else {
    require(qr.error().kind() == pn::ErrorKind::Protocol, "a quick link refused with another kind");
  }

  if (const auto pair = pn::nearby::parse_pairing_qr(text)) {
    const auto link = pn::pairing::pairing_link(pair->a, pair->nm, pair->ty, pair->dk, pair->fp, pair->n);
    const auto again = pn::nearby::parse_pairing_qr(link);
    require(again.has_value(), "a written pairing link does not read back");
    require(again->a == pair->a && again->nm == pair->nm && again->ty == pair->ty && again->dk == pair->dk &&
                again->fp == pair->fp && again->n == pair->n,
            "a pairing link changed on its way through the writer");
  } else {
    require(pair.error().kind() == pn::ErrorKind::Protocol, "a pairing link refused with another kind");
  }
  return 0;
}
