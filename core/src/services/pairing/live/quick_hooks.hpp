#pragma once
// What the pairing layer asks of quick share, which installs itself here:
// answering a quick-code request, handing over the armed window's engine for
// a quick-send hello, claiming the session a verified quick-send ceremony
// made, its words, and the outcome of the handshake.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "services/pairing/live/ceremony.hpp"
#include "services/pairing/live/pump.hpp"
#include "services/pairing/pairing_record.hpp"

namespace pn::pairing {

class QuickShareHooks {
 public:
  virtual ~QuickShareHooks() = default;
  // The offer line answering a quick-code request line from `requester`
  // (its address); nothing when no armed window answers it.
  virtual std::optional<std::string> answer_code(std::string_view line, std::string_view requester) = 0;
  // A fresh engine of the armed window this hello from `source` (its
  // address) proves it reached; the window stays armed until a ceremony
  // through it completes. ProtocolViolation when none matches, or while
  // another ceremony holds the window.
  virtual PairingResult<SharedEngine> take_for_hello(const NearbyPairHello& hello, std::string_view source) = 0;
  // The peer id of the quick-share session a verified quick-send ceremony claims.
  virtual PairingResult<std::string> claim_session(const std::string& pairing_id,
                                                   const std::optional<boost::asio::ip::tcp::endpoint>& peer_addr,
                                                   const PairingRecord& record) = 0;
  virtual void sas_ready(const std::string& pairing_id, std::vector<std::string> words) = 0;
  virtual void report_outcome(const std::string& window_id, std::optional<PairingAbortReason> reason,
                              const PumpOutcome& outcome) = 0;
  // The pairing of the peer's quick-share record valid now (its activity
  // touched, the idle ones swept); nothing when none is.
  virtual std::optional<PairingRecord> live_record(const std::string& peer_id) = 0;
};

}  // namespace pn::pairing
