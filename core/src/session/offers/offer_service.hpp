#pragma once
// Transfer offers, both ends. Sending: create and seal an offer, register it
// with the account server (or go on without it), push it over the local
// lanes, follow its status by polling, expire it, take the recipient's
// answer and hand an acceptance to the post-accept ladder. Receiving: open
// offers from the heartbeat and the local lanes, show each once, time its
// prompt out, accept automatically where the friend allows it, answer,
// dismiss and re-prompt.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/crypto/offer_seal.hpp"
#include "domain/named_mutex.hpp"
#include "domain/record/stores.hpp"
#include "domain/wire/control/carrier_messages.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "session/offers/bounded.hpp"
#include "session/offers/context.hpp"
#include "session/offers/offer_book.hpp"
#include "session/offers/offer_settle.hpp"
#include "session/offers/offer_verbs.hpp"
#include "session/offers/post_accept.hpp"
#include "session/peers/peers.hpp"

namespace pn::offers {

inline constexpr std::string_view kAnsweredOffersFile = "answered_offers.json";
inline constexpr int kPollTicks = 15;
inline constexpr std::chrono::milliseconds kPollGap{2000};
inline constexpr std::chrono::milliseconds kOfferTtl{30'000};
inline constexpr std::chrono::milliseconds kRespondLimit{20'000};
inline constexpr std::chrono::milliseconds kAutoAcceptLimit{30'000};
inline constexpr std::size_t kMaxAutoAccepts = 4;
// How long an accept redirected to another device of this account waits
// for the forwarded line to get there.
inline constexpr std::chrono::milliseconds kRedirectWait{10'000};
inline constexpr std::size_t kSeenCap = 256;
// Offer ids and accounts the server lists or hands out, as the pushes bound them.
inline constexpr std::size_t kMaxListedIdBytes = 128;

// An offer as it reaches this device, from the heartbeat or a local lane.
struct ReceivedOffer {
  std::string offer_id;
  std::string from_account;
  std::vector<std::uint8_t> blob;
  std::int64_t total_size = 0;
};

struct OfferServiceParts {
  std::shared_ptr<OfferContext> context;
  std::shared_ptr<OfferServer> server;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<OfferBook> book;
  std::shared_ptr<PostAccept> post_accept;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<StorageBackend> storage;
};

class OfferService final : public OfferVerbs,
                           public OfferSettle,
                           public OfferIntake,
                           public std::enable_shared_from_this<OfferService> {
 public:
  explicit OfferService(OfferServiceParts parts);
  ~OfferService() override;

  // answered_offers.json as read at open.
  void load_answers(AnsweredOffers answers);
  void start();
  // Ends the polls and the prompt timers; later verbs do nothing.
  void async_stop();

  // ---- sending ----
  // Blocks its thread. The offer id, or the error of the step that failed.
  Result<std::string> create_transfer_offer(const std::string& to_account,
                                            std::vector<std::pair<FileMeta, std::string>> files,
                                            std::optional<std::string> target_device,
                                            std::optional<offer_seal::PlainGroup> group, bool serverless_ok) override;
  // The cancel command's core steps: ended here, poll stopped, "cancelled"
  // reported; the server's copy is deleted in the background.
  void cancel_offer(const std::string& offer_id) override;
  bool polling(const std::string& offer_id);
  // The page's retry: the ladder of a pending offer runs again; refused for
  // a declined offer and for one with no pending send.
  Status retry_offer_send(const std::string& offer_id) override;
  // A "transfer-offer-respond" line from the authenticated device.
  void on_wire_offer_respond(const control::TransferOfferRespond& line, const std::string& peer_device_id);

  // ---- receiving ----
  // A "transfer-offer" line from the authenticated device and its account.
  void on_wire_transfer_offer(const control::TransferOffer& line, const std::string& peer_device_id,
                              const std::optional<std::string>& peer_account);
  // An offer the heartbeat listed. True when taken (always, once running).
  bool take_pending_offer(ReceivedOffer offer);
  bool take_server_offer(std::string offer_id, std::string from_account, std::vector<std::uint8_t> blob,
                         std::int64_t total_size) override {
    return take_pending_offer(ReceivedOffer{std::move(offer_id), std::move(from_account), std::move(blob), total_size});
  }
  // Blocks its thread for the whole answer.
  Status respond_transfer_offer(const std::string& offer_id, bool accept,
                                std::optional<std::string> destination) override;
  void dismiss_or_reprompt(const std::string& offer_id, const std::string& reason) override;
  bool has_pending_offer_sender(const std::string& offer_id);
  bool answered(const std::string& offer_id);

  const std::shared_ptr<OfferBook>& book() const { return parts_.book; }
  const std::shared_ptr<PostAccept>& post_accept() const { return parts_.post_accept; }

  bool offer_declined(const std::string& offer_id) override {
    return parts_.book->offer_end_kind(offer_id) == OfferEndKind::Declined;
  }
  std::optional<PendingSend> pending_send(const std::string& offer_id) override {
    return parts_.book->pending(offer_id);
  }
  bool live_send_running(const std::string& offer_id) override { return parts_.post_accept->running(offer_id); }
  std::optional<std::string> accepted_offer_device(const std::string& offer_id) override {
    return parts_.book->accepted_offer_device(offer_id);
  }
  std::map<Id16, std::uint64_t> take_frontier(const std::string& offer_id) override {
    return parts_.book->take_frontier(offer_id);
  }

 private:
  // `until_available`: spawned even before a server is configured, and
  // waits up to 15 gaps for one.
  void spawn_status_poll(const std::string& offer_id, std::string last_reported, bool until_available = false);
  // Static: a task holds the service only weakly, between its steps.
  static boost::asio::awaitable<void> poll_offer_status(std::weak_ptr<OfferService> weak,
                                                        std::shared_ptr<OfferServer> server,
                                                        std::shared_ptr<Clock> clock, std::string offer_id,
                                                        std::string last);
  void on_offer_expired(const std::string& offer_id);
  void cancel_status_poll(const std::string& offer_id);
  void accepted_by(const std::string& offer_id, const std::optional<std::string>& responder);

  // `peer_device`: the authenticated device a local lane brought it from.
  void inbox_receive(ReceivedOffer offer, bool direct, std::optional<std::string> peer_device);
  static boost::asio::awaitable<void> offer_ttl_task(std::weak_ptr<OfferService> weak, std::shared_ptr<Clock> clock,
                                                     std::string offer_id);
  void auto_accept(const std::string& offer_id);
  bool record_answer(const std::string& offer_id, bool accept);
  // Blocking: the forwarded line delivered to the destination within the
  // redirect's wait, else why not.
  Status redirect_line(const std::string& destination, control::TransferOffer frame);
  // The server holds no open offer for an answer given here: the prompt is
  // retracted and the caller reads why (the consent given, if any, goes).
  // `word`: how the server says it was settled ("accepted", "declined"),
  // empty when it holds no such offer at all.
  Status answered_elsewhere(const std::string& offer_id, const std::optional<std::string>& accepted_from,
                            const std::string& word);
  // Blocking, bounded: "accepted" or "declined" when the server reports the
  // offer settled, else empty.
  std::string settled_word(const std::string& offer_id);
  void forget_answer(const std::string& offer_id);
  void persist_answers();

  OfferServiceParts parts_;
  std::atomic<bool> running_{false};

  Mutex<Bounded<JoinHandle<void>>> polls_{"poll tasks lock", kRegistryCap};

  Mutex<BoundedSet> seen_{"seen transfer offers lock", kSeenCap};
  // Offers that could not be opened, by id and blob digest: junk sent
  // first under a real id does not hide the real offer.
  Mutex<BoundedSet> unopenable_{"unopenable offers lock", kSeenCap};
  Mutex<Bounded<std::string>> senders_{"offer inbox senders lock", kRegistryCap};
  Mutex<Bounded<std::string>> from_accounts_{"pending offer from-account lock", kRegistryCap};
  Mutex<Bounded<control::TransferOffer>> frames_{"pending offer frames lock", kRegistryCap};
  Mutex<Bounded<JoinHandle<void>>> ttl_tasks_{"offer ttl tasks lock", kRegistryCap};
  Mutex<Bounded<AnsweredOffer>> answers_{"answered offers lock", kRegistryCap};
  Mutex<BoundedSet> dismissed_{"dismissed offers lock", kRegistryCap};
  Mutex<Bounded<std::uint32_t>> reprompts_{"offer reprompts lock", kRegistryCap};
  std::shared_ptr<std::atomic<std::size_t>> auto_accepts_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace pn::offers
