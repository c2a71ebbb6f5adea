// The peripheral role of the radio actor: the control GATT server, its
// advertising, and the links of the centrals that write to it.
#include <algorithm>

#include <fmt/format.h>

#include "ble_radio/actor.hpp"
#include "ble_radio/text.hpp"
#include "obs/log/log.hpp"

namespace pn::desktop::ble_radio {

namespace {

constexpr const char* kTarget = "pn::wire::ble";
constexpr std::size_t kLegacyPdu = 31;

}  // namespace

void RadioActor::advertise(std::vector<std::uint8_t> beacon, std::function<void()> next) {
  if (options_.disabled || server_state_ != 2 || central_.radio_off) return advertise_built(std::move(beacon), next);
  const std::uint64_t gen = ++build_gen_;
  auto shared_next = std::make_shared<std::function<void()>>(std::move(next));
  auto shared_beacon = std::make_shared<std::vector<std::uint8_t>>(std::move(beacon));
  host_->after(kServerBuildLimitMs, [weak = weak_from_this(), gen, shared_next, shared_beacon] {
    auto a = weak.lock();
    if (!a || a->build_gen_ != gen) return;
    ++a->build_gen_;
    a->line(fmt::format("ERROR GATT server creation did not complete within {}s — staying CENTRAL-ONLY",
                        kServerBuildLimitMs / 1000));
    a->cells_->caps_byte.store(1);
    a->apply_caps();
    a->advertise_built(std::move(*shared_beacon), std::move(*shared_next));
  });
  stack_->create_server(bound([gen, shared_next, shared_beacon](RadioActor& a, StackResult r) {
    if (a.build_gen_ != gen) {
      // Built after the limit: the server is not used.
      if (!r) a.stack_->release_server();
      return;
    }
    ++a.build_gen_;
    if (!r) {
      a.line("peripheral GATT server created (control service + RX/TX, protection=Plain) — this machine CAN "
             "advertise");
      a.server_state_ = 0;
      a.cells_->caps_byte.store(2);
    } else {
      a.line(fmt::format("ERROR this machine has no usable BLE peripheral role (create_server: {}) — staying "
                         "CENTRAL-ONLY: it can dial peers but no peer can discover or dial it. LAN/server control "
                         "is unaffected",
                         *r));
      a.cells_->caps_byte.store(1);
    }
    a.apply_caps();
    a.advertise_built(std::move(*shared_beacon), std::move(*shared_next));
  }));
}

void RadioActor::advertise_built(std::vector<std::uint8_t> beacon, std::function<void()> next) {
  auto outcome = [this](bool advertising) {
    if (auto c = core()) c->on_advertising_outcome(advertising);
  };
  if (server_state_ == 2) {
    line("start_advertising: no peripheral role on this machine — ignoring (the probe refused the role, or the "
         "radio is off)");
    outcome(false);
    return next();
  }
  if (server_state_ == 1) {
    stack_->stop_advertising([](StackResult) {});
    server_state_ = 0;
  }
  const std::size_t n = beacon.size();
  const std::string headroom = n + 21 <= kLegacyPdu ? fmt::format("Some({})", kLegacyPdu - (n + 21)) : "None";
  line(fmt::format("start_advertising ({} beacon bytes, service-data section {}B + flags {}B, headroom {} of 31, "
                   "discoverable={}{})",
                   n, n + 18, 3, headroom, options_.discoverable,
                   options_.discoverable ? " — OPT-IN discoverable arm: the stack adds the device name on top of "
                                           "this, which both overflows the PDU and names this machine on air"
                                         : " — default arm: service data only, no device name"));
  stack_->start_advertising(beacon_sections(beacon), bound([next = std::move(next), outcome](RadioActor& a,
                                                                                                StartAdvertAnswer r) {
    if (r.error) {
      a.line(fmt::format("start_advertising failed ({}) — this PC is not discoverable; LAN/server control unaffected",
                         *r.error));
      outcome(false);
    } else {
      if (a.server_state_ != 2) a.server_state_ = 1;
      a.advertisement_status(r.status);
      outcome(true);
    }
    next();
  }));
}

void RadioActor::advertisement_status(AdvertStatus status) {
  switch (status) {
    case AdvertStatus::Aborted:
      line("ERROR advertising aborted (the stack aborted it) — this PC is not discoverable; LAN/server control is "
           "unaffected");
      break;
    case AdvertStatus::StartedWithoutAllAdvertisementData:
      line("ERROR advertising started WITHOUT all advertisement data — the stack dropped a section, and the only "
           "optional one we set is the 9-byte service-data beacon. No peer can discover this PC. If "
           "PELLUN_BLE_WIN_DISCOVERABLE=1 is set, unset it: the device name it adds is what overflows the 31-byte "
           "PDU.");
      break;
    default: line(fmt::format("advertisement status: AdvertStatus({})", static_cast<int>(status))); break;
  }
}

void RadioActor::stop_advertising(std::function<void()> next) {
  if (server_state_ != 1) return next();
  server_state_ = 0;
  line("stop_advertising (unpublish the control GATT service)");
  stack_->stop_advertising(bound([next = std::move(next)](RadioActor& a, StackResult r) {
    if (r) a.line(fmt::format("StopAdvertising failed (ignored): {}", *r));
    next();
  }));
}

void RadioActor::peripheral_write(const PeripheralWrite& w) {
  const auto conn_id = conn_id_of_session(w.session);
  if (!conn_id) {
    line("ERROR peripheral write from a session whose DeviceId is not the documented "
         "BluetoothLE#BluetoothLE<local>-<remote> shape — refusing the link");
    return;
  }
  if (server_state_ == 2 || w.value.size() > kMaxFrameBytes) return;
  const std::uint32_t att_mtu = std::clamp(w.max_pdu, 23U, 517U);
  bool first = false;
  {
    auto links = cells_->peripheral_links.lock();
    first = std::find(links->begin(), links->end(), *conn_id) == links->end();
    std::erase(*links, *conn_id);
    links->push_back(*conn_id);
  }
  sessions_[*conn_id] = w.session;
  if (first) cells_->sightings.lock()->note_and_hold(*conn_id);
  auto c = core();
  if (!c) return;
  if (first) {
    line(fmt::format("peripheral first write (att_mtu={}) — reporting ble_on_connected (is_central=false)", att_mtu));
    c->on_connected(*conn_id, false, att_mtu);
  }
  c->on_frame(*conn_id, w.value);
}

// Only the conn id's own central is notified: a frame of one link must not
// reach the others, whose reassembly it would break.
void RadioActor::peripheral_send(const std::string& conn_id, std::vector<std::uint8_t> frame) {
  bool linked = false;
  {
    auto links = cells_->peripheral_links.lock();
    linked = std::find(links->begin(), links->end(), conn_id) != links->end();
  }
  auto session = sessions_.find(conn_id);
  if (server_state_ == 2 || !linked || session == sessions_.end()) {
    line("send_frame: no live link — dropped");
    if (auto c = core()) c->on_frame_discarded(conn_id);
    return done();
  }
  stack_->notify(session->second, std::move(frame), bound([conn_id](RadioActor& a, GattStatus st) {
    if (st != GattStatus::Success) {
      a.line("peripheral notify: 1 client(s) did not receive it");
      a.line("send_frame notify reached no client — dropped");
      if (auto c = a.core()) c->on_frame_discarded(conn_id);
    }
    a.done();
  }));
}

bool RadioActor::forget_peripheral_link(const std::string& conn_id) {
  bool was = false;
  {
    auto links = cells_->peripheral_links.lock();
    was = std::erase(*links, conn_id) > 0;
  }
  if (was) cells_->sightings.lock()->release_dial_target(conn_id);
  return was;
}

void RadioActor::subscribers_changed(std::vector<std::string> sessions) {
  std::vector<std::string> current;
  for (const auto& s : sessions)
    if (auto id = conn_id_of_session(s)) current.push_back(*id);
  std::vector<std::string> gone, kept;
  {
    auto links = cells_->peripheral_links.lock();
    for (const auto& id : *links)
      if (std::find(current.begin(), current.end(), id) == current.end()) gone.push_back(id);
    std::erase_if(*links, [&](const std::string& id) {
      return std::find(gone.begin(), gone.end(), id) != gone.end();
    });
    kept = *links;
  }
  for (const auto& id : current)
    if (std::find(kept.begin(), kept.end(), id) == kept.end())
      log::debug(kTarget, "bare-connect: central attached, no control wire admitted yet conn={} via=subscribe", id);
  for (const auto& id : gone) {
    line("peripheral link lost (served central unsubscribed or vanished) — resuming discovery");
    log::debug(kTarget, "peripheral link disconnected conn={} via=unsubscribe", id.substr(0, 8));
    sessions_.erase(id);
    // The conn id also names this radio's own live link to that central,
    // and that is the link the core holds under it.
    if (central_links_.contains(id)) {
      log::debug(kTarget, "peripheral link gone, its conn id's central link stays conn={}", id.substr(0, 8));
      continue;
    }
    cells_->sightings.lock()->release_dial_target(id);
    if (auto c = core()) c->on_link_lost(id);
  }
}

}  // namespace pn::desktop::ble_radio
