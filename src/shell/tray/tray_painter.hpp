#pragma once
// The emitter's painter of the tray entry: turns a paste-progress update
// into the tray's own and queues it on the process's "tray-paint" thread.

#include <memory>

#include "events/app_handle.hpp"
#include "events/paste_progress.hpp"
#include "shell/tray/tray.hpp"

namespace pn::desktop::tray {

TrayProgressUpdate from_paste_progress(const pn::desktop::TrayProgressUpdate& update);

class QueuedTrayPainter : public TrayPainter {
 public:
  QueuedTrayPainter(std::shared_ptr<TrayHost> host, PaintQueue& queue) : host_(std::move(host)), queue_(queue) {}
  void paint(pn::desktop::TrayProgressUpdate update) override;

 private:
  std::shared_ptr<TrayHost> host_;
  PaintQueue& queue_;
};

}  // namespace pn::desktop::tray
