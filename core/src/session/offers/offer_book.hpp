#pragma once
// The sending side's books of transfer offers: the retained send manifests
// (pending_sends.json, 64 at most), how offers ended here, which device
// accepted, how far each accepted offer's files got, and the one gate every
// status passes on its way to the page.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/record/stores.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transfer_offer_listener.hpp"
#include "session/offers/bounded.hpp"

namespace pn::offers {

inline constexpr std::string_view kTarget = "pn::svc::presence";
inline constexpr std::string_view kPendingSendsFile = "pending_sends.json";
inline constexpr std::size_t kPendingCap = 64;
inline constexpr std::size_t kRegistryCap = 64;

enum class OfferEndKind : std::uint8_t { Declined = 0, CancelledHere = 1 };

// "accepted", "declined", "expired" and "cancelled" end status polling.
bool is_terminal(std::string_view status);

// A retained manifest with its in-memory lane hold.
struct HeldSend {
  PendingSend send;
  std::int64_t lane_hold_until_ms = 0;  // monotonic; never stored
};

class OfferBook {
 public:
  OfferBook(std::shared_ptr<StorageBackend> storage, std::shared_ptr<OfferListenerSlot> listener,
            std::shared_ptr<Clock> clock);

  // The store as read at open (a bad file was set aside first).
  void load(PendingSends sends);

  // Adds the manifest with the next seq, first evicting the oldest while 64
  // or more are held, then persists. The seq given.
  std::uint64_t add(const std::string& offer_id, PendingSend send);
  std::optional<PendingSend> pending(const std::string& offer_id);
  std::optional<std::string> pending_send_recipient(const std::string& offer_id);
  std::size_t pending_count();
  // The retained manifests' offer ids, oldest first.
  std::vector<std::string> pending_ids();
  // The offer's files arrived: its manifest goes, so nothing sends them again.
  void delivered(const std::string& offer_id);
  // The identity wipe: the store empties (the wipe removes the file).
  void wipe();

  void end_offer(const std::string& offer_id, OfferEndKind kind);
  std::optional<OfferEndKind> offer_end_kind(const std::string& offer_id);

  // Nothing for an empty id or one over 128 bytes.
  void record_accept_device(const std::string& offer_id, const std::string& device_id);
  std::optional<std::string> accepted_offer_device(const std::string& offer_id);

  // "receiver_unreachable" is held back while the clock is below the hold.
  void hold_local_lane(const std::string& offer_id, std::uint64_t seconds);
  void clear_lane_hold(const std::string& offer_id);

  // The highest offset reported per file of an offer; `file_id_hex` must be
  // 16 bytes in hex. True when the offset moved past the one held.
  bool frontier_update(const std::string& offer_id, const std::string& file_id_hex, std::uint64_t offset);
  std::map<Id16, std::uint64_t> take_frontier(const std::string& offer_id);

  // The gate: drops a status that no longer applies, holds back
  // "receiver_unreachable" during a lane hold, else tells the page. True
  // when reported.
  bool report_offer_status(const std::string& offer_id, const std::string& status);
  // Ends the offer as declined unless a device accepted it.
  void end_declined_offer(const std::string& offer_id);

  // Writes pending_sends.json; a failure only logs.
  void persist();
  std::shared_ptr<TransferOfferListener> listener();

 private:
  void write_file(const std::map<std::string, HeldSend>& held);

  const std::shared_ptr<StorageBackend> storage_;
  const std::shared_ptr<OfferListenerSlot> listener_;
  const std::shared_ptr<Clock> clock_;
  Mutex<std::map<std::string, HeldSend>> pending_{"pending sends lock"};
  Mutex<Bounded<OfferEndKind>> ended_{"ended offers lock", kRegistryCap};
  Mutex<Bounded<std::string>> accept_devices_{"accept devices lock", kRegistryCap};
  Mutex<Bounded<std::map<Id16, std::uint64_t>>> frontier_{"offer frontier lock", kRegistryCap};
};

}  // namespace pn::offers
