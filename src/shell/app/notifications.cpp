/*
 * Raises desktop notifications through libnotify. init_notifications() has to succeed first: until
 * then show_notification() returns an error without contacting the server.
 */
#include "shell/app/notifications.hpp"

#include <libnotify/notify.h>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/config/app_context.hpp"

namespace pn::desktop::app {
namespace {
}

bool init_notifications() {
  // A repeated call leaves a running libnotify as it is.
  if (notify_is_initted()) return true;
  if (!notify_init(std::string(config::kIdentifier).c_str())) {
    pn::log::warn(log_targets::desktop, "desktop notifications unavailable");
    return false;
  }
  return true;
}

std::expected<void, std::string> show_notification(const std::optional<std::string>& title, const std::string& body) {
  if (!notify_is_initted()) return std::unexpected("desktop notifications are not started");
  const std::string summary = title.value_or(std::string(config::kProductName));
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  GError* err = nullptr;
  const bool shown = notify_notification_show(n, &err) != FALSE;
  g_object_unref(n);
  if (shown) return {};
  // Covers a failure without a GError; the message is copied before the error is freed.
  std::string text = err ? err->message : "the notification server refused it";
  if (err) g_error_free(err);
  return std::unexpected(std::move(text));
}

}  // namespace pn::desktop::app
