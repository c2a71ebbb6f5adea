#pragma once
// The offers a joiner's discovery heard: each beacon's QR text, recorded
// at the address it came from (at most 64 enroll ids, the least recently
// seen making room; each with every key it was announced with, up to 4),
// and the lookup of a typed code among them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "services/enroll/qr.hpp"

namespace pn::enroll {

inline constexpr std::size_t kSeenOfferCap = 64;
inline constexpr std::size_t kSeenKeysPerOffer = 4;

using SinkSlot = Mutex<std::shared_ptr<EnrollOfferSeenListener>>;

// The offer a beacon datagram names: UTF-8, white space around it allowed,
// the QR text inside; nothing for anything else.
std::optional<EnrollQrPayload> read_beacon(std::string_view datagram);

// Beside its offer, an offering device names itself in a datagram of its own
// ("pn-enroll-name://v1/" the enroll id "/" the name, percent-encoded), so a
// joiner can list the offer by that name; a device that does not know the
// form drops it as it drops anything that is not an offer. The name is the
// device's to claim, like the address: the six words are what prove it.
inline constexpr std::string_view kNamePrefix = "pn-enroll-name://v1/";
inline constexpr std::size_t kOfferNameCap = 64;
std::string name_beacon(const std::array<std::uint8_t, 16>& enroll_id, std::string_view name);
// The enroll id (hex) and the name; nothing for anything else, or a name
// that is empty, over 64 bytes, not UTF-8 or holds control characters.
std::optional<std::pair<std::string, std::string>> read_name_beacon(std::string_view datagram);

class SeenOfferTable {
 public:
  // Records one datagram heard from `from`; true when it is a sighting of an
  // offer (what read_beacon reads), false for anything else. A name datagram
  // is kept for its offer but is no sighting, so it answers false too. A new
  // offer (or one evicted earlier), and a new key for one, is reported to the
  // sink.
  bool record(std::string_view datagram, const boost::asio::ip::address& from, SinkSlot& sink);
  // InvalidArgument "numeric_code must be 6 digits", "bad enroll_id", "no
  // enrollment offer matches that code (is the other device showing one?)",
  // and, when more than one seen offer has the code and no enroll id picks
  // one, the refusal that names their addresses: the code is public, so a
  // second offer with it may be anyone's. An enroll id announced with two
  // keys that both give the code is refused the same way, whatever id is
  // picked: a stranger can re-announce the id with a key ground to its code.
  Result<EnrollQrPayload> find_by_code(std::string_view code, std::string_view enroll_id) const;
  std::uint64_t sightings() const { return entries_.lock()->counter; }

 private:
  struct Seen {
    std::vector<EnrollQrPayload> offers;  // one per key, first heard first
    std::uint64_t last = 0;
  };
  struct Entries {
    std::unordered_map<std::string, Seen> map;
    // Names heard for enroll ids, as many as offers are kept.
    std::unordered_map<std::string, std::string> names;
    std::uint64_t counter = 0;
  };
  mutable Mutex<Entries> entries_{"seen offers lock"};
};

}  // namespace pn::enroll
