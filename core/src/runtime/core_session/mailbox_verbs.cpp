// The session's mailbox verb: one listed item's fetch over the stores it writes.
#include "runtime/core_session/core_session.hpp"
#include "session/mailbox/fetch.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/peers/peers_service.hpp"
#include "session/settings/settings_service.hpp"

namespace pn {

Result<MailboxFetch> CoreSession::fetch_mailbox_item_blocking(const std::string& item_id,
                                                              const std::filesystem::path& download_dir) {
  return mailbox::fetch_item({*mailbox_, *storage_, *clock_, *identity_, *roster_, *peers_, *settings_}, item_id,
                             download_dir);
}

}  // namespace pn
