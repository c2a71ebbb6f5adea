#pragma once
// The desktop's listeners of the pairing service: pairing (with one
// "[pellun/ble]" diagnostic line on standard error per call, written before
// the emit), quick share, and nearby visibility.

#include <memory>

#include "events/app_handle.hpp"
#include "events/emitter.hpp"
#include "ports/nearby_visibility_listener.hpp"
#include "ports/pairing_listener.hpp"
#include "ports/quick_share_listener.hpp"

namespace pn::desktop {

std::string_view pairing_state_text(PairingState state);

class PairingListener final : public pn::PairingListener {
 public:
  explicit PairingListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_sas_ready(std::string pairing_id, std::string device_id, std::vector<std::string> sas) override;
  void on_verified(std::string pairing_id, std::string device_id) override;
  void on_failed(std::string pairing_id, PnError error) override;
  void on_waiting(std::string pairing_id, std::string device_id) override;
  void on_state_changed(std::string device_id, PairingState state) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

// onQuickShareArmed's payload, which quick_share_show answers too.
Json quick_share_code_json(QuickShareCode code);

class QuickShareListener final : public pn::QuickShareListener {
 public:
  explicit QuickShareListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_armed(QuickShareCode code) override;
  void on_disarmed(QuickShareDisarmReason reason) override;
  void on_lane_down(bool ble) override;
  void on_established(std::string peer_device_id) override;
  void on_sas_ready(std::string window_id, std::vector<std::string> sas) override;
  void on_failed(std::string window_id, QuickShareFailReason reason, PnError error) override;
  void on_done(std::string peer_device_id, std::uint32_t file_count) override;
  void on_session_ended(std::string peer_device_id, std::string peer_name, QuickShareEndReason reason) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

class NearbyVisibilityListener final : public pn::NearbyVisibilityListener {
 public:
  explicit NearbyVisibilityListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_visibility_changed(bool visible) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
