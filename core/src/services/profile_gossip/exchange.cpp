/*
 * Runs the initiator's side of a profile sync as a coroutine, returning the first failed step as
 * an error. run_within_budget races it against a timer on the given clock, while to_wire and
 * from_wire convert between profile entries and message fields.
 */
#include "services/profile_gossip/exchange.hpp"

#include <array>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "services/sessions/timeouts.hpp"

namespace pn::profile_gossip {

namespace asio = boost::asio;

asio::awaitable<Result<SyncReply>> run_profile_sync_exchange(ControlTransportHandle transport,
                                                             outbound::KexIdentity identity, Fields ours, Clock& clock,
                                                             crypto::RandomSource& random) {
  // A fresh id is drawn for each exchange, and a failed draw ends it before the key exchange
  // begins.
  std::array<std::uint8_t, 16> sid{};
  if (auto drawn = random.fill(sid); !drawn) co_return fail(ErrorKind::Internal, "gossip csprng: {}", drawn.error());
  // Gossip trusts only this account's current key: a sibling still on an
  // older key is healed by the seed-epoch exchange first.
  auto kex = outbound::initiate(transport, identity, sid, session_kex::OwnAccount{}, clock);
  auto keys = co_await std::move(kex);
  if (!keys) co_return fail(keys.error());
  // identity is read again here, so it must not be moved into initiate above.
  ControlTransportHandle sealed =
      nearby::same_account_kex::new_peer_seal(transport, keys->session_key, identity.device_pub, keys->peer_device_pub);
  auto send = send_boxed(sealed, ControlMessage(control::ProfileSync{std::move(ours)}));
  if (auto sent = co_await std::move(send); !sent) co_return fail(sent.error());
  SyncReply out;
  // The id is the hex SHA-256 of the key from the key exchange, not something the reply claims, so
  // a caller can compare it with the device it dialled.
  out.peer_device_id = encoding::to_hex(crypto::sha256(keys->peer_device_pub));
  auto recv = recv_boxed(sealed);
  auto got = co_await std::move(recv);
  if (!got) co_return fail(got.error());
  auto* reply = got->get_if<control::ProfileSync>();
  if (!reply) co_return fail(ErrorKind::Protocol, "gossip: expected profile-sync reply, got {}", got->kind_name());
  out.fields = std::move(reply->fields);
  co_return out;
}

asio::awaitable<Result<SyncReply>> run_within_budget(ControlTransportHandle transport, outbound::KexIdentity identity,
                                                     Fields ours, Clock& clock, std::chrono::milliseconds budget,
                                                     std::string peer, crypto::RandomSource& random) {
  auto body = run_profile_sync_exchange(std::move(transport), std::move(identity), std::move(ours), clock, random);
  auto timer = clock.sleep_for(budget);
  auto race = sessions::race_recv<SyncReply>(std::move(body), std::move(timer));
  auto first = co_await std::move(race);
  // A finished exchange is passed on as it is, its own error included. With neither a result nor a
  // time-out, the race counts as cancelled.
  if (first.got) co_return std::move(*first.got);
  if (!first.timed_out) co_return fail(PnError::cancelled());
  co_return fail(ErrorKind::Transport, "profile gossip: peer {} did not complete the exchange in {}", peer,
                 short_duration(budget));
}

std::string short_duration(std::chrono::milliseconds d) {
  const auto ms = d.count() < 0 ? 0 : d.count();
  // Whole seconds leave here, so the fraction below has a nonzero digit and the stripping loop
  // stops. 9750 gives "750", then "9.75s"; 50 is padded to "050" and gives "0.05s".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

Fields to_wire(const std::vector<ProfileFields::Entry>& entries) {
  Fields out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(control::ProfileField{e.name, e.value, e.rev});
  return out;
}

// Order and duplicates are kept and nothing is checked; choosing between revisions is left to the
// later merge.
std::vector<ProfileFields::Entry> from_wire(const Fields& fields) {
  std::vector<ProfileFields::Entry> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(ProfileFields::Entry{f.key, f.value, f.rev});
  return out;
}

}  // namespace pn::profile_gossip
