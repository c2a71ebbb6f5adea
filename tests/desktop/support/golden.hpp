#pragma once
// Golden files of the desktop tests, kept under tests/desktop/ in the source
// tree, found from the test binary's own place (the build directory lies
// inside the tree). PN_UPDATE_GOLDEN=1 rewrites the file from the run.

#include <string>
#include <string_view>

namespace pn::desktop::test {

// Compares `text` with the file byte for byte; on a difference the test
// fails with the first differing line.
void expect_golden(std::string_view relative_path, const std::string& text);

}  // namespace pn::desktop::test
