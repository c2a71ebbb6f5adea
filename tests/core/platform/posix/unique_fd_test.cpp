#include "platform/posix/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

namespace pn::platform::posix {
namespace {

// A pipe whose read end tells whether every write end is closed: a read
// returns 0 (end of file) only then. The write end's number is never reused
// behind the test's back, since nothing closes it but its owner.
struct Pipe {
  UniqueFd read_end;
  int write_end = -1;
  Pipe() {
    std::array<int, 2> fds{};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end = fds[1];
  }
  // 0: the writer is gone; -1 with EAGAIN: it is still open.
  bool writer_closed() const {
    char c = 0;
    return ::read(read_end.get(), &c, 1) == 0;
  }
  bool writes() const { return ::write(write_end, "x", 1) == 1; }
};

TEST(UniqueFd, TheOwnerClosesOnceWhereverTheDescriptorWent) {
  {  // dropped: closed
    Pipe p;
    { UniqueFd w(p.write_end); }
    EXPECT_TRUE(p.writer_closed());
  }
  {  // moved: the first owner leaves it open, the last one closes it
    Pipe p;
    UniqueFd last;
    {
      UniqueFd first(p.write_end);
      UniqueFd second(std::move(first));
      EXPECT_FALSE(first);
      last = std::move(second);
    }
    EXPECT_TRUE(p.writes());
    char c = 0;
    ASSERT_EQ(::read(p.read_end.get(), &c, 1), 1);
    EXPECT_FALSE(p.writer_closed());
    last = UniqueFd();
    EXPECT_TRUE(p.writer_closed());
  }
  {  // reset: the held one is closed, the new one held
    Pipe a;
    Pipe b;
    UniqueFd w(a.write_end);
    w.reset(b.write_end);
    EXPECT_TRUE(a.writer_closed());
    EXPECT_TRUE(b.writes());
    EXPECT_EQ(w.get(), b.write_end);
  }
  {  // released: no longer closed by the owner
    Pipe p;
    int fd = -1;
    {
      UniqueFd w(p.write_end);
      fd = w.release();
    }
    EXPECT_EQ(fd, p.write_end);
    EXPECT_TRUE(p.writes());
    ::close(fd);
    char c = 0;
    ASSERT_EQ(::read(p.read_end.get(), &c, 1), 1);
    EXPECT_TRUE(p.writer_closed());
  }
}

}  // namespace
}  // namespace pn::platform::posix
