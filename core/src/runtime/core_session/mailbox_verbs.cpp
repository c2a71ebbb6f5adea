// The session's mailbox verbs, forwarded to the mailbox service.
#include "runtime/core_session/core_session.hpp"
#include "session/mailbox/fetch.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/settings/settings_service.hpp"

namespace pn {

Result<std::vector<server_api::MailboxItem>> CoreSession::list_mailbox_blocking() { return mailbox_->list(); }

Result<std::string> CoreSession::send_via_mailbox_blocking(const std::string& recipient_device_id,
                                                           const std::string& file_path, const std::string& file_name,
                                                           const std::string& mime) {
  return mailbox_->send_to_own_device(recipient_device_id, file_path, file_name, mime);
}

Result<MailboxFetch> CoreSession::fetch_mailbox_item_blocking(const std::string& item_id,
                                                              const std::filesystem::path& download_dir) {
  return mailbox::fetch_item({*mailbox_, *storage_, *clock_, *identity_, *roster_, contact_store, *settings_}, item_id,
                             download_dir);
}

}  // namespace pn
