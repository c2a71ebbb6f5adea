// The file commands over a recording launcher: an xdg-open of the test's own
// first on PATH writes the arguments it was started with, so what would have
// opened is seen and nothing is ever opened.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/file_rules.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop {
namespace {

namespace fs = std::filesystem;
using test::desktop_error;
using test::Harness;

// Binary mode keeps the bytes as they are, so contents can be compared exactly. A file that cannot
// be opened reads as an empty string.
std::string file_commands_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// PATH starts with a folder holding a recording xdg-open; the session bus
// is unset, so a reveal falls back to opening the folder.
class RecordingLauncher {
 public:
  // Changes the environment of the whole process, so it has to exist before the command under test
  // starts anything, and the old values are kept for the destructor.
  RecordingLauncher() {
    fs::create_directories(bin_);
    const fs::path tool = bin_ / "xdg-open";
    // Written aside and renamed: a call's file appears only once it is whole.
    const std::string calls = (dir_ / "calls").string();
    // The script writes one argument per line to a file named after its own process id, so
    // separate launches leave separate files. Until the rename that name has a leading dot, which
    // `calls` skips.
    std::ofstream(tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << calls << "/.$$\" && mv \"" << calls << "/.$$\" \""
                        << calls << "/$$\"\n";
    // Without the execute bit a PATH search would pass over the script and could find a real
    // xdg-open further along.
    fs::permissions(tool, fs::perms::owner_all);
    fs::create_directories(dir_ / "calls");
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_bus_ = b;
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  }
  ~RecordingLauncher() {
    ::setenv("PATH", old_path_.c_str(), 1);
    // A variable that was not set before is removed again, since an empty bus address is not the
    // same as none.
    if (old_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Each finished call's argument lines; waits up to 10 s for `count`.
  std::vector<std::vector<std::string>> calls(std::size_t count) const {
    // Launches accumulate over the object's life, so after one earlier call a second one is
    // awaited with `calls(2)`. The order follows the directory listing, not the order of the
    // launches. 1000 rounds of 10 ms make the 10 s limit, and `calls(0)` looks once without
    // waiting.
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 1000; ++i) {
      // Each round reads the folder afresh; without clearing, a call seen in two rounds would be
      // counted twice.
      out.clear();
      for (const auto& e : fs::directory_iterator(dir_ / "calls")) {
        if (e.path().filename().string().starts_with(".")) continue;
        std::vector<std::string> args;
        std::istringstream lines(file_commands_slurp(e.path()));
        for (std::string l; std::getline(lines, l);) args.push_back(l);
        out.push_back(std::move(args));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

 private:
  // Must be declared before `bin_`, whose initialiser uses it.
  pn::test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  std::string old_path_;
  std::optional<std::string> old_bus_;
};

// An open core with its download folder set, installed in a harness. The members depend on their
// order: the fixture comes first, the core is opened from it, and both exist before the
// constructor body links the core to the harness.
struct Opened {
  Opened() {
    *h.state().session.lock() = core;
    fs::create_directories(downloads);
    // Googletest's fatal assertions return from the function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(core->settings().set_download_dir(downloads, 0));
  }
  // Creates missing parent folders, so names like "sub/kept.txt" work. Permissions are set
  // explicitly to be independent of the umask; the default has no execute bit, because that bit
  // alone is enough for `open_path` to refuse a file.
  fs::path file(const std::string& name, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path p = downloads / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, perms);
    return p;
  }
  // Building the arguments as JSON escapes any quotes or backslashes in the path.
  Reply path_call(const char* command, const fs::path& p) {
    return h.call(command, Json{{"path", p.string()}}.dump());
  }
  pn::test::SessionFixture f;
  std::shared_ptr<CoreSession> core = f.open();
  Harness h;
  fs::path downloads = f.dir / "Downloads";
};

const Json kRunnable =
    desktop_error("InvalidArgument", "executable file — pellun will not launch it; use Show in folder instead");
const Json kOutside = desktop_error("InvalidArgument", "refusing to open a path outside the download folder");

TEST(FileCommands, OpenRefusesWhatWouldRunAndWhatLiesOutsideAndLaunchesTheCanonicalPath) {
  RecordingLauncher launcher;
  Opened o;
  // "Downloads-old" begins with the same letters as the download folder, so a plain text prefix
  // test would wrongly take it as inside.
  fs::create_directories(o.f.dir / "Downloads-old");
  std::ofstream(o.f.dir / "Downloads-old" / "x") << "x";
  std::ofstream(o.f.dir / "outside.txt") << "x";
  // The link itself lies in the download folder but its target does not; the refusal shows that
  // links are resolved before the location is judged.
  fs::create_symlink(o.f.dir / "outside.txt", o.downloads / "link.txt");
  // Three separate grounds for refusal. The extension counts in any letter case and with trailing
  // spaces and dots dropped, so "setup.exe. . " is still an exe. A file without an extension is
  // refused for its execute bits. The last three paths resolve to somewhere outside.
  const struct {
    fs::path path;
    Json refused;
  } refusals[] = {
      {o.file("setup.EXE"), kRunnable},
      {o.file("run.Ps1"), kRunnable},
      {o.file("x.desktop"), kRunnable},
      {o.file("install.sh"), kRunnable},
      {o.file("tool.AppImage"), kRunnable},
      {o.file("app.jar"), kRunnable},
      {o.file("app.flatpak"), kRunnable},
      {o.file("tool.snap"), kRunnable},
      {o.file("tool.PYZ"), kRunnable},
      {o.file("gui.pyw"), kRunnable},
      {o.file("setup.exe "), kRunnable},
      {o.file("setup.exe. . "), kRunnable},
      {o.file("plain", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec),
       kRunnable},
      {o.downloads / "link.txt", kOutside},
      {o.f.dir / "Downloads-old" / "x", kOutside},
      {o.downloads / ".." / "outside.txt", kOutside},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(o.path_call("open_path", c.path).value, c.refused);
  }
  // A file that has vanished is reported as an Io error, not as lying outside; only the start of
  // the message is fixed.
  const auto gone = o.path_call("open_path", o.downloads / "gone.pdf");
  EXPECT_EQ(gone.value["code"], "Io");
  EXPECT_TRUE(gone.value["message"].get<std::string>().starts_with("file is no longer there: ")) << gone.value;
  // None of the refusals may have started the launcher.
  EXPECT_TRUE(launcher.calls(0).empty());

  // Through a parent step and back in: the canonical form is inside.
  o.file("report.PDF");
  // Only the last extension decides, so "archive.exe.txt" opens as text.
  o.file("archive.exe.txt");
  ASSERT_TRUE(o.path_call("open_path", o.downloads / ".." / "Downloads" / "report.PDF").ok);
  const auto calls = launcher.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // Exactly one argument arrives, the resolved path, and not the spelling with ".." that was sent.
  EXPECT_EQ(calls[0], std::vector<std::string>{fs::canonical(o.downloads / "report.PDF").string()});
  ASSERT_TRUE(o.path_call("open_path", o.downloads / "archive.exe.txt").ok);
  EXPECT_EQ(launcher.calls(2).size(), 2u);
}

TEST(FileCommands, ExistenceRevealAndTheFolderItselfBeforeAndAfterTheCore) {
  RecordingLauncher launcher;
  {
    // Without a core there is no download folder to check against. The existence query then
    // answers false even for /tmp, while the reveal fails with a message.
    Harness before;
    EXPECT_EQ(before.call("saved_file_exists", R"({"path":"/tmp"})").value, Json(false));
    const auto r = before.call("reveal_in_folder", R"({"path":"/tmp"})");
    EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("download dir unavailable: ")) << r.value;
  }
  Opened o;
  const fs::path kept = o.file("sub/kept.txt");
  EXPECT_EQ(o.path_call("saved_file_exists", kept).value, Json(true));
  // The download folder counts as inside itself.
  EXPECT_EQ(o.path_call("saved_file_exists", o.downloads).value, Json(true));
  EXPECT_EQ(o.path_call("saved_file_exists", o.downloads / "nope").value, Json(false));
  // This folder exists but lies outside the downloads, and it gets the same false as a missing
  // file.
  EXPECT_EQ(o.path_call("saved_file_exists", o.f.dir.path()).value, Json(false));
  // No file manager on the bus: the folder holding the file opens instead.
  ASSERT_TRUE(o.path_call("reveal_in_folder", kept).ok);
  const auto calls = launcher.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The launcher receives the folder "sub", not the file within it.
  EXPECT_EQ(calls[0], std::vector<std::string>{fs::canonical(o.downloads / "sub").string()});
}

TEST(FileCommands, StagedTextLivesInAFolderAndFileOnlyThisUserCanReach) {
  Harness h;
  // Only truly empty text is refused; the single space further down is staged unchanged, so
  // nothing is trimmed.
  EXPECT_EQ(h.call("stage_text", R"({"text":""})").value, desktop_error("InvalidArgument", "nothing to send"));
  // Holds a two-byte UTF-8 letter and an inner newline but no final one, so re-encoding or an
  // added newline would show in the comparison.
  const std::string text = "h\xc3\xa9llo\nno newline added";
  const auto r = h.call("stage_text", Json{{"text", text}}.dump());
  ASSERT_TRUE(r.ok) << r.value;
  const fs::path file = r.value.get<std::string>();
  EXPECT_EQ(file.filename(), "message.txt");
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("pellun-text-" + std::to_string(::getpid()) + "-"));
  struct stat folder{}, staged{};
  // `lstat` does not follow links, so the folder and the file must be real entries themselves and
  // the modes read are their own.
  ASSERT_EQ(::lstat(file.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(file.c_str(), &staged), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // The mask leaves just the permission bits: 0700 for the folder and 0600 for the file, so group
  // and others get nothing.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(staged.st_mode & 0777, 0600u);
  EXPECT_EQ(file_commands_slurp(file), text);
  EXPECT_EQ(file_commands_slurp(h.call("stage_text", R"({"text":" "})").value.get<std::string>()), " ");
  fs::remove_all(file.parent_path());
}

TEST(FileCommands, StaleStagedFoldersOfThisUserGoAndLinksAreLeftAlone) {
  pn::test::TempDir tmp;
  fs::create_directories(tmp / "pellun-text-1-5");
  std::ofstream(tmp / "pellun-text-1-5" / "message.txt") << "old";
  fs::create_directories(tmp / "target");
  std::ofstream(tmp / "target" / "keep") << "keep";
  // The link's name matches the staged pattern. Following it during the clean-up would delete
  // "target/keep".
  fs::create_directory_symlink(tmp / "target", tmp / "pellun-text-2-6");
  // Staged into the same folder before the clean-up runs, to show that this process's own text
  // survives it.
  const auto mine = files::stage_text("now", tmp.path());
  ASSERT_TRUE(mine);
  files::remove_stale_staged(tmp.path());
  EXPECT_FALSE(fs::exists(tmp / "pellun-text-1-5"));
  EXPECT_TRUE(fs::is_symlink(tmp / "pellun-text-2-6"));
  EXPECT_TRUE(fs::exists(tmp / "target" / "keep"));
  EXPECT_TRUE(fs::exists(*mine));
}

// Paths are compared part by part: "Downloads2" differs from "Downloads" as a whole part although
// the text begins alike. Equal paths count as inside, and a trailing slash on the folder changes
// nothing.
TEST(FileCommands, TheDownloadFolderContainsByWholeComponents) {
  const struct {
    const char* path;
    const char* dir;
    bool inside;
  } cases[] = {{"/a/Downloads/x", "/a/Downloads", true},   {"/a/Downloads", "/a/Downloads", true},
               {"/a/Downloads2/x", "/a/Downloads", false}, {"/a/Downloads-old/x", "/a/Downloads", false},
               {"/a", "/a/Downloads", false},              {"/a/Downloads/x", "/a/Downloads/", true}};
  for (const auto& c : cases) EXPECT_EQ(files::starts_with_components(c.path, c.dir), c.inside) << c.path;
}

}  // namespace
}  // namespace pn::desktop
