#pragma once
// Transfer offers as the page's friend, offer and group send commands reach
// them, with what the mailbox fallback of an offer asks of its books; and
// the sends to a friend: what the session hands out instead of the offer
// service and the offer sends.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/crypto/offer_seal.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "ports/transfer_event_listener.hpp"

namespace pn::offers {

class OfferVerbs {
 public:
  virtual ~OfferVerbs() = default;
  // Blocks its thread. The offer id, or the error of the step that failed.
  virtual Result<std::string> create_transfer_offer(const std::string& to_account,
                                                    std::vector<std::pair<FileMeta, std::string>> files,
                                                    std::optional<std::string> target_device,
                                                    std::optional<offer_seal::PlainGroup> group,
                                                    bool serverless_ok) = 0;
  // The cancel command's core steps: ended here, poll stopped, "cancelled"
  // reported; the server's copy is deleted in the background.
  virtual void cancel_offer(const std::string& offer_id) = 0;
  // The page's retry: the ladder of a pending offer runs again; refused for
  // a declined offer and for one with no pending send.
  virtual Status retry_offer_send(const std::string& offer_id) = 0;
  // Blocks its thread for the whole answer.
  virtual Status respond_transfer_offer(const std::string& offer_id, bool accept,
                                        std::optional<std::string> destination) = 0;

  // ---- what a mailbox fallback of the offer asks
  // The recipient declined it.
  virtual bool offer_declined(const std::string& offer_id) = 0;
  virtual std::optional<PendingSend> pending_send(const std::string& offer_id) = 0;
  // Whether the offer's post-accept send runs now.
  virtual bool live_send_running(const std::string& offer_id) = 0;
  virtual std::optional<std::string> accepted_offer_device(const std::string& offer_id) = 0;
  // The offer's file offsets, consumed.
  virtual std::map<Id16, std::uint64_t> take_frontier(const std::string& offer_id) = 0;
};

class OfferSendVerbs {
 public:
  virtual ~OfferSendVerbs() = default;
  // Blocking. The page's send to a friend account (or one of its devices):
  // a live send to one of the friend's devices, an offer to its whole
  // account, or the refusal that says what to do instead.
  virtual Status send_to_friend(const std::string& account_id, std::vector<std::pair<FileMeta, std::string>> files,
                                std::shared_ptr<TransferEventListener> listener,
                                std::optional<std::string> target_device) = 0;
  // The page's listener for the sends of accepted offers; a silent one when
  // none is set.
  virtual void set_auto_send_listener(std::shared_ptr<TransferEventListener> listener) = 0;
  virtual std::shared_ptr<TransferEventListener> auto_send_listener() = 0;
};

}  // namespace pn::offers
