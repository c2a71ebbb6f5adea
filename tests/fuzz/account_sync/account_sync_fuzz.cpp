// Fuzzes what the field sync reads from the server and the disk: the sealed
// value opener (under both labels), server_link.json and groups.json with the
// group record read out of each field. The input's first byte picks the
// reader. Beyond crashes: a store that reads writes out to text that reads
// back to the same value, and a value the opener accepts seals and opens again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/record/record.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/sync/account_seal.hpp"
#include "services/groups/group_store.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "account_sync_fuzz: %s\n", what);
  std::abort();
}

template <class T>
std::optional<T> round_trip(std::string_view text) {
  auto read = pn::record::read<T>(text);
  if (!read) return std::nullopt;
  const auto written = pn::record::write(*read);
  auto again = pn::record::read<T>(written);
  require(again.has_value(), "a written value does not read back");
  require(pn::record::write(*again) == written, "a value changed on its way through the writer");
  return std::move(*again);
}

void open_sealed(std::string_view text, bool avatar) {
  const auto& label = avatar ? pn::account_seal::kAvatarLabel : pn::account_seal::kGroupLabel;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x5a);
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) value = std::string(text);
  auto opened = pn::account_seal::open_value(label, "group.g", value, seed);
  if (!opened) return;
  auto sealed = pn::account_seal::seal_value(label, "group.g", *opened, seed);
  require(sealed.has_value(), "an opened value does not seal");
  auto again = pn::account_seal::open_value(label, "group.g", *sealed, seed);
  require(again && *again == *opened, "a sealed value does not open to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: open_sealed(text, false); break;
    case 1: open_sealed(text, true); break;
    case 2: (void)round_trip<pn::LinkState>(text); break;
    default:
      if (auto store = round_trip<pn::GroupStore>(text)) {
        for (const auto& [name, field] : store->fields)
          if (auto r = pn::GroupRecord::from_value(name, field.value)) {
            require(r->name.size() <= 256 && r->members.size() <= 128 && r->owner.size() <= 128,
                    "a group record past its caps");
          }
      }
      break;
  }
  return 0;
}
