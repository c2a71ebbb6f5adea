#pragma once
// The seed-epoch exchange between two devices of one account: each side
// announces its epoch, the side ahead sends the rotation records the other
// lacks, the side behind waits for them. Both ends share the reconcile step;
// the initiator also runs the key exchange and seals the channel first.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/identity/rotation/codec.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/cert/device_cert.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn::seed_rotation {

using Records = std::vector<control::AccountRotateWire>;

inline constexpr std::chrono::seconds kExchangeLimit{10};
inline constexpr std::chrono::seconds kRecordsWait{10};

// The rotation store as the exchange reads it, opened afresh by each call.
class EpochSource {
 public:
  virtual ~EpochSource() = default;
  virtual Result<rotation::codec::VersionedU64> epoch() = 0;
  // The stored records that strictly win over `theirs`, oldest first.
  virtual Result<Records> records_newer_than(const rotation::codec::VersionedU64& theirs) = 0;
};

// The records received (empty unless this device was behind). A pending
// certificate (a sibling admitted only on the promise of a newer chain)
// must come with a higher rev than ours.
boost::asio::awaitable<Result<Records>> reconcile_epochs(EpochSource& store, ControlTransportHandle sealed, Clock& clock,
                                                         std::string peer, rotation::codec::VersionedU64 ours,
                                                         rotation::codec::VersionedU64 theirs,
                                                         std::optional<SignedCertBody> pending_cert);

// The responder: the sibling's announce came in over the sealed channel;
// answer with ours, then reconcile (a sibling admitted pending the chain
// must be ahead).
boost::asio::awaitable<Result<Records>> answer_seed_epoch(EpochSource& store, ControlTransportHandle sealed,
                                                          Clock& clock, std::string peer,
                                                          control::WireVersioned<std::uint64_t> theirs,
                                                          std::optional<SignedCertBody> pending_cert = std::nullopt);

struct ExchangeInput {
  outbound::KexIdentity identity;
  std::vector<crypto::PublicKey32> trusted_account_keys;  // newest first
  std::set<std::string, std::less<>> removed_device_ids;
};

struct ExchangeResult {
  std::string peer_device_id;  // as the key exchange proved it
  rotation::codec::VersionedU64 theirs;  // the epoch it announced
  Records records;
  std::optional<SignedCertBody> pending_cert;
};

// The initiator's body over a dialled transport, without a time limit of its own.
boost::asio::awaitable<Result<ExchangeResult>> run_exchange(EpochSource& store, ControlTransportHandle transport,
                                                            Clock& clock, ExchangeInput input,
                                                            crypto::RandomSource& random = crypto::os_random());

// run_exchange within kExchangeLimit from its start, then the proven id
// checked against the one dialled.
boost::asio::awaitable<Result<ExchangeResult>> run_exchange_within_limit(EpochSource& store,
                                                                         ControlTransportHandle transport, Clock& clock,
                                                                         ExchangeInput input, std::string peer_device_id,
                                                                         crypto::RandomSource& random = crypto::os_random());

// A pending sibling certificate checked under the current account key; it
// must name the device `peer`.
Status reverify_pending_cert(const crypto::PublicKey32& account_pub, const SignedCertBody& cert,
                             const std::string& peer);

}  // namespace pn::seed_rotation
