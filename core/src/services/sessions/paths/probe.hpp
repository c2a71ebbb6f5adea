#pragma once
// The candidate probe loop: walks the receiver's "lan-host" candidates (at
// most eight), dials each LAN control address and proves over the new wire
// that the far end holds the session key. The first that passes is the
// confirmed data address (its IP, port 53317) with the wire it opened.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/lan_watch_host.hpp"

namespace pn::paths {

inline constexpr std::size_t kProbeBudget = 8;
inline constexpr std::chrono::milliseconds kProbeAttemptLimit{4'000};
inline constexpr std::uint16_t kDataPlanePort = 53317;
inline constexpr std::string_view kLanHost = "lan-host";
inline constexpr std::string_view kNoLanCandidateConfirmed = "no LAN candidate confirmed a data path";

// Dials a LAN control address.
class LanDialer {
 public:
  virtual ~LanDialer() = default;
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) = 0;
};

// "1.2.3.4:53318" or "[fe80::1]:53318", no zone; nothing for anything else.
std::optional<PeerAddr> parse_socket_addr(std::string_view text);
// How texts name an address ("1.2.3.4:53318", "[fe80::1]:53318").
std::string socket_addr_text(const PeerAddr& addr);

struct ProbeSession {
  control::SessionId16 session_id{};
  crypto::SecretKey32 session_key;
};

using control::lan_watch::ConfirmedLanWire;

// The loop itself; the dialer, clock and random source outlive the awaitable.
boost::asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate> candidates,
                                                                   LanDialer& dialer, ProbeSession session,
                                                                   std::shared_ptr<Clock> clock,
                                                                   crypto::RandomSource& random = crypto::os_random());

// The loop as the core session's candidate prober, over one dialer.
class LanCandidateProber final : public control::lan_watch::CandidateProber {
 public:
  LanCandidateProber(std::shared_ptr<LanDialer> dialer, std::shared_ptr<Clock> clock)
      : dialer_(std::move(dialer)), clock_(std::move(clock)) {}

  boost::asio::awaitable<Result<ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate> candidates,
                                                                     control::SessionId16 session_id,
                                                                     crypto::SecretKey32 session_key) override;

 private:
  std::shared_ptr<LanDialer> dialer_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace pn::paths
