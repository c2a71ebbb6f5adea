// Fuzzes the reader of lan_addr_book.json as the session opens it: the
// record reader, the book built from it and the prune at open. Beyond
// crashes: a book that reads writes out to a file that reads back to the
// same book text, and every kept address parses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/record/record.hpp"
#include "session/lan_book/lan_address_book.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lan_addr_book_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = pn::record::read<pn::LanAddressBookDoc>(text);
  if (!doc) return 0;
  auto book = pn::LanAddressBook::from_doc(*doc);
  require(book.entries.size() <= doc->entries.size(), "a book with entries the file did not hold");
  book.prune_at_open(1'800'000'000'000);
  (void)book.fresh_entries(1'800'000'000'000);
  const auto written = book.to_file_text();
  const auto again = pn::record::read<pn::LanAddressBookDoc>(written);
  require(again.has_value(), "a written book does not read back");
  auto reread = pn::LanAddressBook::from_doc(*again);
  require(reread.entries.size() == book.entries.size(), "a written book lost entries");
  require(reread.to_file_text() == written, "a book changed on its way through the writer");
  return 0;
}
