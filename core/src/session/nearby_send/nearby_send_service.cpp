/*
 * Opens sends to nearby devices, runs their transfers, and retries those that failed and were
 * parked. An opening checks the request, finds the peer's address and pairing, and climbs a ladder
 * of anchors on the session's runtime; send_paired then drives the handshake over an anchor, and
 * held_send takes the finished handle back out. Retries come in through run_retry, which reuses
 * the same driver behind RetryHost. The parked sends, the retrying flags and the table of running
 * openings are shared between threads, so a cancel or a stop can reach work that has not yet begun
 * its transfer.
 */
#include "session/nearby_send/nearby_send_service.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/nearby_error.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/snapshot/snapshot.hpp"
#include "services/sessions/outbound/lan_rung.hpp"
#include "services/sessions/outbound/own_device_send.hpp"
#include "services/sessions/outbound/parked_resume.hpp"
#include "services/sessions/sender/start.hpp"
#include "transfer/hello_size.hpp"

namespace pn::nearby_send {

namespace {

// Joined to the host of a pairing ceremony when no better address is known; the port the ceremony
// came from is dropped.
constexpr std::uint16_t kControlPort = 53318;
// The limit is inclusive: 4096 files pass and 4097 are refused.
constexpr std::size_t kMaxSendFiles = 4096;

// The shared answer when the context hands out no wire, ladder host or heal any more, or when the
// runtime ended a task before its result.
PnError closed() { return PnError::internal("the core session is closed"); }

// Copies out of the stored record, which stays as it is. The pairing key goes into a SecretKey32
// of its own.
outbound::NearbyPairing nearby_pairing_of(const PairingRecord& r) {
  outbound::NearbyPairing p;
  p.peer_name = r.peer_name;
  p.keys.own_eph_pub = r.own_eph_pub;
  p.keys.peer_device_pub = r.peer_device_pub;
  p.keys.transcript_hash = r.transcript_hash;
  p.keys.pairing_key = crypto::SecretKey32(r.pairing_key);
  p.peer_tls_cert_fp = r.peer_tls_cert_fp;
  return p;
}

}  // namespace

// The driver's view: the wire side of the send, the running sends' ids and
// the sender session's registry of this service.
class NearbySendService::DriverHost final : public outbound::NearbySendHost {
 public:
  // Holds the service by plain reference, so a DriverHost must not outlive it. run_driver keeps
  // the host in its own coroutine frame for the length of one drive.
  DriverHost(NearbySendService& service, std::shared_ptr<outbound::NearbySendWire> wire)
      : service_(service), wire_(std::move(wire)) {}

