/*
 * Filters a seen transfer down to the cases where its sender may be told, then delivers the
 * message on a detached thread. The checks and the relation lookup run on the caller's thread, so
 * the job carries finished values and does not touch `relations` later. The thread tries the LAN
 * lane and then the relay lane through one shared delivery object.
 */
#include "session/offers/read_receipt.hpp"

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::read_receipt {

bool start_for_seen(bool enabled, peers::Relations& relations, std::weak_ptr<void> owner,
                    std::shared_ptr<OfferDelivery> offers, const TransferHistoryRecord& record, ControlMessage message) {
  if (!enabled) return false;
  if (record.peer_device_id.empty() || !record.peer_account_id || record.peer_account_id->empty()) return false;
  auto relation = relations.account_relation(*record.peer_account_id);
  // An unknown account ends here, before a thread exists.
  if (relation.kind == AccountRelation::Kind::Unknown) return false;
  spawn_push(Job{record.peer_device_id, std::move(relation), std::move(message), std::move(owner), std::move(offers)});
  return true;
}

void spawn_push(Job job) {
  auto thread = spawn_os_thread("pn-read-receipt", [job = std::move(job)]() mutable { push(std::move(job)); });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

void push(Job job) {
  // Tested once, at the start: an owner that goes away later does not stop the pushes below.
  if (job.owner.expired()) return;
  const auto& offers = job.offers;
  // The LAN lane's outcome does not change the relay lane.
  if (offers)
    offers->lan_push(job.sender_device_id, job.relation, job.message);
  else
    // No offer lane is built, so no LAN control address is on record.
    log::debug("pn::svc::presence", {{"device", job.sender_device_id}},
               "offer LAN push skipped: no LAN control address on record for this device");
  // Without `offers` the anchor is null too, so the return below also guards the `offers->` call
  // after it.
  auto anchor = offers ? offers->relay_anchor(job.sender_device_id) : nullptr;
  if (!anchor) {
    log::debug(kTarget, "read receipt dropped: sender not reachable");
    return;
  }
  if (auto r = offers->anchor_push(job.sender_device_id, job.relation, job.message, std::move(anchor)); !r)
    log::debug(kTarget, "read receipt push failed (best-effort): {}", r.error().message());
}

}  // namespace pn::read_receipt
