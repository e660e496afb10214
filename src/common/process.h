// Child processes started without a shell: the program and its arguments as
// given, standard input and output as pipes to this process, standard error
// to a descriptor of the caller's or the null device. Every descriptor this
// module opens is close-on-exec, so a child holds only its three standard
// ones of ours; SIGPIPE, which this program ignores, is back at its default
// in the child.
//
// Two ways to drive a child: write its input and read its output in turn
// through input() and output() (a child that reads all of its input before
// it answers, like `curl --data-binary @-`), or `communicate`, which does
// both at once. Either way a Child that is dropped before it was waited for
// is killed and reaped, so a failure on any path leaves no process behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"

namespace pt::process {

struct Pipe {
  File read;
  File write;
};

// A pipe whose two ends are close-on-exec and never standard descriptors,
// even when this process runs with one of those closed: a child's dup2 of
// one end into 0 or 1 then cannot overwrite the other end.
Result<Pipe> make_pipe();

// How a waited-for child ended, as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  // A normal exit with status 0; another status or an end by a signal is not.
  bool success() const;
};

// `error_fd` of spawn: the child's standard error goes to the null device.
inline constexpr int NULL_DEVICE = -1;

class Child {
 public:
  // No child: no process and no pipes.
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  pid_t pid() const { return pid_; }
  // True once the child has been waited for (and for no child at all).
  bool reaped() const { return pid_ < 0; }

  // The write end of the child's standard input; reset it to end the input.
  File& input() { return input_; }
  // Ends the child's input: closes the write end and gives the close's own
  // error, which reset() drops (an interrupted close has still closed the
  // descriptor on Linux, so it counts as done). No input open is EBADF.
  Status close_input();
  // The read end of the child's standard output.
  File& output() { return output_; }

  // Waits for the child to end, retrying after an interruption. Once
  // waited for, the child is reaped; a second wait is the system's ECHILD.
  Result<ExitStatus> wait();

  // Unless it was waited for already: SIGKILL, then waits for it. Failures
  // of either are ignored. Both pipes are closed.
  void kill_and_reap();

 private:
  friend Result<Child> spawn(const std::string& program, std::span<const std::string> arguments,
                             int error_fd);

  pid_t pid_ = -1;
  File input_;
  File output_;
};

// Starts `program` with `arguments` after it (the child's argv[0] is
// `program`), in this process's environment and working directory. A
// program without "/" is looked up on the search path. Standard error goes
// to `error_fd`, which stays the caller's, or to the null device. A program
// that cannot be started (not found, not executable) is the system's error
// of that exec, not a child that exits with 127.
Result<Child> spawn(const std::string& program, std::span<const std::string> arguments,
                    int error_fd = NULL_DEVICE);

// What a child wrote and how it ended.
struct Outcome {
  ExitStatus status;
  Bytes out;
  Bytes err;
};

// Writes all of `input` to the child's standard input and then closes it,
// while reading its standard output, and `error` (the read end of the pipe
// given as its standard error, or a closed File) at the same time, until the
// child closes them; then waits for it. Each stream is read to at most
// `limit` bytes (pass the accepted size plus one to see an oversized one)
// and closed there. A child that stops reading its input is judged by how it
// ends. Any other failure kills and reaps the child and is returned.
Result<Outcome> communicate(Child& child, ByteView input, File error, std::size_t limit);

}  // namespace pt::process
