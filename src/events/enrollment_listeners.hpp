#pragma once
// The desktop's enrollment listeners: the course of one enrollment (words,
// certificate, failure, abort, an invitation into another account) and the
// offers a joiner sees while it searches.

#include <memory>

#include "events/app_handle.hpp"
#include "ports/enroll_offer_seen_listener.hpp"
#include "ports/enrollment_listener.hpp"

namespace pn::desktop {

class EnrollmentListener final : public pn::EnrollmentListener {
 public:
  explicit EnrollmentListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_sas_ready(std::string enroll_id, std::vector<std::string> sas) override;
  // A body that does not decode emits nothing.
  void on_enrollment_completed(std::string enroll_id, std::vector<std::uint8_t> cert_body) override;
  void on_enrollment_failed(std::string enroll_id, PnError error) override;
  void on_enrollment_aborted(std::string enroll_id, std::string reason) override;
  void on_enrollment_invite(std::string enroll_id, std::string offerer_name, std::string offerer_device_type,
                            std::string offerer_account_id) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class EnrollOfferSeenListener final : public pn::EnrollOfferSeenListener {
 public:
  explicit EnrollOfferSeenListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_offer_seen(std::string enroll_id, std::string device_address, std::string display_name) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