  Result<outbound::LocalNearbyIdentity> nearby_identity() override { return wire_->nearby_identity(); }
  Result<outbound::SessionId> random_session_id() override { return wire_->random_session_id(); }
  outbound::ActiveSendIds& active_send_ids() override { return service_.parts_.active_ids; }
  void begin_negotiation(const std::string& key, std::optional<std::string> label,
                         std::shared_ptr<TransferEventListener> listener) override {
    wire_->begin_negotiation(key, std::move(label), std::move(listener));
  }
  void end_negotiation(const std::string& key) override { wire_->end_negotiation(key); }
  void record_control_lane(const std::string& key, outbound::AnchorClass cls) override {
    wire_->record_control_lane(key, cls);
  }
  std::vector<control::Candidate> own_candidates() override { return wire_->own_candidates(); }
  bool ble_handle_known(const std::string& peer) override { return wire_->ble_handle_known(peer); }
  void accept_ble_salt_advert(const std::string& peer) override { wire_->accept_ble_salt_advert(peer); }
  ControlTransportHandle seal_for_peer(const std::string& peer, const outbound::PairingKeys& keys,
                                       ControlTransportHandle inner) override {
    return wire_->seal_for_peer(peer, keys, std::move(inner));
  }
  boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(paths::SendPathInput input) override {
    return wire_->run_send_path(std::move(input));
  }
  boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override {
    return wire_->webrtc_candidate();
  }
  std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& peer, paths::ProbeSession session) override {
    return wire_->peer_wifi_for(peer, std::move(session));
  }
  bool is_unpair_guarded(const std::string& peer) override { return service_.relations_->unpair_guarded(peer); }
  PnError unpaired_peer_error(const std::string& peer) override {
    return service_.relations_->unpaired_peer_error(peer);
  }
  void accept_salt_advert(const std::string& peer, const control::SealSaltAdv& advert) override {
    wire_->accept_salt_advert(peer, advert);
  }
  void record_peer_mirror(const std::string& peer, const std::string& key,
                          const std::shared_ptr<control::MirrorEngine>& mirror,
                          std::shared_ptr<TransferEventListener> listener) override {
    wire_->record_peer_mirror(peer, key, mirror, std::move(listener));
  }
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) override {
    wire_->start_send_bridge(mirror, std::move(bridge));
  }
  outbound::UnknownPeerVerdict unknown_peer(const std::string& peer, const std::optional<std::string>& ble_id) override {
    return wire_->unknown_peer(peer, ble_id);
  }
  boost::asio::awaitable<Status> send_hello(ControlTransportHandle wire, control::SessionHello hello) override {
    return wire_->send_hello(std::move(wire), std::move(hello));
  }
  boost::asio::awaitable<Result<std::string>> await_ack(ControlTransportHandle wire, outbound::PairingKeys keys,
                                                        outbound::SessionId sid) override {
    return wire_->await_ack(std::move(wire), std::move(keys), sid);
  }
  // Asks the service and not the wire directly, because the service puts its own registry into the
  // parts.
  outbound::NearbySessionParts session_parts() override { return service_.session_parts(*wire_); }

 private:
  NearbySendService& service_;
  const std::shared_ptr<outbound::NearbySendWire> wire_;
};

// The parked-send retry's view: the service's state and the context.
class NearbySendService::RetryHost final : public outbound::ResumeHost {
 public:
  // Owns the service, so a retry keeps it alive until the last holder of this host lets go. The
  // previous session may be null; ended_meanwhile allows for that.
  RetryHost(std::shared_ptr<NearbySendService> service, std::shared_ptr<sessions::SenderSession> previous)
      : service_(std::move(service)), previous_(std::move(previous)) {}
  bool shutting_down() override { return service_->stopped(); }
  Result<outbound::ControlAnchor> dial_lan_anchor(const std::string& peer) override {
    return service_->context_->dial_lan_anchor(peer);
  }
  // Reads the key store at each call, so a retry works with the pairing as it stands now, and gets
  // none if the record has gone since the send was parked.
  std::optional<outbound::NearbyPairing> pairing_of(const std::string& peer) override {
    auto record = service_->keys_->pairing(peer);
    if (!record) return std::nullopt;
    return nearby_pairing_of(*record);
  }
  Result<outbound::SendHandlePtr> drive(outbound::NearbySendRequest request) override {
    return service_->drive(std::move(request));
  }
  // Not every failure counts: outbound::peer_went_offline judges from the anchor class and the
  // error, and the context hears of the peer only if it agrees.
  void on_peer_offline(const std::string& peer, outbound::AnchorClass cls, const PnError* error) override {
    if (outbound::peer_went_offline(cls, error)) service_->context_->peer_offline(peer);
  }
  Status start_session(std::shared_ptr<sessions::SendSessionHandle> handle,
                       std::vector<sessions::OutgoingFile> files) override {
    SafeRuntime& runtime = service_->context_->runtime();
    if (ended_meanwhile(handle->session_id())) {
      // Cancelled while the retry dialled: the peer hears of it, nothing runs.
      (void)runtime.block_on(handle->session()->end(0));
      return handle->session()->check_not_cancelled();
    }
    // The lock lasts for this statement alone, so the watch is called without it. The local copy
    // also means that the watch told of the start is the one told of the end, even if
    // set_resumed_send_watch swaps it during the transfer.
    std::shared_ptr<sessions::ResumedSendWatch> watch = *service_->parts_.resumed_watch.lock();
    if (watch) watch->started(handle, files);
    // A cancel between the check above and the table entry: ended before it runs.
    if (ended_meanwhile(handle->session_id())) (void)runtime.block_on(handle->session()->end(0));
    // Reached also by a send that was just ended above, so that its negotiation is closed and the
    // watch gets an end for the start it heard.
    Status done = service_->run_send_session(*handle, std::move(files));
    if (watch) watch->ended(handle);
    return done;
  }
  void park(const std::string& peer, std::vector<sessions::OutgoingFile> files, std::shared_ptr<TransferEventListener> sink,
            Id16 sid, std::int64_t now_ms, sessions::DeliveredFiles delivered, std::optional<PnError> untold) override {
    // A cancel that came during the retry must not put the send back among the parked ones, where
    // the peer's next appearance would start it again. The sink, if there is one, is told of the
    // cancel instead.
    if (service_->retry_cancelled(encoding::to_hex(sid))) {
      if (sink) sink->on_transfer_cancelled(encoding::to_hex(sid), false);
      return;
    }
    auto standing = service_->context_->standing();
    sessions::park_failed_send(*service_->parts_.parked, *standing, peer, std::move(files), std::move(sink), sid, now_ms,
                               std::move(delivered), std::move(untold));
  }
  std::int64_t wall_ms() override { return service_->context_->clock().unix_now_ms(); }

