/*
 * Answers the nearby pairing flow's questions from the session's live parts and applies a finished
 * pairing to them. A part that may go away is locked at the start of the call; if it is gone, the
 * call returns nothing, fails with Cancelled or does nothing. When a pairing completes,
 * merge_paired_device clears the peer's entry in the pair-state tables and then folds the device's
 * list rows. The fold reads the stored pairing record, so that record must exist before the call.
 */
#include "session/wiring/pairing_sources.hpp"

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "session/tracked_tasks.hpp"

namespace pn::nearby_pairing {

void merge_paired_rows(unified::UnifiedHub& hub, PairingService& pairing, peers::Relations& relations,
                       const std::string& device_id) {
  auto record = pairing.record_for_peer(device_id);
  if (!record) return;
  // No value from check_own_device just means the device is not on this account; the rows are
  // merged either way, and the flag tells the hub which case it is.
  const bool same_account = relations.check_own_device(device_id).has_value();
  hub.merge_device_rows(device_id,
                        unified::PairedPeer{record->peer_name, record->peer_device_type, record->peer_device_pub},
                        same_account);
}

std::optional<pairing::LocalIdentity> PairingSources::local_identity() {
  auto nearby = p_.identity->keystore()->nearby_identity();
  if (!nearby) return std::nullopt;
  pairing::LocalIdentity me;
  me.device_seed = nearby->device_seed;
  me.device_pub = nearby->device_pub;
  const auto fp = crypto::sha256(nearby->tls_cert_der);
  std::copy(fp.begin(), fp.end(), me.tls_fp.begin());
  // Name and type are extras: with no certificate, or one whose body does not parse, they keep
  // their defaults and the identity is still returned.
  if (auto cert = p_.identity->self_cert()) {
    if (auto body = CertBody::from_cbor(cert->body)) {
      me.name = body->name;
      me.device_type = body->type;
    }
  }
  return me;
}

std::optional<boost::asio::ip::tcp::endpoint> PairingSources::advertised_lan_addr() {
  auto nearby = p_.nearby.lock();
  if (!nearby) return std::nullopt;
  auto a = nearby->advertised_addr();
  if (!a) return std::nullopt;
  return *a;
}

void PairingSources::merge_paired_device(const std::string& peer_id) {
  auto engine = p_.pair_state.lock();
  auto pairing = p_.pairing.lock();
  auto hub = p_.hub.lock();
  // All three are needed before anything changes, so a closing session does not drop the notice
  // without reaching the merge.
  if (!engine || !pairing || !hub) return;
  // A new pairing supersedes a notice still owed from the last unpair.
  engine->tables().remove(peer_id);
  merge_paired_rows(*hub, *pairing, *p_.relations, peer_id);
}

bool PairingSources::discoverable() { return p_.visibility->is_visible_now(); }

bool PairingSources::related_to(const std::string& device_id) { return p_.relations->classify(device_id).has_value(); }

Result<std::string> PairingSources::ble_address_for_alias(const std::string& device_id) {
  auto hub = p_.hub.lock();
  if (!hub) return fail(ErrorKind::Cancelled, "the core session is gone");
  auto reg = hub->registry.lock();
  return nearby::ble_address_for_alias(*reg, device_id, p_.clock->monotonic_ms());
}

// With the task list gone the task is destroyed unstarted, as an awaitable runs no code until it
// is spawned or awaited.
void PairingSources::spawn(boost::asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

std::optional<boost::asio::any_io_executor> PairingSources::executor() {
  auto runtime = p_.runtime.lock();
  if (!runtime) return std::nullopt;
  return runtime->executor();
}

}  // namespace pn::nearby_pairing
