#include "events/enrollment_listeners.hpp"

#include "events/listener_slot.hpp"
#include "events/roster_device_row.hpp"

namespace pn::desktop {

namespace {

Json with_id(std::string enroll_id) {
  Json j = Json::object();
  j["enrollId"] = std::move(enroll_id);
  return j;
}

}  // namespace

void EnrollmentListener::on_sas_ready(std::string enroll_id, std::vector<std::string> sas) {
  Json j = with_id(std::move(enroll_id));
  j["sas"] = events::text_array(std::move(sas));
  events::emit_event(*app_, "onSasReady", j);
}

void EnrollmentListener::on_enrollment_completed(std::string enroll_id, std::vector<std::uint8_t> cert_body) {
  auto row = RosterDeviceRow::from_cert(cert_body, true);
  if (!row) return;
  Json j = with_id(std::move(enroll_id));
  j["deviceCert"] = row->to_json();
  events::emit_event(*app_, "onEnrollmentCompleted", j);
}

void EnrollmentListener::on_enrollment_failed(std::string enroll_id, PnError error) {
  Json j = with_id(std::move(enroll_id));
  j["error"] = events::error_object(error);
  events::emit_event(*app_, "onEnrollmentFailed", j);
}

void EnrollmentListener::on_enrollment_aborted(std::string enroll_id, std::string reason) {
  Json j = with_id(std::move(enroll_id));
  j["reason"] = std::move(reason);
  events::emit_event(*app_, "onEnrollmentAborted", j);
}

void EnrollmentListener::on_enrollment_invite(std::string enroll_id, std::string offerer_name,
                                              std::string offerer_device_type, std::string offerer_account_id) {
  Json j = with_id(std::move(enroll_id));
  j["offererName"] = std::move(offerer_name);
  j["offererDeviceType"] = std::move(offerer_device_type);
  j["offererAccountId"] = std::move(offerer_account_id);
  events::emit_event(*app_, "onEnrollmentInvite", j);
}

void EnrollOfferSeenListener::on_offer_seen(std::string enroll_id, std::string device_address,
                                            std::string display_name) {
  Json j = with_id(std::move(enroll_id));
  j["enrolledDeviceAddress"] = std::move(device_address);
  j["enrolledDisplayName"] = std::move(display_name);
  events::emit_event(*app_, "onEnrollOfferSeen", j);
}

}  // namespace pn::desktop