 private:
  // Two things can end a send while its retry dials: a cancel or a stop, which sets the flag in
  // the retrying table, and the end of the earlier session the retry follows.
  bool ended_meanwhile(const std::string& session_id) {
    return service_->retry_cancelled(session_id) || (previous_ && previous_->state() == sessions::SendState::Ended);
  }

  const std::shared_ptr<NearbySendService> service_;
  const std::shared_ptr<sessions::SenderSession> previous_;
};

NearbySendService::NearbySendService(std::shared_ptr<NearbySendContext> context, peers::PeerViews peers)
    : context_(std::move(context)),
      relations_(std::move(peers.relations)),
      keys_(std::move(peers.keys)),
      addresses_(std::move(peers.addresses)) {}

// Clears what async_stop set, so resume_parked_send and new openings are let through again.
void NearbySendService::start() { stopped_.store(false); }

void NearbySendService::async_stop() {
  // Set before the openings are collected. An opening that registers too late to be collected then
  // sees the flag in joined and aborts itself.
  stopped_.store(true);
  // Released after the lock: its owner may be going away with the session.
  std::shared_ptr<sessions::ResumedSendWatch> watch = std::exchange(*parts_.resumed_watch.lock(), nullptr);
  {
    auto retrying = parts_.retrying.lock();
    // The entries are marked and left in place: each run_retry removes its own when it returns,
    // and until then retry_cancelled answers true for it.
    for (auto& [id, cancelled] : *retrying) cancelled = true;
  }
  // The table is moved out under its lock and the aborts run after the lock is released, so an
  // opening that ends at that moment can take the lock to erase its entry.
  std::map<std::uint64_t, std::function<void()>> openings = std::move(*openings_.lock());
  for (auto& [_, abort] : openings) abort();
}

