#include <gtest/gtest.h>

#include "commands/account_bodies.hpp"

namespace pn::desktop::commands {
namespace {

TEST(MailboxCommands, FileNameAndMimeTypeOfASend) {
  struct Case {
    std::string path, name, mime;
  };
  const Case cases[] = {
      {"/home/u/photos/IMG.JPG", "IMG.JPG", "image/jpeg"},
      {"/tmp/png", "png", "image/png"},
      {"/tmp/notes.", "notes.", "application/octet-stream"},
      {"/tmp/a.tar.ZIP", "a.tar.ZIP", "application/zip"},
      {"/tmp/data.Json", "data.Json", "application/json"},
      {"/tmp/clip.mp4", "clip.mp4", "video/mp4"},
      {"/tmp/x.jpeg", "x.jpeg", "image/jpeg"},
      {"/tmp/x.gif", "x.gif", "image/gif"},
      {"/tmp/x.pdf", "x.pdf", "application/pdf"},
      {"/tmp/x.txt", "x.txt", "text/plain"},
      {"/tmp/x.bin", "x.bin", "application/octet-stream"},
      {"/tmp/dir/", "file", "application/octet-stream"},
      {"/tmp/\xff.txt", "\xef\xbf\xbd.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mailbox_file_name(c.path), c.name);
    EXPECT_EQ(mailbox_mime_type(mailbox_file_name(c.path)), c.mime);
  }
}

}  // namespace
}  // namespace pn::desktop::commands
