/*
 * Creates a uniquely named directory with mkdtemp, which fills in the X's in place.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace pn::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pn-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pn::test
