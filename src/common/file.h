// File descriptors and path helpers shared by every layer that keeps files:
// an owning descriptor, whole writes, bounded reads, durable directory entries
// and the sibling names of a state file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace pt {

// An owned file descriptor, closed when the File is destroyed. A close error
// on destruction is ignored; sync first where durability matters.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { reset(); }
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC always added, retried after an interruption.
Result<File> open_file(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying after an interruption. A write that stores
// nothing gives Error::write_zero(); other failures the system's error.
Status write_all(int fd, ByteView data);

// Reads until end of file but never more than `limit` bytes, retrying after
// an interruption. Pass the accepted size plus one to detect an oversized
// input.
Result<Bytes> read_bounded(int fd, std::size_t limit);

// fsync(2), retried after an interruption.
Status fsync_file(int fd);

// Opens the directory read-only, fsyncs it and closes it.
Status fsync_dir(const std::string& dir);

// The directory holding `path`: "." for a bare name, "/" for a name directly
// under the root; nothing for the root itself or an empty path.
std::optional<std::string> parent_dir(std::string_view path);

// fsync_dir of parent_dir(path); "missing parent" when it has none.
Status fsync_parent(std::string_view path);

// `path` with the extension of its last component replaced by `extension`,
// or with "." and `extension` appended when that component has none. The
// extension is the text after the component's last "." unless that "." is
// its first character: identity.enc -> identity.lock, a.thread.enc ->
// a.thread.lock, relay-sender -> relay-sender.lock, .hidden -> .hidden.lock.
std::string with_extension(std::string_view path, std::string_view extension);

}  // namespace pt
