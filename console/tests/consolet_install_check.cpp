// The sample host as C users build it against an installed copy of the library. The script
// console/cmake/InstallCheck.cmake installs the library into a scratch prefix, builds the host
// there (with pkg-config, and with find_package) and runs this program with:
//   CONSOLET_INSTALLED_HOSTS   the host programs, separated by ':'
//   CONSOLET_INSTALLED_LIBDIR  the installed library's directory (for the hosts' loader)
//   CONSOLET_INSTALL_PREFIX    the prefix; each host must have loaded its library from there
// Each host joins the console written in the tests, runs commands, and stops cleanly.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolet.h"
#include "test_console.h"

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> Hosts() {
  std::vector<std::string> hosts;
  std::stringstream list(Env("CONSOLET_INSTALLED_HOSTS"));
  for (std::string host; std::getline(list, host, ':');)
    if (!host.empty()) hosts.push_back(host);
  return hosts;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Starts a host with its standard error going to err_fd (unless -1). Only system calls after
// the fork.
pid_t StartHost(const std::string& path, std::vector<std::string> args, int err_fd = -1) {
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::string libdir = Env("CONSOLET_INSTALLED_LIBDIR");
  pid_t pid = fork();
  if (pid == 0) {
    if (err_fd >= 0) dup2(err_fd, 2);
    setenv("LD_LIBRARY_PATH", libdir.c_str(), 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status of pid, waiting at most timeout_ms (then it is killed and -1 returned).
int WaitExit(pid_t pid, int timeout_ms) {
  int status = 0;
  for (int64_t deadline = NowMs() + timeout_ms; NowMs() < deadline; usleep(10 * 1000)) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The file that pid mapped as libconsolet, or "".
std::string MappedLibrary(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libconsolet.so", at) != std::string::npos)
      return line.substr(at);
  }
  return "";
}

TEST(InstalledLibrary, CheckIsConfigured) {
  ASSERT_FALSE(Hosts().empty()) << "run through console/cmake/InstallCheck.cmake";
  ASSERT_FALSE(Env("CONSOLET_INSTALL_PREFIX").empty());
  ASSERT_FALSE(Env("CONSOLET_INSTALLED_LIBDIR").empty());
}

TEST(InstalledLibrary, SampleHostServesAConsoleAndStopsOnSigterm) {
  std::string prefix = RealPath(Env("CONSOLET_INSTALL_PREFIX")) + "/";
  for (const std::string& host : Hosts()) {
    SCOPED_TRACE(host);
    TestConsole console;
    ASSERT_TRUE(console.listening());
    pid_t pid = StartHost(host, {"--id", "9", "--name", "installed_host"});
    ASSERT_GT(pid, 0);
    Frame hello;
    bool attached = console.Attach(10000, &hello);
    EXPECT_TRUE(attached) << "the host did not connect";
    if (attached) {
      EXPECT_EQ(hello.agent_id, 9u);
      EXPECT_EQ(hello.payload, "installed_host");
      EXPECT_EQ(OutputText(console.Exec(1, "sum 40 2")), "42\n");
      EXPECT_EQ(OutputText(console.Exec(2, "dump 4")), "00000000: 63 6f 6e 73 \n");
      std::string library = MappedLibrary(pid);
      EXPECT_EQ(RealPath(library).rfind(prefix, 0), 0u)
          << "the host loaded " << library << ", not the copy under " << prefix;
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = WaitExit(pid, 15000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    if (attached) {
      Frame close_frame;
      EXPECT_TRUE(console.Recv(&close_frame));
      EXPECT_EQ(close_frame.type, CLI_MSG_CLOSE) << "the stop did not say goodbye";
    }
  }
}

TEST(InstalledLibrary, SampleHostRefusesABadArgumentWithItsUsage) {
  for (const std::string& host : Hosts()) {
    SCOPED_TRACE(host);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = StartHost(host, {"--no-such-option"}, err[1]);
    close(err[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
    close(err[0]);
    int status = WaitExit(pid, 15000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_NE(text.find("usage: console_host"), std::string::npos) << text;
  }
}

}  // namespace
