/*
 * Checks key_waiting() and TerminalMode against real descriptors: a pipe, /dev/null and a
 * pseudo-terminal whose master end plays the keyboard. The pipe test pins down that looking for
 * input leaves it unread and that end of file does not count. The terminal tests type on the
 * master and look for the byte on the slave while a TerminalMode is alive; one also compares the
 * settings from before and after its lifetime.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace platform {
namespace {

struct Pty {
  UniqueFd master;
  UniqueFd slave;
};

// EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function with a result
// does not allow.
Pty open_pty() {
  int master = -1;
  int slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  return {UniqueFd(master), UniqueFd(slave)};
}

TEST(KeyWaiting, CountsWaitingBytesOfAPipeWithoutReadingThem) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  EXPECT_FALSE(key_waiting(read_end.get()));
  ASSERT_EQ(write(write_end.get(), "k", 1), 1);
  EXPECT_TRUE(key_waiting(read_end.get()));
  EXPECT_TRUE(key_waiting(read_end.get())) << "the test must not consume the byte";
  char byte = 0;
  ASSERT_EQ(read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'k');
  // With the byte read and the last writer gone, read() would return 0 at once; that readiness
  // must not pass for a key.
  write_end.reset();
  EXPECT_FALSE(key_waiting(read_end.get())) << "end of file is no key";
}

TEST(KeyWaiting, DevNullAndBadDescriptorsNeverCount) {
  UniqueFd null_fd(open("/dev/null", O_RDONLY));
  EXPECT_FALSE(key_waiting(null_fd.get()));
  EXPECT_FALSE(key_waiting(-1));
}

TEST(TerminalMode, SingleKeyIsSeenWithoutEnterAndModeIsRestored) {
  Pty pty = open_pty();
  struct termios before {};
  ASSERT_EQ(tcgetattr(pty.slave.get(), &before), 0);
  // In canonical mode a byte without a newline is not readable yet, so the test proves something
  // only if the terminal starts there.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    // The block bounds the mode's lifetime: its destructor has run before the settings are read
    // again below.
    TerminalMode mode(pty.slave.get());
    struct termios during {};
    ASSERT_EQ(tcgetattr(pty.slave.get(), &during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG) << "Ctrl-C must still stop the monitor";
    ASSERT_EQ(write(pty.master.get(), "x", 1), 1);
    // The line discipline hands the byte over asynchronously.
    for (int i = 0; i < 20000 && !key_waiting(pty.slave.get()); ++i) usleep(1000);
    EXPECT_TRUE(key_waiting(pty.slave.get()));
  }
  struct termios after {};
  ASSERT_EQ(tcgetattr(pty.slave.get(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(TerminalMode, KeyTypedBeforeTheModeIsKept) {
  Pty pty = open_pty();
  ASSERT_EQ(write(pty.master.get(), "q", 1), 1);
  // The line discipline echoes the byte once it holds it in its input: from then on, a mode
  // change that flushed the input would lose it.
  pollfd echo = {pty.master.get(), POLLIN, 0};
  ASSERT_EQ(poll(&echo, 1, 20000), 1) << "no echo of the typed key";
  char echoed = 0;
  ASSERT_EQ(read(pty.master.get(), &echoed, 1), 1);
  EXPECT_EQ(echoed, 'q');
  TerminalMode mode(pty.slave.get());
  for (int i = 0; i < 20000 && !key_waiting(pty.slave.get()); ++i) usleep(1000);
  EXPECT_TRUE(key_waiting(pty.slave.get()));
}

TEST(TerminalMode, NotATerminalIsLeftAlone) {
  UniqueFd null_fd(open("/dev/null", O_RDONLY));
  TerminalMode mode(null_fd.get());  // must neither fail nor change anything
  SUCCEED();
}

}  // namespace
}  // namespace platform
