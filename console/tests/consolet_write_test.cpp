// The one write loop (cli_write_exact) that the library and the console tool share: short
// writes, interrupting signals, a non-blocking descriptor that fills up, a reader that is gone.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include "cli_common_internal.h"
}

namespace {

std::string Pattern(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; i++) data[i] = char('a' + (i * 7 + i / 251) % 26);
  return data;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  void CloseReadEnd() {
    close(fds[0]);
    fds[0] = -1;
  }
};

// Reads until end of input, `piece` bytes at a time.
std::string ReadAll(int fd, size_t piece) {
  std::string got;
  std::string buf(piece, '\0');
  for (;;) {
    ssize_t n = read(fd, &buf[0], piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, 0, size_t(n));
  }
}

// A pipe takes 64 KiB; a reader that takes 1000 bytes at a time makes every write() of 1 MiB
// come back short many times over.
TEST(WriteExact, ShortWritesGoOnUntilEverythingIsWritten) {
  Pipe p;
  const std::string data = Pattern(1 << 20);
  std::string got;
  std::thread reader([&] { got = ReadAll(p.read_end(), 1000); });
  size_t written = 0;
  EXPECT_EQ(cli_write_exact(p.write_end(), data.data(), data.size(), &written), 0);
  EXPECT_EQ(written, data.size());
  close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "bytes lost, doubled or out of order";
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals++; }

// A signal without SA_RESTART makes a blocked write() fail with EINTR (or return short): the
// loop carries on, and nothing is lost or written twice.
TEST(WriteExact, InterruptingSignalsLoseNothing) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  Pipe p;
  const std::string data = Pattern(512 * 1024);
  std::atomic<bool> done{false};
  int rc = -2;
  size_t written = 0;
  std::thread writer([&] {
    rc = cli_write_exact(p.write_end(), data.data(), data.size(), &written);
    done = true;
  });
  // The writer blocks on the full pipe; interrupt it a number of times before reading.
  pthread_t target = writer.native_handle();
  g_signals = 0;
  for (int i = 0; i < 20 && !done; i++) {
    usleep(5 * 1000);
    pthread_kill(target, SIGUSR1);
  }
  std::string got;
  std::thread reader([&] { got = ReadAll(p.read_end(), 4096); });
  writer.join();
  close(p.fds[1]);
  p.fds[1] = -1;
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

// A non-blocking descriptor that takes no more: -1 with EAGAIN, and *written says how much
// went, so the caller keeps the rest queued.
TEST(WriteExact, FullNonBlockingDescriptorReportsWhatWent) {
  Pipe p;
  ASSERT_EQ(fcntl(p.write_end(), F_SETFL, O_NONBLOCK), 0);
  const int capacity = fcntl(p.write_end(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string data = Pattern(size_t(capacity) * 3);
  size_t written = 12345;
  errno = 0;
  EXPECT_EQ(cli_write_exact(p.write_end(), data.data(), data.size(), &written), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ASSERT_GT(written, 0u);
  ASSERT_LT(written, data.size());
  close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_TRUE(ReadAll(p.read_end(), 8192) == data.substr(0, written));
}

TEST(WriteExact, GoneReaderAndBadArgumentsFail) {
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.CloseReadEnd();
  size_t written = 99;
  errno = 0;
  EXPECT_EQ(cli_write_exact(p.write_end(), "abc", 3, &written), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(written, 0u);

  written = 99;
  EXPECT_EQ(cli_write_exact(p.write_end(), nullptr, 3, &written), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(cli_write_exact(-1, "abc", 3, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  // Nothing to write is done at once, whatever the descriptor.
  written = 99;
  EXPECT_EQ(cli_write_exact(p.write_end(), nullptr, 0, &written), 0);
  EXPECT_EQ(written, 0u);
}

}  // namespace
