/*
 * Builds the offer objects in the order they depend on each other and ties them together through
 * one shared `OfferBook`, which the sends, the post-accept ladder, the BLE lane and the service
 * all hold. Stored state is read in before it is needed: the pending sends before the book is
 * shared, the earlier answers before the service is attached to the inlet.
 */
#include "session/wiring/offer_parts.hpp"

#include "domain/record/store_file.hpp"
#include "identity/manager.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/offers/offer_ble.hpp"
#include "session/offers/offer_inlet.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/offers/offer_service.hpp"
#include "session/signal/heartbeat.hpp"
#include "session/wiring/ble_lane_sources.hpp"
#include "session/wiring/lane_sources.hpp"
#include "session/wiring/offer_healing_server.hpp"
#include "session/wiring/offer_sends.hpp"
#include "session/wiring/offer_sources.hpp"

namespace pn::offers {

OfferParts make_offer_parts(OfferDeps d) {
  OfferParts out;
  out.lanes = std::make_shared<OfferLanes>(lane_side(LaneSources{.identity = d.identity,
                                                                  .relations = d.peers.relations,
                                                                  .addresses = d.peers.addresses,
                                                                  .anchors = d.nearby_send,
                                                                  .signal = d.signal}),
                                           d.runtime, d.clock);
  auto book = std::make_shared<OfferBook>(d.storage, d.page, d.clock);
  // Loaded before anything else takes the book, so none of its holders sees it without the stored
  // pending sends.
  book->load(record::load_store_file<PendingSends>(d.data_dir / std::string(kPendingSendsFile)).value);
  out.sends = std::make_shared<OfferSends>(OfferSendsParts{
      .clock = d.clock,
      .runtime = d.runtime,
      .identity = d.identity,
      .relations = d.peers.relations,
      .roster_names = d.roster_names,
      .friends = d.friends,
      .signal = d.signal,
      .nearby_lan = d.nearby_lan,
      .nearby_send = d.nearby_send,
      .link = d.link,
      .page = d.page,
      .history = d.history,
      .storage = d.storage,
      .history_file = d.history_file,
      .book = book,
      .inlet = d.inlet,
  });
  // The ladder takes its side from the sends, so they have to be built first.
  auto ladder = std::make_shared<PostAccept>(book, out.sends->post_accept_side(), d.runtime, d.clock);
  auto ble = std::make_shared<OfferBle>(ble_lane_side(BleLaneSources{.wire = d.ble,
                                                                     .relations = d.peers.relations,
                                                                     .addresses = d.peers.addresses,
                                                                     .control = d.control,
                                                                     .identity = d.identity,
                                                                     .runtime = d.runtime}),
                                        book, d.clock);
  std::weak_ptr<IdentityManager> identity = d.identity;
  // Captures a weak handle, so the offer server that keeps this function does not keep the
  // identity manager alive. The key store is read on each call. With the manager or the account
  // identity gone the result is empty, which the offer server reports as no account.
  auto signer = [identity]() -> std::optional<heartbeat::Signer> {
    auto manager = identity.lock();
    if (!manager) return std::nullopt;
    auto id = manager->keystore()->account_identity();
    if (!id) return std::nullopt;
    return heartbeat::Signer{id->account_id, id->device_id, id->device_seed};
  };
  // `book`, `ladder`, `ble` and `d.server` are moved in, as this is their last use. `out.lanes` is
  // copied, because the caller gets it too.
  out.service = std::make_shared<OfferService>(OfferServiceParts{
      .context = offer_context(OfferSources{.clock = d.clock,
                                            .identity = d.identity,
                                            .relations = d.peers.relations,
                                            .friends = d.friends,
                                            .signal = d.signal,
                                            .guidance = d.guidance,
                                            .lanes = out.lanes,
                                            .ble = std::move(ble)}),
      .server = healing_offer_server(std::move(d.server), signer, d.clock),
      .relations = d.peers.relations,
      .book = std::move(book),
      .post_accept = std::move(ladder),
      .runtime = d.runtime,
      .clock = d.clock,
      .storage = d.storage,
  });
  // Has to come before the attach below, so that an offer arriving through the inlet meets a
  // service that already holds its stored answers.
  out.service->load_answers(
      record::load_store_file<AnsweredOffers>(d.data_dir / std::string(kAnsweredOffersFile)).value);
  // Closes a loop that construction alone cannot: the sends take the inlet, the ladder needs the
  // sends, and the service needs the ladder, so the inlet learns of the service last.
  d.inlet->attach(out.service);
  return out;
}

}  // namespace pn::offers
