#pragma once
// The pair-state exchange as a service of the core session: answering and
// checking pair-checks, received carriers, unpairing and the unknown-peer
// NACK. It keeps its tables in a PairStateService and reaches the rest of
// the session only through its context.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/session_owner.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/pair_state/message.hpp"
#include "session/pair_state/context.hpp"
#include "session/pair_state/lines.hpp"
#include "session/pair_state/pair_state_service.hpp"
#include "session/pair_state/pair_state_verbs.hpp"
#include "session/peers/peers.hpp"

namespace pn::pair_state {

inline constexpr std::string_view kMalformedPairStateLine =
    "[pellun/pair-state] dropping malformed pair-state carrier on conn {}";

// An unpair notice is delivered over a LAN connection only once the peer
// proved the pairing key there: its seal-salt advert within this long.
inline constexpr std::int64_t kNoticeProofLimitMs = 5'000;
// The peer's sealed answer to the notice, within this long.
inline constexpr std::int64_t kNoticeAnswerLimitMs = 10'000;
// Rounds of one delivery run over the peer's addresses, the first waits
// between them, and how soon a sighting may start the next round.
inline constexpr int kNoticeRounds = 4;
inline constexpr std::int64_t kNoticeRetryMs = 10'000;
inline constexpr std::int64_t kNoticeKickSpacingMs = 3'000;
// Where the peer was heard last: this many addresses, two of each host (its
// /24, its /64), so one host's aliases cannot push another's out.
inline constexpr std::size_t kNoticeHeardAddrs = 8;
inline constexpr std::size_t kNoticeHeardPerHost = 2;
// An address where something answered without proving the pairing key (a
// forger announcing the peer's id) is not tried, nor taken as heard, for
// this long; at most this many such addresses are kept per peer.
inline constexpr std::int64_t kNoticeRefusedMs = 60'000;
inline constexpr std::size_t kNoticeRefusedAddrs = 64;

class PairStateEngine : public PairStateLines,
                        public PairStateVerbs,
                        public PairStateNotices,
                        public std::enable_shared_from_this<PairStateEngine> {
 public:
  // Who a peer is, its pairing key and its control address come from `peers`.
  PairStateEngine(std::shared_ptr<PairStateContext> context, peers::PeerViews peers, std::shared_ptr<Clock> clock,
                  std::shared_ptr<StorageBackend> storage);

  // Loads the outbox a previous run left.
  void start();
  // No background send starts after it; what is queued stays in the outbox.
  void async_stop();

  PairStateService& tables() const { return *tables_; }
  // The outbox as the tools flush and count it.
  boost::asio::awaitable<void> flush_outbox(std::string peer_id, ControlTransportHandle transport) override;
  std::size_t outbox_depth() override;

  // ---- received lines and heartbeats -------------------------------------------------
  // A malformed carrier is written to standard error with its connection and
  // dropped; a sound one is handled and its answer, if any, sent back.
  boost::asio::awaitable<void> handle_line(PairStateLine line) override;
  // One heartbeat tick: at most one pair-check per interval to a paired peer.
  boost::asio::awaitable<void> run_heartbeat(std::string peer_id, ControlTransportHandle transport);

  // ---- the pieces ----------------------------------------------------------------------
  std::optional<ControlMessage> handle_carrier(const std::string& conn_label, const std::string& peer_id,
                                               const std::string& payload) override;
  ControlMessage answer_pair_check(const std::string& peer_id, std::span<const std::uint8_t> nonce);
  void accept_pair_ack(const std::string& peer_id, std::span<const std::uint8_t> proof);
  // The pair-check of one heartbeat (its nonce recorded as outstanding).
  std::optional<ControlMessage> heartbeat_check(const std::string& peer_id);

  // Delivers the peer's live notices over a LAN control connection on which
  // the peer proves the pairing key, trying `heard` (where the peer was just
  // heard) with its other addresses, all at once; the notices leave the
  // outbox only on the peer's sealed answer. A failed round is tried again a
  // few times; a run already going takes `heard` and tries it soon. An
  // address that answered without the proof is passed over for a while, so
  // a forger's sightings cannot keep the peer's own address from its turn.
  void deliver_notices(const std::string& peer_id, std::optional<boost::asio::ip::tcp::endpoint> heard) override;
  void deliver_notices(const std::string& peer_id) { deliver_notices(peer_id, std::nullopt); }
  // A notice that came sealed on a LAN connection from the paired peer; the
  // answer to seal back (the peer no longer holds the pairing) once it was
  // taken, nothing when it was not (a transfer runs, no proof).
  std::optional<ControlMessage> answer_lan_notice(const std::string& peer_id, const std::string& payload) override;
  // The paired peer whose proof the "unpair" carrier holds, for a carrier that
  // opened a LAN connection no one is known on; other kinds are not taken.
  std::optional<std::string> lan_unpair_sender(const std::string& payload) override;

  // Removes the pairing here and, when `tell` (not for the peer's own unpair),
  // queues the proven "unpair" for the peer (unless a transfer with it runs or
  // it is a device of this account). Whether a record was removed.
  bool unpair_peer(const std::string& peer_id, bool tell = true);
  // The same, reporting "unpaired" when a record was removed.
  bool unpair_device(const std::string& peer_id);

  // Every unknown-peer NACK: honoured only on a connection where the peer
  // proved the pairing key; elsewhere counted, and three distinct connections
  // downgrade the pairing locally ("pair-lost").
  Status receive_unknown_peer_nack(const std::string& peer_id, const std::optional<std::string>& conn_id,
                                   bool own_reply) override;
  Status on_unknown_peer_nack(const std::string& peer_id, bool own_reply) override;
  void honour_unknown_peer_nack(const std::string& peer_id);

 private:
  enum class Gate : std::uint8_t { Proceed, Busy, Exempt };
  Gate peer_gate(const std::string& peer_id, const sm::PeerTransferEvent& event);
  void spawn(boost::asio::awaitable<void> task);
  // A verified "unpair" from the peer: applied unless a transfer runs.
  enum class Unpaired : std::uint8_t { Applied, NoRecord, BadProof, Deferred };
  Unpaired apply_unpair(const std::string& peer_id, const PairStateMessage& message);

  struct Delivery {
    bool running = false;
    bool kicked = false;
    std::deque<boost::asio::ip::tcp::endpoint> heard;
    std::int64_t last_round_ms = 0;
    // Addresses that did not prove the key, until when they are passed over.
    std::map<boost::asio::ip::tcp::endpoint, std::int64_t> refused;
    // Puts `addr` first among the heard ones; whether it was there already.
    bool hear(const boost::asio::ip::tcp::endpoint& addr);
    bool passed_over(const boost::asio::ip::tcp::endpoint& addr, std::int64_t now_ms) const;
    void pass_over(const boost::asio::ip::tcp::endpoint& addr, std::int64_t now_ms);
  };
  enum class Reached : std::uint8_t { Delivered, NoAnswer, NotProven };
  // Where a notice may find the peer: its pairing's addresses, then every
  // other address a send would dial, on the control port.
  std::vector<boost::asio::ip::tcp::endpoint> notice_addrs(const std::string& peer_id);
  static boost::asio::awaitable<void> deliver_run(std::weak_ptr<PairStateEngine> weak, std::string peer_id);
  static boost::asio::awaitable<Reached> deliver_at(std::shared_ptr<PairStateContext> context,
                                                    std::shared_ptr<Clock> clock, std::string peer_id,
                                                    boost::asio::ip::tcp::endpoint addr,
                                                    std::vector<std::string> payloads);
  // One round: every address at once; whether one took the notices.
  static boost::asio::awaitable<bool> deliver_round(std::weak_ptr<PairStateEngine> weak,
                                                    std::shared_ptr<PairStateContext> context,
                                                    std::shared_ptr<Clock> clock, std::string peer_id,
                                                    std::vector<boost::asio::ip::tcp::endpoint> addrs,
                                                    std::vector<std::string> payloads);

  const std::shared_ptr<PairStateContext> context_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<peers::Keys> keys_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<PairStateService> tables_;
  std::atomic<bool> stopped_{false};
  Mutex<BoundedMap<Delivery>> deliveries_{"notice delivery lock", kPeerCap};
};

}  // namespace pn::pair_state
