/*
 * Carries out what the quick-share service asks of the rest of the session: opening sockets,
 * asking for a code, dialing, and ending old sessions. A sender is made in two steps:
 * prepare_sender checks the link's age, builds a session from this device's identity and loads it
 * with the code's values, and dial then runs such a session in the background against a LAN
 * address. supersede ends quick-share records but spares peers whose transfer is busy, while
 * end_running stops live sends and receivers for the peers it is given.
 */
#include "session/wiring/quick_share_sources.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "services/sessions/live_receivers.hpp"
#include "services/sessions/sender/session.hpp"
#include "session/discovery/discovery_sockets.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/tracked_tasks.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::quick_share {

void QuickShareSources::idle_sweep() { (void)p_.pairing->quick_share_idle_sweep(); }

Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> QuickShareSources::open_discovery_socket(std::uint16_t port) {
  auto sockets = p_.sockets.lock();
  if (!sockets) return fail(ErrorKind::Internal, "the session has closed");
  auto socket = sockets->open_socket(port);
  if (!socket) return std::unexpected(socket.error());
  return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::move(*socket));
}

Result<std::string> QuickShareSources::ask_code(const boost::asio::ip::tcp::endpoint& addr, const std::string& code) {
  auto runtime = p_.runtime.lock();
  if (!runtime) return fail(ErrorKind::Internal, "the session has closed");
  // Blocks the calling thread until the exchange finishes, which is why it needs the runtime alive
  // and not just a place to spawn.
  return runtime->block_on(quick_code::ask_over_tcp(p_.clock, addr, code));
}

std::optional<boost::asio::ip::tcp::endpoint> QuickShareSources::lan_addr() {
  auto nearby = p_.nearby.lock();
  if (!nearby) return std::nullopt;
  auto addr = nearby->advertised_addr();
  if (!addr) return std::nullopt;
  return *addr;
}

std::optional<pairing::LocalIdentity> QuickShareSources::local_identity() { return p_.identity->local_identity(); }

void QuickShareSources::dial(pairing::SendingSession session, boost::asio::ip::tcp::endpoint target) {
  // The lambda captures nothing and takes everything by value, so the coroutine's frame owns the
  // service, dialer and session. A capture would live in the temporary lambda, which is destroyed
  // before the task has finished.
  spawn([](std::shared_ptr<PairingService> svc, std::shared_ptr<transports::lan::ControlDialer> dialer,
           pairing::SendingSession session, boost::asio::ip::tcp::endpoint target) -> boost::asio::awaitable<void> {
    (void)co_await pairing::run_lan_dial(std::move(svc), std::move(dialer), std::move(session), target);
  }(p_.pairing, std::make_shared<transports::lan::ControlDialer>(p_.clock), std::move(session), target));
}

void QuickShareSources::end_running(std::vector<std::string> peers) {
  auto end_sends = [](std::shared_ptr<sessions::SendSessionRegistry> registry,
                      std::vector<std::string> peers) -> boost::asio::awaitable<void> {
    auto op = registry->end_quick_share(std::move(peers));
    co_await std::move(op);
  };
  auto runtime = p_.runtime.lock();
  // This goes to the runtime itself, not to the tracked tasks. The coroutine owns the registry
  // reference until the end completes, and peers is copied because the receivers below still need
  // it.
  if (auto sends = p_.sends.lock(); runtime && sends) (void)runtime->spawn(end_sends(std::move(sends), peers));
  if (p_.receivers) sessions::end_live_receivers(peers, *p_.receivers);
}

void QuickShareSources::supersede() {
  for (const auto& peer : p_.share->session_peers()) {
    // The busy check uses the state that results from applying the sweep event, not one read
    // beforehand, so the decision and the table agree. A busy peer keeps its record and the loop
    // goes on to the next.
    if (sm::is_busy(p_.transfers->apply_event(peer, sm::PeerTransferEvent::sweep()))) {
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "SPARING a quick share session: its transfer is still running (d-0c9olg)");
      continue;
    }
    if (!p_.addresses->ble_handle(peer))
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "ended quick share session held no BLE link to release");
    // The log line depends on end_record reporting that it ended something; a peer whose record is
    // already gone passes silently.
    if (p_.share->end_record(peer, QuickShareEndReason::LocalEnd))
      log::info(log_targets::svc_quick_share, {{"peer", peer.substr(0, 16)}},
                "ended the previous quick share session — a new code or a fresh scan supersedes it (d-0ctshl)");
  }
}

// InvalidArgument once the link is past `exp` + 60 s.
Result<PreparedSender> QuickShareSources::prepare_sender(const QuickShareQr& qr, bool typed) {
  const auto now = static_cast<std::uint64_t>(p_.clock->unix_now_ms());
  // The end instant itself already counts as expired. This runs before the identity is read or a
  // session is built, so a stale link costs nothing more.
  if (now >= link_grace_end(qr.exp))
    return fail(PnError::invalid_argument("quick-share QR has expired — ask for a fresh code"));
  auto me = local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  auto session = pairing::new_session(pairing::PairingMode::QuickSend, *me,
                                      pairing::EngineDeps{nullptr, p_.clock, &p_.pairing->sas_counter()});
  {
    // The engine stays locked while the expected values, the words rule and the proof are set, so
    // nobody sees it half prepared. The inner block ends the lock before the session is moved into
    // the result.
    auto e = session.engine->lock();
    e->stage_expected(qr.dk, qr.fp, qr.n, qr.ek);
    // A typed code always compares the words.
    e->set_words_required(typed);
    // The proof is computed from the code's qr.n together with this hello's pairing id, key and
    // mode, so the hello has to be read first and the proof belongs to this one session.
    const auto hello = e->hello();
    e->set_quick_proof(encoding::base64url_encode(quick_proof(qr.n, hello.pairing_id, hello.s_eph_pub, hello.mode)));
  }
  return PreparedSender{std::move(session), pairing::device_id_of(qr.dk)};
}

void QuickShareSources::spawn(boost::asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

std::shared_ptr<QuickShareService> make_quick_share_service(QuickShareSourcesParts parts) {
  // These copies are taken first because parts is moved in the same call that passes them, and the
  // order in which arguments are evaluated is not fixed.
  auto clock = parts.clock;
  auto share = parts.share;
  auto addresses = parts.addresses;
  return std::make_shared<QuickShareService>(std::make_shared<QuickShareSources>(std::move(parts)),
                                             std::move(addresses), std::move(clock), std::move(share));
}

}  // namespace pn::quick_share
