#pragma once
// Read receipts: after a received transfer was marked seen, tell its sender
// with a "transfer-seen" message, over LAN when an address is on record and
// through the relay. Best effort on a thread of its own: a failure is logged
// at debug level and nothing is retried. The lanes are the caller's.

#include <memory>
#include <string>

#include "domain/wire/control/control_message.hpp"
#include "session/offers/offer_delivery.hpp"
#include "session/peers/peers.hpp"
#include "transfer/history_store.hpp"

namespace pn::read_receipt {

inline constexpr std::string_view kTarget = "pn::svc::transfer_history";

struct Job {
  std::string sender_device_id;
  AccountRelation relation;
  ControlMessage message;
  // The job ends without traffic once its owner is gone.
  std::weak_ptr<void> owner;
  std::shared_ptr<OfferDelivery> offers;  // none: neither lane is built
};

// Starts the receipt of a record just marked seen, only while read receipts
// are `enabled`, when the record names the sender's device and account, and
// when `relations` know that account as this device's own or a contact's.
// True when started.
bool start_for_seen(bool enabled, peers::Relations& relations, std::weak_ptr<void> owner,
                    std::shared_ptr<OfferDelivery> offers, const TransferHistoryRecord& record, ControlMessage message);

// Runs `push` on a new detached thread and returns at once.
void spawn_push(Job job);

// The thread's body: the LAN lane, then the relay lane.
void push(Job job);

}  // namespace pn::read_receipt
