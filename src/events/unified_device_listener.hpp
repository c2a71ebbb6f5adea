#pragma once
// The page's device list: UnifiedDeviceRow, the JSON form of one unified
// row (seventeen members, absent values as null), and the desktop's
// UnifiedDeviceListener, which emits each change of the list.

#include <memory>
#include <string>

#include "events/app_handle.hpp"
#include "events/emitter.hpp"
#include "ports/unified_device_listener.hpp"

namespace pn::desktop {

struct UnifiedDeviceRow {
  UnifiedDevice device;  // name_priority is not written

  // Moves the row's texts in; no copy.
  static UnifiedDeviceRow from_device(UnifiedDevice device) { return UnifiedDeviceRow{std::move(device)}; }
  Json to_json() &&;
};


namespace events {
// {"device": row} under `name`.
void emit_device_event(AppHandle& app, std::string_view name, UnifiedDeviceRow row);
}  // namespace events

class UnifiedDeviceListener final : public pn::UnifiedDeviceListener {
 public:
  explicit UnifiedDeviceListener(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}
  void on_device_appeared(UnifiedDevice device) override;
  void on_device_updated(UnifiedDevice device) override;
  void on_device_lost(std::string key) override;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace pn::desktop
