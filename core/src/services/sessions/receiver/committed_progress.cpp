/*
 * Turns the two hex ids into bytes, walks the receivers in order until one's session table holds
 * the session, and asks that receiver's data path for the file's progress.
 */
#include "services/sessions/receiver/committed_progress.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "services/sessions/receiver/receiver_state.hpp"

namespace pn::sessions {

Result<transfer::BlockProgress> committed_progress(const std::vector<std::shared_ptr<NearbyReceiver>>& receivers,
                                                   std::string_view session_id, std::string_view file_id) {
  auto session = encoding::from_hex_array<16>(session_id);
  if (!session) return fail(PnError::invalid_argument("session_id must be 16-byte hex"));
  auto file = encoding::from_hex_array<16>(file_id);
  if (!file) return fail(PnError::invalid_argument("file_id must be 16-byte hex"));
  // Encoding the parsed bytes again gives one spelling for the table search and the error text.
  const std::string key = encoding::to_hex(*session);
  for (const auto& rx : receivers) {
    if (!rx) continue;
    bool held = false;
    {
      auto table = rx->sessions.lock();
      held = table->contains(key);
    }
    if (!held) continue;
    // The first holder settles the answer: without a data path it gives zeros, and later receivers
    // are not asked.
    if (!rx->data_path) return transfer::BlockProgress{};
    return rx->data_path->committed_progress(*session, *file).value_or(transfer::BlockProgress{});
  }
  return fail(PnError::invalid_argument(fmt::format("no receiver session for session_id {}", key)));
}

}  // namespace pn::sessions
