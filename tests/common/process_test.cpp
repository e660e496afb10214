/*
 * Tests the child-process wrapper: spawn starts a program with piped standard input and output,
 * and standard error goes to the null device or a given descriptor. wait reaps the child once, and
 * kill_and_reap or dropping the Child kills and reaps it. The tests also cover failed starts,
 * SIGPIPE's disposition in the child, close-on-exec pipes kept off descriptors 0-2, and
 * communicate. communicate feeds input while collecting output and standard error up to a byte
 * limit, then waits. The fixture ignores SIGPIPE for each test and restores the previous handler
 * afterwards.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace pt::process {
namespace {

using Arguments = std::vector<std::string>;

// The program ignores SIGPIPE; so do these tests, which also shows that a
// child does not inherit it.
class Process : public ::testing::Test {
 protected:
  // Keeps the previous handler so TearDown can put it back.
  void SetUp() override { previous_ = ::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { ::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = nullptr;
};

// A failed spawn is recorded as a non-fatal failure and an empty Child is returned, so the test
// goes on to report its other checks.
Child must_spawn(const std::string& program, const Arguments& arguments,
                 int error_fd = NULL_DEVICE) {
  auto child = spawn(program, arguments, error_fd);
  EXPECT_TRUE(child.ok()) << child.error().text();
  return child.ok() ? std::move(child).take() : Child();
}

// The child's whole standard output after its input was closed.
std::string output_of(Child& child) {
  // Closes the child's input first so programs like cat see end of input and exit. Then it reads
  // until end of output, up to 1 MiB.
  child.input().reset();
  auto out = read_bounded(child.output().get(), 1 << 20);
  EXPECT_TRUE(out.ok());
  return out.ok() ? std::string(as_text(*out)) : std::string();
}

TEST_F(Process, InputAndOutputInTurn) {
  Child child = must_spawn("cat", {});
  ASSERT_TRUE(write_all(child.input().get(), as_bytes(std::string_view("through cat"))).ok());
  EXPECT_EQ(output_of(child), "through cat");
  auto status = child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(child.reaped());
  // The first wait reaped the child, so waitpid has no child left and reports ECHILD.
  auto again = child.wait();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_code(), ECHILD);
}

// close_input ends the input as the child sees it, and tells a second close.
TEST_F(Process, CloseInputEndsTheChildsInput) {
  Child child = must_spawn("cat", {});
  ASSERT_TRUE(write_all(child.input().get(), as_bytes(std::string_view("to the end"))).ok());
  ASSERT_TRUE(child.close_input().ok());
  EXPECT_FALSE(child.input().is_open());
  EXPECT_EQ(output_of(child), "to the end");
  // The descriptor is already closed, so a second close gives EBADF.
  const Status again = child.close_input();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_code(), EBADF);
  ASSERT_TRUE(child.wait().ok());
}

TEST_F(Process, HowAChildEnds) {
  struct Case {
    const char* script;
    bool success;
  };
  // A death by signal, like a nonzero exit, counts as no success.
  const Case cases[] = {
      {"exit 0", true},
      {"exit 1", false},
      {"exit 127", false},
      {"kill -s KILL $$", false},
      {"kill -s TERM $$", false},
  };
  for (const Case& c : cases) {
    Child child = must_spawn("sh", {"-c", c.script});
    auto status = child.wait();
    ASSERT_TRUE(status.ok()) << c.script;
    EXPECT_EQ(status->success(), c.success) << c.script;
  }
}

TEST_F(Process, AProgramThatCannotStartIsTheSystemsError) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string plain = dir.file("not-executable");
  ASSERT_TRUE(open_file(plain, O_WRONLY | O_CREAT, 0600).ok());
  struct Case {
    std::string program;
    int error;
  };
  // Not on PATH and absent path both give ENOENT. The 0600 file lacks execute permission, and a
  // directory cannot be executed; both give EACCES.
  const Case cases[] = {
      {"pt-no-such-program-on-the-path", ENOENT},
      {dir.file("missing"), ENOENT},
      {plain, EACCES},
      {dir.path(), EACCES},
  };
  for (const Case& c : cases) {
    auto child = spawn(c.program, {});
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error().kind(), ErrorKind::Os) << c.program;
    EXPECT_EQ(child.error().os_code(), c.error) << c.program;
  }
}

TEST_F(Process, StandardErrorGoesToTheNullDeviceOrTheGivenDescriptor) {
  // readlink of its own descriptor 2 shows that, with no descriptor given, standard error is
  // /dev/null.
  Child quiet = must_spawn("readlink", {"/proc/self/fd/2"});
  EXPECT_EQ(output_of(quiet), "/dev/null\n");

  auto errors = make_pipe();
  ASSERT_TRUE(errors.ok());
  Child loud = must_spawn("sh", {"-c", "echo oops >&2"}, errors->write.get());
  // Drops the parent's write end; otherwise the read below would never see end of file after the
  // child exits.
  errors->write.reset();
  EXPECT_EQ(output_of(loud), "");
  auto text = read_bounded(errors->read.get(), 100);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(as_text(*text), "oops\n");
}

TEST_F(Process, SigpipeIsAtItsDefaultInTheChild) {
  // SigIgn of the child itself: a hexadecimal mask, SIGPIPE is bit 13 - 1.
  Child child = must_spawn("sh", {"-c", "grep SigIgn /proc/self/status"});
  const std::string line = output_of(child);
  ASSERT_TRUE(line.starts_with("SigIgn:")) << line;
  // The mask is hex after "SigIgn:". SIGPIPE is signal 13, so it is bit 12.
  const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST_F(Process, ASecondChildHoldsNoneOfTheFirstsPipes) {
  Child first = must_spawn("cat", {});
  Child second = must_spawn("sleep", {"30"});
  // Had `second` inherited the write end of first's input, cat would never
  // see the end of it.
  EXPECT_EQ(output_of(first), "");
  auto status = first.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
}

TEST_F(Process, PipesAvoidTheStandardDescriptors) {
  // Moves standard input to a descriptor of 3 or above and closes 0, so the lowest free descriptor
  // is 0. make_pipe must still not return it; standard input is restored before checking.
  const int saved = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  auto pipe = make_pipe();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(pipe.ok());
  EXPECT_GE(pipe->read.get(), 3);
  EXPECT_GE(pipe->write.get(), 3);
  EXPECT_EQ(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

bool is_reaped(pid_t pid) {
  int status = 0;
  // WNOHANG keeps this from blocking. ECHILD means the pid is no longer a child to be waited for,
  // so it has been reaped.
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST_F(Process, KilledAndReapedWhenDroppedOrAsked) {
  Child asked = must_spawn("sleep", {"30"});
  const pid_t asked_pid = asked.pid();
  asked.kill_and_reap();
  EXPECT_TRUE(asked.reaped());
  EXPECT_FALSE(asked.input().is_open());
  EXPECT_FALSE(asked.output().is_open());
  EXPECT_TRUE(is_reaped(asked_pid));

  pid_t dropped_pid = -1;
  {
    Child dropped = must_spawn("sleep", {"30"});
    dropped_pid = dropped.pid();
    Child moved = std::move(dropped);
    EXPECT_TRUE(dropped.reaped());  // the moved-from handle owns nothing
    EXPECT_EQ(moved.pid(), dropped_pid);
  }
  // Dropping the moved-to handle must kill and reap the child.
  EXPECT_TRUE(is_reaped(dropped_pid));
}

TEST_F(Process, CommunicateMovesMoreThanAPipeHoldsBothWays) {
  // One MiB is more than a pipe buffer holds. Letters every 4093 bytes catch lost or reordered
  // chunks.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4093) input[i] = static_cast<char>('a' + i % 26);
  auto errors = make_pipe();
  ASSERT_TRUE(errors.ok());
  Child child = must_spawn("sh", {"-c", "tee /dev/stderr"}, errors->write.get());
  errors->write.reset();
  // The limit is one byte more than the input, so the whole echoed output and standard error fit.
  auto outcome = communicate(child, as_bytes(input), std::move(errors->read), input.size() + 1);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_TRUE(outcome->status.success());
  EXPECT_TRUE(outcome->out == to_bytes(input));
  EXPECT_TRUE(outcome->err == to_bytes(input));
  EXPECT_TRUE(child.reaped());
}

TEST_F(Process, CommunicateStopsReadingAtTheLimit) {
  Child child = must_spawn("yes", {});
  // A limit of 10 bytes gives five "y\n". Closing the output then ends yes, which has SIGPIPE at
  // its default, so it does not succeed.
  auto outcome = communicate(child, {}, File(), 10);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_EQ(as_text(outcome->out), "y\ny\ny\ny\ny\n");
  EXPECT_FALSE(outcome->status.success());  // ended by the closed pipe
}

TEST_F(Process, CommunicateWithAChildThatReadsNothing) {
  const std::string input(1 << 20, 'x');
  // The child closes its input at once. Writing 1 MiB then fails in the parent, with SIGPIPE
  // ignored, yet communicate still returns ok with the child's output.
  Child child = must_spawn("sh", {"-c", "exec <&-; echo done"});
  auto outcome = communicate(child, as_bytes(input), File(), 100);
  ASSERT_TRUE(outcome.ok()) << outcome.error().text();
  EXPECT_TRUE(outcome->status.success());
  EXPECT_EQ(as_text(outcome->out), "done\n");
}

}  // namespace
}  // namespace pt::process
