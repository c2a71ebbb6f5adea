/*
 * Sorts the published key of each usable device into vouched or unvouched. A key field with the
 * wrong writer, an unusable device or a malformed value lands in neither set, so a device missing
 * from both has no key to consider.
 */
#include "session/mailbox/recipient_keys.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"

namespace pn::mailbox {

namespace {

// Only the canonical padded form: the text encodes back to itself.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> canonical_base64(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  auto raw = encoding::base64_decode(text);
  // The size test also guards the copy below, which would overrun the array on longer input.
  if (!raw || raw->size() != N || encoding::base64_encode(*raw) != text) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace

RecipientKeys published_recipient_keys(const SyncedFieldMap& fields, const std::set<std::string>& usable,
                                       const crypto::PublicKey32& account_pub) {
  RecipientKeys out;
  for (const auto& [name, field] : fields) {
    if (name.size() < kKeyFieldPrefix.size() || !name.starts_with(kKeyFieldPrefix)) continue;
    const std::string device = name.substr(kKeyFieldPrefix.size());
    if (field.writer != device || !usable.contains(device)) continue;
    auto key = canonical_base64<32>(field.value);
    if (!key) continue;
    const auto vouch = fields.find(std::string(crypto::mailbox::kVouchFieldPrefix) + device);
    std::optional<crypto::Signature64> sig;
    // A vouch by another writer, or one that is not 64 bytes, leaves the signature empty: the key
    // then counts as unvouched instead of being skipped.
    if (vouch != fields.end() && vouch->second.writer == device) sig = canonical_base64<64>(vouch->second.value);
    // The signed message is built from device and key together, so the check covers the pairing.
    if (sig && crypto::ed25519_verify(account_pub, crypto::mailbox::vouch_message(device, *key), *sig))
      out.vouched.emplace(device, *key);
    else
      out.unvouched.insert(device);
  }
  return out;
}

}  // namespace pn::mailbox
