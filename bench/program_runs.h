// Whole processes as the benchmarks that time or watch them run them: a
// one-shot program timed from its start to its exit, and long-running
// services that are killed with the benchmark however it ends (each is tied
// to the benchmark's main thread by the parent-death signal, so not even a
// crash or a SIGKILL of the benchmark leaves one behind).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace pt::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces `path` by `content` through a sibling and a rename, so that a
// process reading it meanwhile sees the old or the new file, never a part.
inline bool replace_file(const std::string& path, std::string_view content) {
  const std::string sibling = path + ".bench-put-back";
  write_text(sibling, content);
  return ::rename(sibling.c_str(), path.c_str()) == 0;
}

// The first executable `name` on the search path; `name` itself when none.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return name;
}

// How one run of a program went: wall-clock and processor seconds (user and
// system), and its exit status (-1 when a signal ended it).
struct Took {
  double wall = 0;
  double cpu = 0;
  int status = -1;
};

// Runs of a program and of its floor, alternated, and their medians in
// milliseconds.
struct Beside {
  std::vector<double> wall, floor_wall, cpu, floor_cpu;

  void add(const Took& side, const Took& floor) {
    wall.push_back(side.wall);
    floor_wall.push_back(floor.wall);
    cpu.push_back(side.cpu);
    floor_cpu.push_back(floor.cpu);
  }
  std::size_t runs() const { return wall.size(); }
  double ms() const { return 1000 * median(wall); }
  double floor_ms() const { return 1000 * median(floor_wall); }
  double cpu_ms() const { return 1000 * median(cpu); }
  double floor_cpu_ms() const { return 1000 * median(floor_cpu); }
};

// Runs `argv` (argv[0] a path) with standard input from the file `input`,
// standard output to the file `output` and standard error to the null
// device; nothing when it could not be started or waited for. The time runs
// from just before the spawn to the end of the wait.
inline std::optional<Took> timed_run(const std::vector<std::string>& argv,
                                     const std::string& input = "/dev/null",
                                     const std::string& output = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  struct rusage usage {};
  pid_t waited = -1;
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return std::nullopt;
  Took took;
  took.wall = seconds_since(start);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  took.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  took.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return took;
}

// The peak resident set (VmHWM) of a running process, in KiB; 0 when it
// cannot be read.
inline std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The processor time (user and system) a running process has used so far,
// in seconds; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command's closing parenthesis, from the state on:
  // utime and stime are the 12th and 13th of them.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::size_t at = close + 1;
  unsigned long long ticks = 0;
  for (int field = 1; field <= 13; ++field) {
    const std::size_t begin = stat.find_first_not_of(' ', at);
    if (begin == std::string::npos) return 0;
    at = stat.find(' ', begin);
    if (field >= 12) ticks += std::strtoull(stat.c_str() + begin, nullptr, 10);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of this process, every thread, in seconds.
inline double own_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// A long-running program: standard input from a file, the stream that
// carries its start-up line kept on a pipe (the other one to the null
// device). Killed and reaped when dropped.
class Service {
 public:
  Service() = default;
  Service(Service&& other) noexcept { *this = std::move(other); }
  Service& operator=(Service&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      line_pipe_ = std::exchange(other.line_pipe_, -1);
      has_line_ = std::exchange(other.has_line_, false);
      line_ = std::move(other.line_);
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() { stop(); }

  enum class LineOn { error, output };

  // Starts `argv` (argv[0] a path). Call it from the thread that outlives
  // the service: the parent-death signal follows the thread that forked.
  static std::optional<Service> start(const std::vector<std::string>& argv,
                                      const std::string& input = "/dev/null",
                                      LineOn line_on = LineOn::error) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err[2] = {-1, -1};
    if (in < 0 || out < 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      for (int fd : {in, out, err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return std::nullopt;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const bool on_output = line_on == LineOn::output;
      if (::dup2(in, 0) < 0 || ::dup2(on_output ? err[1] : out, 1) < 0 ||
          ::dup2(on_output ? out : err[1], 2) < 0) {
        ::_exit(127);
      }
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err[1]);
    if (pid < 0) {
      ::close(err[0]);
      return std::nullopt;
    }
    Service service;
    service.pid_ = pid;
    service.line_pipe_ = err[0];
    return service;
  }

  pid_t pid() const { return pid_; }
  // The first line it wrote on the stream of its start-up line, once
  // `ready` saw it.
  const std::string& line() const { return line_; }

  // Kills it (SIGKILL) and reaps it, unless it is gone already.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    if (line_pipe_ >= 0) ::close(line_pipe_);
    line_pipe_ = -1;
  }

  // Waits until every service has written its start-up line, within
  // `limit` in all; false when one ended or the time ran out. The pipe
  // stays open behind that line.
  static bool ready(std::vector<Service>& services, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::vector<pollfd> waiting;
      std::vector<Service*> owners;
      for (Service& s : services) {
        if (!s.has_line_) {
          waiting.push_back({s.line_pipe_, POLLIN, 0});
          owners.push_back(&s);
        }
      }
      if (waiting.empty()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      const int n = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return false;
      for (std::size_t i = 0; n > 0 && i < waiting.size(); ++i) {
        if (waiting[i].revents == 0) continue;
        char buffer[512];
        const ssize_t got = ::read(waiting[i].fd, buffer, sizeof buffer);
        if (got <= 0) return false;  // it ended before its line
        Service& s = *owners[i];
        s.pending_.append(buffer, static_cast<std::size_t>(got));
        if (const auto end = s.pending_.find('\n'); end != std::string::npos) {
          s.line_ = s.pending_.substr(0, end);
          s.has_line_ = true;
        }
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int line_pipe_ = -1;  // the read end of the start-up line's pipe
  bool has_line_ = false;
  std::string line_;
  std::string pending_;
};

}  // namespace pt::bench
