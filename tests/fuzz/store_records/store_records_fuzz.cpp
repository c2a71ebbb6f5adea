// Fuzzes the record reader of the JSON stores, over the store files it reads
// at open; the input's first byte picks the store. Beyond crashes: a value
// that reads writes out to text that reads back to the same value and
// writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "store_records_fuzz: %s\n", what);
  std::abort();
}

template <class T>
void check(std::string_view text) {
  const auto read = pn::record::read<T>(text);
  if (!read) return;
  const auto written = pn::record::write(*read);
  const auto again = pn::record::read<T>(written);
  require(again.has_value(), "a written value does not read back");
  require(pn::record::write(*again) == written, "a value changed on its way through the writer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: check<pn::PendingSends>(text); break;
    case 1: check<pn::AnsweredOffers>(text); break;
    case 2: check<pn::PinRecord>(text); break;
    case 3: check<pn::AppPrefs>(text); break;
    case 4: check<pn::ClipboardPrefs>(text); break;
    case 5: check<pn::ShareStore>(text); break;
    default: check<pn::VersionedField>(text); break;
  }
  return 0;
}
