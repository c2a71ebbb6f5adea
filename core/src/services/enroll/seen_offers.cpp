/*
 * Reads the two kinds of datagram an offering device sends, its offer and its name, and keeps what
 * was heard in a table shared under one lock. record tries the name form first and then the offer
 * form, and the two meet through the enroll id in hex, in whichever order they arrive. The
 * listener is told after the table's lock is released. find_by_code later computes the code of the
 * stored offers and gives back an offer when exactly one matches.
 */
#include "services/enroll/seen_offers.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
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

// The result is a view into s, so the datagram must outlive it. Input of nothing but white space
// gives an empty view.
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

// A UTF-8 continuation byte has 10 as its top bits, and a cut that would land on one steps back to
// the start of its character. With a two-byte character at bytes 63 and 64, n goes from 64 to 63
// and that character is left out whole.
std::string name_beacon(const std::array<std::uint8_t, 16>& enroll_id, std::string_view name) {
  // Cut on a character boundary to the cap.
  std::size_t n = std::min(name.size(), kOfferNameCap);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string out(kNamePrefix);
  out += encoding::to_hex(enroll_id);
  out += '/';
  for (const unsigned char c : name.substr(0, n)) {
    // A space becomes "%20". One byte grows to at most three characters, which is what the length
    // check in read_name_beacon counts on.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> read_name_beacon(std::string_view datagram) {
  const auto text = trim(datagram);
  if (!text.starts_with(kNamePrefix)) return std::nullopt;
  const auto rest = text.substr(kNamePrefix.size());
  const auto slash = rest.find('/');
  // Sixteen bytes are 32 hex digits. A missing slash gives npos, which fails the same test.
  if (slash != 32 || !encoding::from_hex_array<16>(rest.substr(0, 32))) return std::nullopt;
  std::string id(rest.substr(0, 32));
  // Lower case gives both spellings of an id the same key in the table.
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto encoded = rest.substr(33);
  if (encoded.size() > kOfferNameCap * 3) return std::nullopt;
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    // Both digits must be there: for "%41" at i = 0, 2 < 3 holds, while for "%4" 2 < 2 does not
    // and the datagram is refused.
    auto byte = i + 2 < encoded.size() ? encoding::from_hex(encoded.substr(i + 1, 2)) : std::nullopt;
    if (!byte || byte->size() != 1) return std::nullopt;
    name += static_cast<char>((*byte)[0]);
    i += 2;
  }
  // Checked after decoding, because escapes can produce bytes that the encoded text does not show.
  if (name.empty() || name.size() > kOfferNameCap || !valid_utf8(name)) return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return std::nullopt;
  return std::pair{std::move(id), std::move(name)};
}

bool SeenOfferTable::record(std::string_view datagram, const asio::ip::address& from, SinkSlot& sink) {
  if (auto named = read_name_beacon(datagram)) {
    std::optional<std::string> address;
    {
      auto e = entries_.lock();
      auto it = e->names.find(named->first);
      // A device repeats its name, and an unchanged one must not be reported again.
      if (it != e->names.end() && it->second == named->second) return false;
      // The map has no order of age, so the name dropped is whichever comes first in it.
      if (it == e->names.end() && e->names.size() >= kSeenOfferCap) e->names.erase(e->names.begin());
      e->names.insert_or_assign(named->first, named->second);
      if (auto seen = e->map.find(named->first); seen != e->map.end() && !seen->second.offers.empty())
        address = endpoint_text(seen->second.offers.front().address);
    }
    // An offer listed already is told again, now by its name.
    if (address)
      if (std::shared_ptr<EnrollOfferSeenListener> s = *sink.lock()) s->on_offer_seen(named->first, *address, named->second);
    return false;
  }
  auto offer = read_beacon(datagram);
  if (!offer) return false;
  // The sender's own address replaces the one written in the offer; the port is still the offer's.
  offer->address = asio::ip::tcp::endpoint(from, offer->address.port());
  const std::string key = encoding::to_hex(offer->enroll_id);
  bool fresh = false;
  std::string name;
  {
    auto e = entries_.lock();
    // The counter doubles as a clock: a higher number means heard later, with no need of the
    // system time.
    const std::uint64_t n = ++e->counter;
    // Must be asked before e->map[key] below, which creates the entry.
    fresh = !e->map.contains(key);
    while (fresh && e->map.size() >= kSeenOfferCap) {
      auto oldest = e->map.begin();
      for (auto it = e->map.begin(); it != e->map.end(); ++it)
        if (it->second.last < oldest->second.last) oldest = it;
      e->map.erase(oldest);
    }
    Seen& seen = e->map[key];
    seen.last = n;
    // The newest beacon of a key says where it is now; another key for the
    // id is kept beside it, never in its place.
    auto same = std::find_if(seen.offers.begin(), seen.offers.end(),
                             [&](const EnrollQrPayload& o) { return o.e_eph_pub == offer->e_eph_pub; });
    if (same != seen.offers.end()) {
      *same = *offer;
    } else if (seen.offers.size() < kSeenKeysPerOffer) {
      // A fifth key for an id is not stored or reported, though the datagram still counts as a
      // sighting.
      seen.offers.push_back(*offer);
      fresh = true;
    }
    // The name may have come before the offer; if not, it stays empty here and the name branch
    // reports the offer again later.
    if (auto it = e->names.find(key); it != e->names.end()) name = it->second;
  }
  if (fresh) {
    // The copied pointer keeps the listener alive for the call, which runs with neither lock held.
    std::shared_ptr<EnrollOfferSeenListener> s = *sink.lock();
    if (s) s->on_offer_seen(key, endpoint_text(offer->address), name);
  }
  return true;
}

Result<EnrollQrPayload> SeenOfferTable::find_by_code(std::string_view code, std::string_view enroll_id) const {
  const auto invalid = [](std::string text) { return fail(enroll_pn(EnrollErrorKind::InvalidInput, std::move(text))); };
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string_view::npos)
    return invalid("numeric_code must be 6 digits");
  if (!enroll_id.empty() && !encoding::from_hex_array<16>(enroll_id)) return invalid("bad enroll_id");
  std::vector<EnrollQrPayload> matches;
  std::size_t ids = 0;
  {
    auto e = entries_.lock();
    for (const auto& [key, seen] : e->map) {
      if (!enroll_id.empty() && key != enroll_id) continue;
      bool counted = false;
      for (const auto& offer : seen.offers) {
        if (offer_code(offer.enroll_id, offer.e_eph_pub).text != code) continue;
        matches.push_back(offer);
        // Counts an id once however many of its keys match. One id with two matching keys gives
        // ids = 1 against 2 matches, the first refusal below; two ids with one key each give 2
        // against 2, the second.
        if (!std::exchange(counted, true)) ++ids;
      }
    }
  }
  if (matches.empty()) return invalid("no enrollment offer matches that code (is the other device showing one?)");
  if (matches.size() == 1) return matches.front();
  std::vector<std::string> where;
  for (const auto& m : matches) where.push_back(endpoint_text(m.address));
  // The map's order is arbitrary, so sorting keeps the message the same from call to call.
  std::sort(where.begin(), where.end());
  if (ids < matches.size())
    return invalid(fmt::format(
        "{} devices on this network announce the same offer with that code ({}); one of them is not the device you "
        "are joining: scan the QR code it shows instead",
        matches.size(), fmt::join(where, ", ")));
  return invalid(fmt::format(
      "{} devices on this network offer that code ({}); choose the one you are joining from the list of devices "
      "offering to add you",
      matches.size(), fmt::join(where, ", ")));
}

}  // namespace pn::enroll
