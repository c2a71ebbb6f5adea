#include "session/mailbox/recipient_keys.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"

namespace pn::mailbox {

namespace {
constexpr std::string_view kPrefix = "x25519.";
}

std::map<std::string, std::array<std::uint8_t, 32>> published_recipient_keys(const SyncedFieldMap& fields,
                                                                              const std::set<std::string>& usable) {
  std::map<std::string, std::array<std::uint8_t, 32>> out;
  for (const auto& [name, field] : fields) {
    if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) continue;
    const std::string device = name.substr(kPrefix.size());
    if (field.writer != device || !usable.contains(device) || !field.value.is_string()) continue;
    const auto& text = field.value.get_ref<const std::string&>();
    auto raw = encoding::base64_decode(text);
    // Only the canonical padded form: 44 characters that encode back to themselves.
    if (!raw || raw->size() != 32 || text.size() != 44 || encoding::base64_encode(*raw) != text) continue;
    std::array<std::uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    out.emplace(device, key);
  }
  return out;
}

}  // namespace pn::mailbox
