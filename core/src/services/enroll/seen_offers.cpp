#include "services/enroll/seen_offers.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/line_wire.hpp"

namespace pn::enroll {

namespace asio = boost::asio;

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<EnrollQrPayload> read_beacon(std::string_view datagram) {
  if (!valid_utf8(datagram)) return std::nullopt;
  auto offer = EnrollQrPayload::parse(trim(datagram));
  if (!offer) return std::nullopt;
  return *offer;
}

bool SeenOfferTable::record(std::string_view datagram, const asio::ip::address& from, SinkSlot& sink) {
  auto offer = read_beacon(datagram);
  if (!offer) return false;
  offer->address = asio::ip::tcp::endpoint(from, offer->address.port());
  const std::string key = encoding::to_hex(offer->enroll_id);
  bool fresh = false;
  {
    auto e = entries_.lock();
    const std::uint64_t n = ++e->counter;
    fresh = !e->map.contains(key);
    while (fresh && e->map.size() >= kSeenOfferCap) {
      auto oldest = e->map.begin();
      for (auto it = e->map.begin(); it != e->map.end(); ++it)
        if (it->second.last < oldest->second.last) oldest = it;
      e->map.erase(oldest);
    }
    e->map.insert_or_assign(key, Seen{*offer, n});
  }
  if (fresh) {
    std::shared_ptr<EnrollOfferSeenListener> s = *sink.lock();
    if (s) s->on_offer_seen(key, endpoint_text(offer->address), "");
  }
  return true;
}

Result<EnrollQrPayload> SeenOfferTable::find_by_code(std::string_view code, std::string_view enroll_id) const {
  const auto invalid = [](std::string text) { return fail(enroll_pn(EnrollErrorKind::InvalidInput, std::move(text))); };
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string_view::npos)
    return invalid("numeric_code must be 6 digits");
  if (!enroll_id.empty() && !encoding::from_hex_array<16>(enroll_id)) return invalid("bad enroll_id");
  std::vector<EnrollQrPayload> matches;
  {
    auto e = entries_.lock();
    for (const auto& [key, seen] : e->map) {
      if (!enroll_id.empty() && key != enroll_id) continue;
      if (offer_code(seen.offer.enroll_id, seen.offer.e_eph_pub).text == code) matches.push_back(seen.offer);
    }
  }
  if (matches.empty()) return invalid("no enrollment offer matches that code (is the other device showing one?)");
  if (matches.size() == 1) return matches.front();
  std::vector<std::string> where;
  for (const auto& m : matches) where.push_back(endpoint_text(m.address));
  std::sort(where.begin(), where.end());
  return invalid(fmt::format(
      "{} devices on this network offer that code ({}); choose the one you are joining from the list of devices "
      "offering to add you",
      matches.size(), fmt::join(where, ", ")));
}

}  // namespace pn::enroll