bool NearbySendService::stopped() { return stopped_.load(); }

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::open_send_session(
    std::string device_id, std::vector<control::NearbyFileDesc> files, std::shared_ptr<TransferEventListener> listener,
    std::optional<std::vector<outbound::Rung>> rungs) {
  return on_runtime(shared_from_this(), std::move(device_id), std::move(files), std::move(listener), std::move(rungs));
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::open_ble_command_send(
    std::string device_id, std::vector<control::NearbyFileDesc> files, std::shared_ptr<TransferEventListener> listener) {
  // No rungs are given and the last argument is true: a device of this account without a nearby
  // record goes over the own-device ladder. Any other peer falls through to the path
  // open_send_session takes, with the rung order worked out there.
  return on_runtime(shared_from_this(), std::move(device_id), std::move(files), std::move(listener), std::nullopt, true);
}

// The opening is a task of the session's runtime, whatever runs the caller;
// the caller's coroutine waits for it without holding a thread.
boost::asio::awaitable<NearbySendService::Opened> NearbySendService::on_runtime(
    std::shared_ptr<NearbySendService> self, std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, std::optional<std::vector<outbound::Rung>> rungs,
    bool own_device_ladder) {
  SafeRuntime& runtime = self->context_->runtime();
  // The task gets the shared pointer by copy, so the service lives until the opening is done even
  // if the caller drops its own hold.
  auto task = runtime.spawn(opening(self, std::move(device_id), std::move(files), std::move(listener), std::move(rungs),
                                    own_device_ladder));
  auto opened = co_await task.join();
  // The runtime ended before the opening did.
  if (!opened) co_return fail(closed());
  co_return std::move(*opened);
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::opening(
    std::shared_ptr<NearbySendService> self, std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, std::optional<std::vector<outbound::Rung>> rungs,
    bool own_device_ladder) {
  NearbySendService& s = *self;
  // Comes before the lookups, so a revoked device is refused even when a pairing record for it
  // still exists.
  if (s.relations_->revoked(device_id)) co_return fail(PnError::unknown_device(device_id));
  if (files.size() > kMaxSendFiles) co_return fail(PnError::invalid_argument("too many files in send session"));
  if (files.empty()) co_return fail(PnError::invalid_argument("no files in nearby send session"));
  // The hello carries every block hash; its line is bounded by this budget.
  std::size_t blocks = 0;
  // The limit is on the sum over the files. Three files with 10, 0 and 5 hashes count as 15
  // blocks, and a sum equal to the limit still passes.
  for (const auto& f : files) blocks += f.block_hashes.size();
  if (blocks > transfer::kMaxSessionBlocks)
    co_return fail(PnError::invalid_argument(fmt::format("too many blocks in send session ({} of at most {})", blocks,
                                                         transfer::kMaxSessionBlocks)));
  // The device's LAN control address, when one is known, and its pairing;
  // none for a device of this account, which takes the certificate lane.
  std::optional<boost::asio::ip::tcp::endpoint> addr;
  std::optional<outbound::NearbyPairing> paired;
  auto found = s.keys_->nearby_record(device_id);
  // A nearby record takes precedence: with one, even a caller that asked for the own-device ladder
  // goes on to the paired path below. Without one, the device must pass the account check.
  if (own_device_ladder && !found && s.relations_->check_own_device(device_id)) {
    auto host = s.context_->ladder_host(s, std::nullopt);
    auto heal = s.context_->heal();
    if (!host || !heal) co_return fail(closed());
    auto sid = host->random_session_id();
    if (!sid) co_return fail(sid.error());
    outbound::OwnDeviceLadder send{device_id, *sid, std::make_shared<std::atomic<bool>>(true), std::move(files),
                                   std::move(listener)};
    // The ladder works through references to the host and the heal, which this frame owns until
    // the await returns.
    co_return co_await s.held_send(co_await outbound::run_own_device_send(*host, *heal, std::move(send)));
  }
  // The address learnt in pairing is tried before the one in the address book. Both may be
  // missing, and the pairing stays empty, which the ladder host takes to mean a device of this
  // account.
  if (!found && s.relations_->check_own_device(device_id)) {
    addr = s.addresses_->pairing_addr(device_id);
    if (!addr) addr = s.addresses_->book_control_addr(device_id);
  } else if (!found) {
    // A peer whose quick share has ended gets a message of its own instead of the general unpaired
    // error. An empty name is shown as "that device", and a longer one is cut to its first 32
    // characters.
    if (auto ended = s.context_->ended_quick_share(device_id)) {
      std::string shown = ended->empty() ? std::string("that device") : obs::snapshot::first_chars(*ended, 32);
      co_return fail(PnError::protocol(fmt::format("quick share with {} ended \u2014 ask for a new code", shown)));
    }
    // A closed session reports that it is closed, and does not blame the peer for being unpaired.
    if (!s.context_->wire()) co_return fail(closed());
    co_return fail(s.relations_->unpaired_peer_error(device_id));
  } else {
    addr = s.addresses_->pairing_addr(device_id);
    // A quick share's address is where its ceremony came from: the device
    // serves its control port on that host.
    if (!addr && found->peer_addr) addr = boost::asio::ip::tcp::endpoint(found->peer_addr->address(), kControlPort);
    paired = nearby_pairing_of(found->record);
  }

  Clock& clock = s.context_->clock();
  outbound::PeerAddrEntry entry;
  entry.addr = addr;
  // Stamped with the present time, so lan_rung_order sees an address of practically no age,
  // whenever it was really learnt.
  entry.recorded_ms = clock.monotonic_ms();
  outbound::LadderRequest request;
  request.peer = device_id;
  // Rungs named by the caller are used as they are. Otherwise the order is derived from the peer
  // and its address, with nothing passed for the address when none was found.
  request.rungs = rungs ? std::move(*rungs)
                        : outbound::lan_rung_order(device_id, entry.addr ? std::optional(entry) : std::nullopt,
                                                   clock.monotonic_ms());
  // False because no session id was agreed beforehand on this path; friend_opening sets it to true
  // when its caller brings one.
  request.preagreed_allowed = std::make_shared<std::atomic<bool>>(false);
  request.files = std::move(files);
  request.listener = std::move(listener);
  auto host = s.context_->ladder_host(s, std::move(paired));
  if (!host) co_return fail(closed());
  co_return co_await s.over_ladder(std::move(host), std::move(request));
}

// Runs an opening as a runtime task that async_stop can abort. The entry is made before the stop
// flag is read: a stop either finds the entry in the table or has already set the flag, so no
// order of the two lets the task slip by.
boost::asio::awaitable<NearbySendService::Opened> NearbySendService::joined(std::shared_ptr<NearbySendService> self,
                                                                          SafeRuntime& runtime,
                                                                          boost::asio::awaitable<Opened> opening) {
  auto task = std::make_shared<JoinHandle<Opened>>(runtime.spawn(std::move(opening)));
  const std::uint64_t id = self->next_opening_.fetch_add(1);
  self->openings_.lock()->emplace(id, [task] { task->abort(); });
  if (self->stopped()) task->abort();  // a stop between the check and the entry
  auto opened = co_await task->join();
  // After a stop the table has already been emptied, and erasing a missing id does nothing.
  self->openings_.lock()->erase(id);
  // An aborted task yields no result, so the caller of a stopped opening gets the closed error.
  if (!opened) co_return fail(closed());
  co_return std::move(*opened);
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::open_offer_send(
    std::string device_id, std::vector<control::NearbyFileDesc> files, std::shared_ptr<TransferEventListener> listener,
    outbound::SessionId session_id) {
  auto self = shared_from_this();
  return joined(self, context_->runtime(),
                offer_opening(self, std::move(device_id), std::move(files), std::move(listener), session_id));
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::open_friend_send(
    std::string device_id, std::vector<control::NearbyFileDesc> files, std::shared_ptr<TransferEventListener> listener,
    crypto::PublicKey32 friend_key, std::optional<outbound::SessionId> session_id) {
  auto self = shared_from_this();
  return joined(self, context_->runtime(), friend_opening(self, std::move(device_id), std::move(files), std::move(listener),
                                                    friend_key, session_id));
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::offer_opening(
    std::shared_ptr<NearbySendService> self, std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, outbound::SessionId session_id) {
  NearbySendService& s = *self;
  if (files.empty()) co_return fail(PnError::invalid_argument("no files in nearby send session"));
  // An offer goes to devices of this account alone, and the check's own error is passed on
  // unchanged.
  if (auto own = s.relations_->check_own_device(device_id); !own) co_return fail(own.error());
  auto host = s.context_->ladder_host(s, std::nullopt);
  auto heal = s.context_->heal();
  if (!host || !heal) co_return fail(closed());
  // Uses the session id the caller gave, where the own-device branch of opening draws a random
  // one.
  outbound::OwnDeviceLadder send{device_id, session_id, std::make_shared<std::atomic<bool>>(true), std::move(files),
                                 std::move(listener)};
  co_return co_await s.held_send(co_await outbound::run_own_device_send(*host, *heal, std::move(send)));
}

boost::asio::awaitable<NearbySendService::Opened> NearbySendService::friend_opening(
    std::shared_ptr<NearbySendService> self, std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, crypto::PublicKey32 friend_key,
    std::optional<outbound::SessionId> session_id) {
  NearbySendService& s = *self;
  if (s.relations_->revoked(device_id)) co_return fail(PnError::unknown_device(device_id));
  if (files.empty()) co_return fail(PnError::invalid_argument("no files in nearby send session"));
  if (files.size() > kMaxSendFiles) co_return fail(PnError::invalid_argument("too many files in send session"));
  // The ladder host gets no pairing here; the friend's public key is handed to the ladder itself
  // further down.
  auto host = s.context_->ladder_host(s, std::nullopt);
  if (!host) co_return fail(closed());
  outbound::LadderRequest request;
  request.peer = device_id;
  // The flag and the id go together: with an id the flag is true and the request carries it,
  // without one the flag is false and the request's id is left untouched.
  request.preagreed_allowed = std::make_shared<std::atomic<bool>>(session_id.has_value());
  if (session_id) request.preagreed_session_id = *session_id;
  request.files = std::move(files);
  request.listener = std::move(listener);
  co_return co_await s.held_send(co_await outbound::run_friend_ladder(*host, std::move(request), friend_key,
                                                                      std::make_shared<std::atomic<bool>>(false)));
}

// Takes the host by ownership, so it stays in this frame until the ladder, which holds a reference
// to it, has finished.
boost::asio::awaitable<NearbySendService::Opened> NearbySendService::over_ladder(
    std::unique_ptr<outbound::LadderHost> host, outbound::LadderRequest request) {
  co_return co_await held_send(co_await outbound::run_anchor_ladder(*host, std::move(request)));
}

// Turns the ladder's result back into a session handle. send_paired wraps its handle in a HeldSend
// for this purpose; a started send of another type cannot give one and becomes an internal error.
boost::asio::awaitable<NearbySendService::Opened> NearbySendService::held_send(Result<outbound::StartedSendPtr> started) {
  if (!started) co_return fail(started.error());
  auto* held = dynamic_cast<HeldSend*>(started->get());
  if (!held) co_return fail(PnError::internal("the ladder carried a send of another kind"));
  co_return held->handle;
}

Result<outbound::SendHandlePtr> NearbySendService::drive(outbound::NearbySendRequest request) {
  // block_on holds the calling thread until the drive is done. On a runtime worker that would take
  // away a thread the drive itself may need.
  async_runtime::refuse_on_runtime_worker("driving a nearby send");
  return context_->runtime().block_on(run_driver(std::move(request)));
}

boost::asio::awaitable<Result<outbound::SendHandlePtr>> NearbySendService::run_driver(
    outbound::NearbySendRequest request) {
  // The wire is fetched anew for each drive, so one that begins after the session closed fails
  // here before anything is sent.
  auto wire = context_->wire();
  if (!wire) co_return fail(closed());
  DriverHost host(*this, std::move(wire));
  co_return co_await outbound::drive_nearby_send(host, std::move(request));
}

boost::asio::awaitable<Result<outbound::StartedSendPtr>> NearbySendService::send_paired(
    outbound::AnchorSend send, outbound::NearbyPairing pairing) {
  outbound::NearbySendRequest req;
  req.peer = send.peer;
  req.anchor = send.anchor.transport;
  req.anchor_class = send.anchor.cls;
  req.pairing.peer_name = pairing.peer_name;
  req.pairing.keys.own_eph_pub = pairing.keys.own_eph_pub;
  req.pairing.keys.peer_device_pub = pairing.keys.peer_device_pub;
  req.pairing.keys.transcript_hash = pairing.keys.transcript_hash;
  req.pairing.keys.pairing_key = pairing.keys.pairing_key;
  req.pairing.peer_tls_cert_fp = pairing.peer_tls_cert_fp;
  req.files = std::move(send.files);
  req.listener = std::move(send.listener);
  // The anchor's label is passed on whatever its class.
  req.ble_connection_id = send.anchor.label;
  auto handle = co_await run_driver(std::move(req));
  // Reads the anchor class and the peer from the send after its files and listener were moved out;
  // those two fields are still intact. The lambda captures by reference and must finish before
  // this frame goes on.
  if (outbound::peer_went_offline(send.anchor.cls, handle ? nullptr : &handle.error()))
    async_runtime::run_blocking([&] { context_->peer_offline(send.peer); });
  if (!handle) co_return fail(handle.error());
  co_return std::make_shared<HeldSend>(std::shared_ptr<sessions::SendSessionHandle>(std::move(*handle)));
}

outbound::NearbySessionParts NearbySendService::session_parts(outbound::NearbySendWire& wire) {
  outbound::NearbySessionParts p = wire.session_parts();
  // Everything else comes from the wire; the registry is replaced by this service's own, the one
  // its retries and sessions share.
  p.registry = parts_.registry;
  return p;
}

Status NearbySendService::run_send_session(const sessions::SendSessionHandle& handle,
                                           std::vector<sessions::OutgoingFile> files) {
  // The call lasts for the whole transfer, so it belongs on a thread that may block.
  async_runtime::refuse_on_runtime_worker("running a send session");
  auto wire = context_->wire();
  if (!wire) return fail(closed());
  sessions::StartSessionDeps deps;
  deps.books = context_->books();
  deps.standing = context_->standing();
  deps.parked = parts_.parked;
  // The callback holds the service weakly, so a stored callback does not keep it alive. If the
  // service is gone when a retry falls due, the job is still handed to resume_parked_send, with no
  // host.
  std::weak_ptr<NearbySendService> weak = weak_from_this();
  deps.retry_now = [weak](sessions::ParkedRetryJob job) -> Status {
    if (auto self = weak.lock()) return self->run_retry(std::move(job));
    return outbound::resume_parked_send(nullptr, std::move(job));
  };
  Status done = sessions::start_session(handle, std::move(files), std::nullopt, std::nullopt, deps);
  // The driver's negotiation in the guidance registry ends with the transfer.
  wire->end_negotiation(handle.session_id());
  return done;
}

Result<ControlTransportHandle> NearbySendService::dial_sibling_anchor(const std::string& peer) {
  auto anchor = context_->dial_lan_anchor(peer);
  if (!anchor) return fail(anchor.error());
  // An anchor can open and still carry no control transport. That counts as a failure here, since
  // the caller asked for the transport.
  if (!anchor->transport) return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::NoCertKexResponder)));
  return anchor->transport;
}

Result<ControlTransportHandle> NearbySendService::dial_sibling_any(const std::string& peer) {
  async_runtime::refuse_on_runtime_worker("dialling a sibling");
  auto lan = dial_sibling_anchor(peer);
  if (lan) return lan;
  // Holds the error to return if nothing opens. If the LAN fails, Bluetooth LE reports an error
  // and the relay is skipped, the caller gets the Bluetooth LE error, because a skipped rung
  // leaves it unchanged.
  PnError last = lan.error();
  // Off the LAN, the sibling's Bluetooth LE link, then the signalling relay.
  auto ladder = context_->ladder_host(*this, std::nullopt);
  for (const auto rung : {outbound::Rung::Ble, outbound::Rung::Server}) {
    auto opened = context_->runtime().block_on(ladder->open_rung(peer, rung));
    if (auto* o = std::get_if<outbound::Opened>(&opened); o && o->anchor.transport) return o->anchor.transport;
    if (auto* no = std::get_if<outbound::NotOpened>(&opened)) last = no->error;
  }
  return fail(std::move(last));
}

bool NearbySendService::retry_cancelled(const std::string& session_id) {
  auto retrying = parts_.retrying.lock();
  auto it = retrying->find(session_id);
  // An id that is not being retried counts as not cancelled.
  return it != retrying->end() && it->second;
}

// One retry of a parked or handed-over send, to its end; a cancel of its
// id while it dials reaches it through `retrying`.
Status NearbySendService::run_retry(sessions::ParkedRetryJob job) {
  auto host = std::make_shared<RetryHost>(shared_from_this(), job.previous);
  // The id is read before the job is moved into the retry. Its hex form is the key that
  // cancel_parked_send, awaits_retry and retry_cancelled look up.
  const std::string id = encoding::to_hex(job.send.session_id);
  // Entered before the dial starts, because a cancel can reach the retry through this entry alone
  // once the send has left the parked ones. It stays until the retry returns, so it covers the
  // transfer as well.
  parts_.retrying.lock()->emplace(id, false);
  Status done = outbound::resume_parked_send(host, std::move(job));
  parts_.retrying.lock()->erase(id);
  return done;
}

void NearbySendService::set_resumed_send_watch(std::shared_ptr<sessions::ResumedSendWatch> watch) {
  std::shared_ptr<sessions::ResumedSendWatch> replaced;  // released after the lock
  // Locals are destroyed in reverse order: the slot's lock goes first and the replaced watch after
  // it, so the watch's destructor may itself call into the service. A null argument clears the
  // slot.
  auto slot = parts_.resumed_watch.lock();
  replaced = std::exchange(*slot, std::move(watch));
}

bool NearbySendService::cancel_parked_send(const std::string& session_id) {
  // The id must be the hex form of 16 bytes; any other text is answered with false and changes
  // nothing.
  auto id = encoding::from_hex_array<16>(session_id);
  if (!id) return false;
  // Taking the send out is what stops the retry: once removed, resume_parked_send can no longer
  // find it.
  auto parked = parts_.parked->take_session(*id);
  if (!parked) {
    // A retry that is dialling or handshaking ends before its transfer starts.
    auto retrying = parts_.retrying.lock();
    // Looks up the re-encoded id and not the caller's text, so the key has the form run_retry
    // stored.
    auto it = retrying->find(encoding::to_hex(*id));
    if (it == retrying->end()) return false;
    // Only marks the retry; RetryHost reads the mark before it starts the session or parks the
    // send again. A second cancel while the retry still runs returns true as well.
    it->second = true;
    return true;
  }
  log::info(log_targets::svc_nearby, {{"session", session_id.substr(0, 8)}},
            "parked send cancelled by the user: it is not retried");
  if (parked->sink) parked->sink->on_transfer_cancelled(session_id, false);
  return true;
}

// True while the send is parked and also while its retry runs, even one already marked as
// cancelled, until run_retry removes the entry.
bool NearbySendService::awaits_retry(const std::string& session_id) {
  auto id = encoding::from_hex_array<16>(session_id);
  if (!id) return false;
  if (parts_.parked->holds_session(*id)) return true;
  return parts_.retrying.lock()->contains(encoding::to_hex(*id));
}

bool NearbySendService::resume_parked_send(const std::string& peer_device_id) {
  // A stopped service takes nothing from the parked sends, so they stay there.
  if (stopped()) return false;
  auto standing = context_->standing();
  if (!standing) return false;
  std::weak_ptr<NearbySendService> weak = weak_from_this();
  // The jobs may run after this call has returned, so they hold the service weakly; one that finds
  // it gone still gets its job finished without a host.
  return sessions::resume_for_peer(*parts_.parked, *standing, peer_device_id, [weak](sessions::ParkedRetryJob job) {
    if (auto self = weak.lock())
      (void)self->run_retry(std::move(job));
    else
      (void)outbound::resume_parked_send(nullptr, std::move(job));
  });
}

}  // namespace pn::nearby_send
