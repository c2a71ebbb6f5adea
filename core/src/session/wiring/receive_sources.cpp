/*
 * Passes what the receive drivers report or ask on to the friends' books, the page's listener, the
 * offer sends and the seed-epoch exchange. Each call looks its target up afresh, so a listener set
 * later is found by the next call.
 */
#include "session/wiring/receive_sources.hpp"

#include "session/friends/books.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"
#include "session/wiring/offer_sends.hpp"

namespace pn::receive_drivers {

boost::asio::awaitable<Status> ReceiveSources::answer_seed_epoch(ControlTransportHandle sealed, std::string peer,
                                                                 control::SeedEpoch message,
                                                                 std::optional<SignedCertBody> pending) {
  // The weak reference itself is handed over, so the exchange being gone is dealt with inside
  // answer and comes back as the awaited status.
  auto answer = seed_epoch::SeedEpochService::answer(p_.seed_epoch, std::move(sealed), std::move(peer),
                                                     std::move(message), std::move(pending));
  co_return co_await std::move(answer);
}

void ReceiveSources::note_device_account(const std::string& device, const std::string& account) {
  p_.books->proven.lock()->insert(device, account);
}

void ReceiveSources::history_changed() {
  // Called after the slot's lock is released: the listener may call back.
  const std::shared_ptr<TransferOfferListener> listener = *p_.page->lock();
  // The local copy keeps the listener alive even if the slot is refilled during the call; an empty
  // slot means nobody is told.
  if (listener) listener->on_transfer_history_changed();
}

std::shared_ptr<pairing::LocalIdentitySource> ReceiveSources::pairing_identity() { return p_.identity; }

void ReceiveSources::offer_line(ControlMessage line, std::string peer) {
  if (auto offers = p_.offers.lock()) offers->on_offer_line(line, peer);
}

}  // namespace pn::receive_drivers
