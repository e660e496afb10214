/*
 * Runs a child program with pipes on its standard input and output and trades bytes with it. spawn
 * makes two close-on-exec pipes above descriptors 0 to 2, has SpawnSetup copy the child's ends
 * onto 0 to 2, then calls posix_spawnp; the Child keeps the pid and the parent's ends. communicate
 * runs exchange, a poll loop that writes the input and reads output and error up to a limit each,
 * then waits for the child; on any failure it kills and reaps it.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

extern char** environ;

namespace pt::process {
namespace {

constexpr int FIRST_FREE_DESCRIPTOR = 3;

// `fd` itself when it is no standard descriptor, else a close-on-exec copy
// above them (the original is closed).
Result<File> above_standard(File fd) {
  // Pipe ends are kept off 0 to 2 so that none sits on a number the child's dup2 actions overwrite
  // before copying from it; for example, a stdin pipe end at 2 would be replaced by the error copy
  // first.
  if (fd.get() >= FIRST_FREE_DESCRIPTOR) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, FIRST_FREE_DESCRIPTOR);
  if (moved < 0) return Error::last_os();
  return File(moved);
}

// The spawn attribute and file action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    // A failed init leaves its flag false, so the destructor skips its destroy and prepare reports
    // ENOMEM.
    actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard error first, so that a caller's descriptor 0 or 1 is copied
  // before the pipes take those numbers.
  Status prepare(int input, int output, int error_fd) {
    if (!actions_ready_ || !attributes_ready_) return Error::os(ENOMEM);
    // NULL_DEVICE means /dev/null is opened in the child; any other value is copied onto
    // descriptor 2.
    int rc = error_fd == NULL_DEVICE
                 ? ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null",
                                                      O_WRONLY, 0)
                 : ::posix_spawn_file_actions_adddup2(&actions_, error_fd, STDERR_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    // This process ignores SIGPIPE; an ignored signal would stay ignored
    // across the exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
    // rc holds the first nonzero result; each later step is skipped once one fails.
    if (rc != 0) return Error::os(rc);
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error::last_os();
  return {};
}

// Reads what `stream` has now into `out`, up to `limit` bytes in all; closes
// the stream at its end or at the limit.
Status read_available(File& stream, Bytes& out, std::size_t limit) {
  std::uint8_t buffer[65536];
  while (stream.is_open()) {
    // At the limit the stream is closed, not drained: with limit 100 and 150 bytes waiting, room
    // is 100, one read takes them, and the next pass closes the pipe.
    if (out.size() >= limit) {
      stream.reset();
      break;
    }
    const std::size_t room = std::min(sizeof buffer, limit - out.size());
    const ssize_t got = ::read(stream.get(), buffer, room);
    if (got > 0) {
      out.insert(out.end(), buffer, buffer + got);
    } else if (got == 0) {
      stream.reset();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The pipe is empty for now, so control returns to poll; EINTR just loops to read again.
      break;
    } else if (errno != EINTR) {
      return Error::last_os();
    }
  }
  return {};
}

// Writes what the pipe takes now of `input` past `written`; closes the pipe
// when all is written or the child stopped reading.
Status write_available(File& stream, ByteView input, std::size_t& written) {
  while (stream.is_open()) {
    // Closing stdin once all input is written gives the child end-of-file.
    if (written == input.size()) {
      stream.reset();
      break;
    }
    const ssize_t put = ::write(stream.get(), input.data() + written, input.size() - written);
    if (put > 0) {
      written += static_cast<std::size_t>(put);
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (put < 0 && errno == EPIPE) {
      stream.reset();
    } else if (put < 0 && errno != EINTR) {
      return Error::last_os();
    }
  }
  return {};
}

Result<Outcome> exchange(Child& child, ByteView input, File& error, std::size_t limit) {
  for (File* stream : {&child.input(), &child.output(), &error}) {
    if (stream->is_open()) PT_TRY(set_nonblocking(stream->get()));
  }
  Outcome outcome;
  std::size_t written = 0;
  // With no input the child's stdin is closed at once, so it reads end-of-file.
  if (input.empty()) child.input().reset();
  // The loop ends only when all three streams are closed, each at its end, its limit, or when the
  // input is done.
  while (child.input().is_open() || child.output().is_open() || error.is_open()) {
    // A closed File is -1, which poll skips.
    pollfd fds[3] = {{child.input().get(), POLLOUT, 0},
                     {child.output().get(), POLLIN, 0},
                     {error.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    // Any event, hang-up or error included, leads to a read or write that then sees the end or the
    // failure and closes the stream.
    if (fds[0].revents != 0) PT_TRY(write_available(child.input(), input, written));
    if (fds[1].revents != 0) PT_TRY(read_available(child.output(), outcome.out, limit));
    if (fds[2].revents != 0) PT_TRY(read_available(error, outcome.err, limit));
  }
  PT_ASSIGN_OR_RETURN(outcome.status, child.wait());
  return outcome;
}

}  // namespace

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
  File read(fds[0]);
  File write(fds[1]);
  PT_ASSIGN_OR_RETURN(read, above_standard(std::move(read)));
  PT_ASSIGN_OR_RETURN(write, above_standard(std::move(write)));
  return Pipe{std::move(read), std::move(write)};
}

// A child killed by a signal or exiting nonzero counts as failure.
bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A live child being replaced is killed and reaped first, so it is not left running or
    // unreaped.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
  }
  return *this;
}

Result<ExitStatus> Child::wait() {
  // A child never spawned or already waited on has pid -1.
  if (pid_ < 0) return Error::os(ECHILD);
  ExitStatus status;
  while (::waitpid(pid_, &status.raw, 0) < 0) {
    if (errno != EINTR) return Error::last_os();
  }
  // pid becomes -1 so a later wait or kill_and_reap finds no child.
  pid_ = -1;
  return status;
}

Status Child::close_input() {
  // The descriptor leaves input_ before close, so it is never closed twice whatever close returns.
  const int fd = input_.release();
  if (::close(fd) != 0 && errno != EINTR) return Error::last_os();
  return {};
}

void Child::kill_and_reap() {
  input_.reset();
  output_.reset();
  if (pid_ < 0) return;
  (void)::kill(pid_, SIGKILL);
  (void)wait();
  // pid is -1 even when the wait failed.
  pid_ = -1;
}

Result<Child> spawn(const std::string& program, std::span<const std::string> arguments,
                    int error_fd) {
  PT_ASSIGN_OR_RETURN(Pipe in, make_pipe());
  PT_ASSIGN_OR_RETURN(Pipe out, make_pipe());
  SpawnSetup setup;
  // dup2 in the child clears close-on-exec on 0 to 2, so the child keeps only those copies of the
  // pipe ends.
  PT_TRY(setup.prepare(in.read.get(), out.write.get(), error_fd));

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  Child child;
  // The exec runs before posix_spawnp returns, so its failure comes back here.
  const int rc = ::posix_spawnp(&child.pid_, program.c_str(), setup.actions(),
                                setup.attributes(), argv.data(), environ);
  if (rc != 0) {
    // posix_spawnp may have stored a pid; -1 makes the returned error leave no child to kill or
    // wait for.
    child.pid_ = -1;
    return Error::os(rc);
  }
  child.input_ = std::move(in.write);
  child.output_ = std::move(out.read);
  return child;
}

Result<Outcome> communicate(Child& child, ByteView input, File error, std::size_t limit) {
  Result<Outcome> outcome = exchange(child, input, error, limit);
  // On success the child was already waited for; on failure it is killed and reaped.
  if (!outcome) child.kill_and_reap();
  return outcome;
}

}  // namespace pt::process
