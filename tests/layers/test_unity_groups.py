"""The unity grouping sees the file-scope names of a source, so that two
sources defining one name never share a batch (such a batch does not
compile, and which sources share one moves whenever a file is added)."""
import pathlib
import subprocess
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


def defined(path):
    return {n for n, text in unity_groups.file_scope_names(str(path)).items() if text is None}


def test_names_after_strings_and_chars_that_hold_braces_or_slashes(tmp_path):
    src = tmp_path / "a_test.cpp"
    src.write_text(SOURCE)
    assert defined(src) == {"kPeer", "kLimit", "g_out", "Host", "job"}


def batches(tmp_path, *sources):
    """The batch of each source (as unity_groups.py prints them), twelve a batch."""
    paths = []
    for i, text in enumerate(sources):
        path = tmp_path / f"s{i}_test.cpp"
        path.write_text(text)
        paths.append(str(path))
    out = subprocess.run([sys.executable, str(ROOT / "tools/unity_groups/unity_groups.py"), "12", *paths],
                         capture_output=True, text=True, check=True).stdout
    return [int(line.split()[0]) for line in out.splitlines()]


ANON = "namespace pn {{\nnamespace {{\n{}\n}}  // namespace\n}}  // namespace pn\n"
NAMED = "namespace pn {{\n{}\n}}  // namespace pn\n"


# Each case: two sources, and whether they may share a batch.
CASES = [
    # Aliases and using-declarations written alike: C++ takes them twice.
    (ANON.format("using test::Harness;"), ANON.format("using test::Harness;"), True),
    (ANON.format("using tcp = boost::asio::ip::tcp;"), ANON.format("using tcp  =  boost::asio::ip::tcp;"), True),
    (ANON.format("namespace asio = boost::asio;"), ANON.format("namespace asio = boost::asio;"), True),
    # ... but not written otherwise, nor beside a definition of the name.
    (ANON.format("using K = ServerApiError::Kind;"), ANON.format("using K = ClipboardError::Kind;"), False),
    (ANON.format("using test::Harness;"), ANON.format("struct Harness {};"), False),
    # An alias of a named namespace is seen by the sources after it.
    (NAMED.format("using K = ServerApiError::Kind;"), ANON.format("using K = ClipboardError::Kind;"), False),
    # A declarator after a comma, with its arguments in parentheses.
    (ANON.format("const std::string kOwn(64, 'a'), kFriend(64, 'f');"), ANON.format("const std::string kFriend(64, 'f');"), False),
    # A namespace alias hides the namespace another source names by it.
    (ANON.format("namespace fs = std::filesystem;"), ANON.format("void f() { fs::write_atomic(); }"), False),
    (ANON.format("namespace fs = std::filesystem;"), ANON.format("namespace fs = std::filesystem;\nvoid f() { fs::path(); }"), True),
    # A qualifier is kept only from a namespace alias of its name.
    (ANON.format("using K = ServerApiError::Kind;"), ANON.format("void f() { K::x(); }"), True),
    (ANON.format("struct Rig {};"), ANON.format("struct OtherRig {};"), True),
]


def test_which_sources_may_share_a_batch(tmp_path):
    for first, second, together in CASES:
        got = batches(tmp_path, first, second)
        assert (got[0] == got[1]) == together, (first, second)
