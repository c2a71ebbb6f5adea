// Fuzzes the reader of transfer_history.json as the session opens it.
// Beyond crashes: a history that reads writes out (by the store's writer) to
// text that reads back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/record/record.hpp"
#include "transfer/history_store.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "transfer_history_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = pn::record::read<pn::TransferHistoryDoc>(text);
  if (!doc) return 0;
  const auto written = pn::transfer_history::write_json(doc->records);
  const auto again = pn::record::read<pn::TransferHistoryDoc>(written);
  require(again.has_value(), "a written history does not read back");
  require(*again == *doc, "a history changed on its way through the writer");
  return 0;
}
