#pragma once
// retention_prefs.json: the auto-delete window of the transfer history.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/record/record.hpp"

namespace pn {

inline constexpr std::string_view kRetentionPrefsFile = "retention_prefs.json";
inline constexpr std::uint32_t kMaxAutoDeleteDays = 3650;

struct RetentionPrefs {
  std::optional<std::uint32_t> auto_delete_days;
  friend bool operator==(const RetentionPrefs&, const RetentionPrefs&) = default;
};

}  // namespace pn

namespace pn::record {
template <>
struct Describe<RetentionPrefs> {
  static constexpr auto record =
      make_record<RetentionPrefs>("RetentionPrefs", defaulted("auto_delete_days", &RetentionPrefs::auto_delete_days));
};
}  // namespace pn::record
