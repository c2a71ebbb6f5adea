/*
 * Finds a golden file in the source tree, then either rewrites it or compares it with the text and
 * reports the first difference. Failures are gtest failures inside a void function, so the calling
 * test runs on after them.
 */
#include "support/golden.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace pn::desktop::test {

namespace {

std::filesystem::path find_golden(std::string_view relative) {
  // This file sits in tests/desktop/support: its own path names the tree,
  // wherever the build directory is.
  const auto here = std::filesystem::path(__FILE__).parent_path().parent_path() / relative;
  // A relative __FILE__ would depend on the working directory, so it is not used. Only the
  // directory must exist, which lets an update run create a new golden file.
  if (here.is_absolute() && std::filesystem::is_directory(here.parent_path())) return here;
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (int up = 0; up < 16 && !dir.empty(); ++up) {
    auto candidate = dir / "tests" / "desktop" / relative;
    if (std::filesystem::is_directory(candidate.parent_path())) return candidate;
    // The root is its own parent, so the climb ends here.
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

}  // namespace

void expect_golden(std::string_view relative_path, const std::string& text) {
  const auto path = find_golden(relative_path);
  ASSERT_FALSE(path.empty()) << "no tests/desktop/" << relative_path << " above the test binary";
  if (const char* update = std::getenv("PN_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string want = buf.str();
  if (want == text) return;
  std::istringstream a(want), b(text);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    if (la != lb || more_a != more_b) {
      ADD_FAILURE() << path << " line " << line << "\n  golden: " << (more_a ? la : "<end>")
                    << "\n  actual: " << (more_b ? lb : "<end>");
      return;
    }
  }
  // Reached when the lines agree but the bytes do not, as with "a\n" against "a".
  ADD_FAILURE() << path << " differs (line ends or trailing bytes)";
}

}  // namespace pn::desktop::test
