#pragma once
// The nearby send service of the core session: the opening of a send
// session to a device over the anchor ladder, the driver's run over an
// opened anchor, the run of a session's transfer, and the parked sends with
// their retries. It owns the send state (`SendParts`); what it asks of the
// program comes through its context, who a device is and where through the
// peers service.
//
// The opening of a send is a coroutine its caller awaits: from its checks
// to the peer's answer it is one task on the session's runtime (the
// ladder, the driver and the exchanges below it are awaited). The verbs
// that drive or run a send block their caller until the peer answered or
// the transfer ended: they are for plain threads and end the process when
// called on a runtime worker, where they would stall the runtime their own
// steps run on.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "session/nearby_send/context.hpp"
#include "session/nearby_send/send_parts.hpp"
#include "session/nearby_send/send_verbs.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/peers/peers.hpp"

namespace pn::nearby_send {

// A send the ladder carried: the registered sender session.
class HeldSend final : public outbound::StartedSend {
 public:
  explicit HeldSend(std::shared_ptr<sessions::SendSessionHandle> h) : handle(std::move(h)) {}
  std::string session_id_hex() const override { return handle->session_id(); }
  std::shared_ptr<sessions::SendSessionHandle> handle;
};

class NearbySendService : public SiblingAnchors,
                          public OutboundSends,
                          public SendVerbs,
                          public std::enable_shared_from_this<NearbySendService> {
 public:
  NearbySendService(std::shared_ptr<NearbySendContext> context, peers::PeerViews peers);
  NearbySendService(const NearbySendService&) = delete;
  NearbySendService& operator=(const NearbySendService&) = delete;

  void start();
  // A parked send is no longer retried, and a retry that is dialling ends
  // before its transfer; sends already running run to their end.
  void async_stop();

  using Opened = Result<std::shared_ptr<sessions::SendSessionHandle>>;
  // The send session to a paired device, a live quick share or a device of
  // this account, over `rungs` or the ladder's own order. It runs on the
  // session's runtime whatever executor awaits it, and holds this service
  // until it ends.
  boost::asio::awaitable<Opened> open_send_session(std::string device_id, std::vector<control::NearbyFileDesc> files,
                                                   std::shared_ptr<TransferEventListener> listener,
                                                   std::optional<std::vector<outbound::Rung>> rungs);
  // The Bluetooth LE send command's send: to another device of this account
  // over the own-device ladder (Ble, Lan, Server) inside the lane heal; to
  // any other device as open_send_session does.
  boost::asio::awaitable<Opened> open_ble_command_send(std::string device_id,
                                                       std::vector<control::NearbyFileDesc> files,
                                                       std::shared_ptr<TransferEventListener> listener) override;
  // The send of an accepted offer to another device of this account: the
  // own-device ladder inside the lane heal, with the offer's session id on
  // its first anchor, so the receiver knows the session as the offer's.
  boost::asio::awaitable<Opened> open_offer_send(std::string device_id, std::vector<control::NearbyFileDesc> files,
                                                 std::shared_ptr<TransferEventListener> listener,
                                                 outbound::SessionId session_id);
  // A live send to a friend's device over the friend ladder with the friend
  // account's key; `session_id`, when given, goes to its sends.
  boost::asio::awaitable<Opened> open_friend_send(std::string device_id, std::vector<control::NearbyFileDesc> files,
                                                  std::shared_ptr<TransferEventListener> listener,
                                                  crypto::PublicKey32 friend_key,
                                                  std::optional<outbound::SessionId> session_id);
  // Blocking. Runs an opened session's transfer to its end.
  Status run_send_session(const sessions::SendSessionHandle& handle, std::vector<sessions::OutgoingFile> files);

  // Blocking. The driver over an opened anchor to a paired peer.
  Result<outbound::SendHandlePtr> drive(outbound::NearbySendRequest request);
  // A paired send over an anchor the ladder opened; a relay anchor whose
  // peer went offline takes its relay presence away.
  boost::asio::awaitable<Result<outbound::StartedSendPtr>> send_paired(outbound::AnchorSend send,
                                                                       outbound::NearbyPairing pairing);
  // The sender session's parts over the wire side, with this registry.
  outbound::NearbySessionParts session_parts(outbound::NearbySendWire& wire);
  // Blocking. A device of this account's LAN control anchor, for the
  // exchanges that dial a sibling (NoCertKexResponder when none opens).
  Result<ControlTransportHandle> dial_sibling_anchor(const std::string& peer) override;
  Result<ControlTransportHandle> dial_sibling_any(const std::string& peer) override;

  // The peer was seen again: retries its parked send on a thread of its own.
  bool resume_parked_send(const std::string& peer_device_id);
  // Who hears of a parked send running again, and of that run's end.
  void set_resumed_send_watch(std::shared_ptr<sessions::ResumedSendWatch> watch) override;
  // The user cancelled a parked send, or its retry that is dialling.
  bool cancel_parked_send(const std::string& session_id) override;
  // The send under this id has no outcome yet: it is parked, or its retry
  // is dialling or handshaking.
  bool awaits_retry(const std::string& session_id) override;

  std::shared_ptr<sessions::SendSessionRegistry> send_sessions() const { return parts_.registry; }
  // The send sessions as the diagnostics and the journal state list them.
  std::shared_ptr<SendParts::SendViews> send_views() const { return parts_.send_views; }
  // When the peer's send was parked (wall clock, ms), if one is.
  std::optional<std::int64_t> parked_at(const std::string& peer) { return parts_.parked->parked_at(peer); }
  bool is_active_outbound_send(const std::string& session_id) override {
    return parts_.active_ids.contains(session_id);
  }
  outbound::ActiveSendIds& active_send_ids() { return parts_.active_ids; }
  // Whether the last send ladder to each device found no local data path,
  // and if so whether a relay route was open then; the page's local-path
  // offers read it.
  outbound::RelayHintBook& relay_hints() override { return parts_.relay_hints; }
  SendParts& parts() { return parts_; }

 private:
  class DriverHost;
  class RetryHost;
  static boost::asio::awaitable<Opened> on_runtime(std::shared_ptr<NearbySendService> self, std::string device_id,
                                                   std::vector<control::NearbyFileDesc> files,
                                                   std::shared_ptr<TransferEventListener> listener,
                                                   std::optional<std::vector<outbound::Rung>> rungs,
                                                   bool own_device_ladder = false);
  static boost::asio::awaitable<Opened> opening(std::shared_ptr<NearbySendService> self, std::string device_id,
                                                std::vector<control::NearbyFileDesc> files,
                                                std::shared_ptr<TransferEventListener> listener,
                                                std::optional<std::vector<outbound::Rung>> rungs,
                                                bool own_device_ladder);
  boost::asio::awaitable<Opened> held_send(Result<outbound::StartedSendPtr> started);
  static boost::asio::awaitable<Opened> offer_opening(std::shared_ptr<NearbySendService> self, std::string device_id,
                                                      std::vector<control::NearbyFileDesc> files,
                                                      std::shared_ptr<TransferEventListener> listener,
                                                      outbound::SessionId session_id);
  static boost::asio::awaitable<Opened> friend_opening(std::shared_ptr<NearbySendService> self, std::string device_id,
                                                       std::vector<control::NearbyFileDesc> files,
                                                       std::shared_ptr<TransferEventListener> listener,
                                                       crypto::PublicKey32 friend_key,
                                                       std::optional<outbound::SessionId> session_id);
  // The opening as a task of its own, aborted by async_stop(): an opening
  // still dialling when the session closes would hold it past the close.
  static boost::asio::awaitable<Opened> joined(std::shared_ptr<NearbySendService> self, SafeRuntime& runtime,
                                               boost::asio::awaitable<Opened> opening);
  boost::asio::awaitable<Opened> over_ladder(std::unique_ptr<outbound::LadderHost> host,
                                             outbound::LadderRequest request);
  boost::asio::awaitable<Result<outbound::SendHandlePtr>> run_driver(outbound::NearbySendRequest request);
  Status run_retry(sessions::ParkedRetryJob job);
  bool retry_cancelled(const std::string& session_id);
  bool stopped();

  const std::shared_ptr<NearbySendContext> context_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<peers::Keys> keys_;
  const std::shared_ptr<peers::Addresses> addresses_;
  SendParts parts_;
  std::atomic<bool> stopped_{false};
  // The openings running now, each by its abort.
  Mutex<std::map<std::uint64_t, std::function<void()>>> openings_{"nearby send openings lock"};
  std::atomic<std::uint64_t> next_opening_{0};
};

}  // namespace pn::nearby_send
