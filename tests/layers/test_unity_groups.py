"""The unity grouping sees the file-scope names of a source, so that two
sources defining one name never share a batch (such a batch does not
compile, and which sources share one moves whenever a file is added)."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "unity_groups"))

import unity_groups  # noqa: E402

SOURCE = r'''
namespace pn {
namespace {

const std::string kPeer(64, 'a');
constexpr int kLimit = 3;
std::mutex g_out;
using namespace std::chrono_literals;
using namespace detail;
struct Later;

struct Host {
  void f() { expect(urls, std::vector<std::string>{"https://192.168.1.20:53317"}); }
  char brace() { return '{'; }
  std::string text() { return "}// not a comment {"; }  // a comment } with braces {
};

Job job() {
  return {};
}

}  // namespace
}  // namespace pn
'''


def test_names_after_strings_and_chars_that_hold_braces_or_slashes(tmp_path):
    src = tmp_path / "a_test.cpp"
    src.write_text(SOURCE)
    assert unity_groups.file_scope_names(str(src)) == {"kPeer", "kLimit", "g_out", "Host", "job"}
