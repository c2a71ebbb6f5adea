/*
 * Lower-cases a requested name with ICU and signs the claim message that ties it to an account.
 */
#include "services/friends/username.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace pn::friends {

std::string lower_username(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the result independent of the device language; Turkish rules would turn
  // "I" into "ı".
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string claim_signature(std::string_view account_id, std::string_view handle, account_link::service::Seed seed) {
  return account_link::service::sign(
      account_link::service::handle_purpose_message(account_id, handle, kPurposeClaimUsername), seed);
}

}  // namespace pn::friends
