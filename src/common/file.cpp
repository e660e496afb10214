/*
 * Wraps POSIX calls that a signal can interrupt in retry loops and returns their failures as Error
 * values. The durable helpers sync a file and then its parent directory through File, which closes
 * the descriptor it owns. The path helpers only work on text and never touch the file system.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pt {

void File::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: Linux frees the descriptor even on EINTR
  fd_ = fd;
}

Result<File> open_file(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return File(fd);
    if (errno != EINTR) return Error::last_os();
  }
}

Status write_all(int fd, ByteView data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    // Without this check, a write that stores nothing would loop forever.
    if (n == 0) return Error::write_zero();
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Bytes> read_bounded(int fd, std::size_t limit) {
  // A regular file is read into a buffer of its length and one byte more (to
  // see its end, or that it grew), so that the usual read is a single one;
  // anything else starts small and grows.
  constexpr std::size_t FIRST_CHUNK = 64 * 1024;
  std::size_t first = FIRST_CHUNK;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
    // A 100-byte file gets a 101-byte buffer: one read fills 100 bytes, and the next read returns
    // 0 for end of file.
    first = static_cast<std::size_t>(info.st_size) + 1;
  }
  Bytes buf(std::min(limit, first));
  std::size_t used = 0;
  // Stops at limit even when more data remains, so a result of exactly limit bytes means the input
  // may be larger.
  while (used < limit) {
    // The buffer grows by doubling, to at least 64 KiB, and never beyond limit.
    if (used == buf.size()) buf.resize(std::min(limit, std::max(buf.size() * 2, FIRST_CHUNK)));
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  buf.resize(used);
  return buf;
}

Status fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::last_os();
  }
  return {};
}

Status fsync_dir(const std::string& dir) {
  PT_ASSIGN_OR_RETURN(File d, open_file(dir, O_RDONLY));
  return fsync_file(d.get());
}

std::optional<std::string> parent_dir(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;  // empty, or the root
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // "/x" and "//x" leave nothing before the slash, so the parent is the root.
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

Status fsync_parent(std::string_view path) {
  std::optional<std::string> dir = parent_dir(path);
  if (!dir) return Error::other("missing parent");
  return fsync_dir(*dir);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string out;
  // A dot before the last component does not count: in "dir.d/file" the dot at 3 lies before start
  // 6, so ".lock" is appended.
  if (dot != std::string_view::npos && dot > start) {
    out.assign(path.substr(0, dot + 1));
  } else {
    out.assign(path);
    out += '.';
  }
  out += extension;
  return out;
}

}  // namespace pt
