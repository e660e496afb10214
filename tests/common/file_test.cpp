/*
 * Tests the file helpers against the real filesystem and kernel devices. It covers path rewriting
 * by with_extension and parent_dir, directory syncing with fsync_parent, the File owner's move and
 * close behaviour, and the write_all and read_bounded pair. Table-driven cases stream the failing
 * input into the assertion message. Scratch files live under a testing::TempDir. Expected failures
 * are compared as exact Error values, either Error::os carrying the errno or Error::other carrying
 * a message.
 */
#include "common/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace pt {
namespace {

TEST(FilePath, WithExtension) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // Only the final component's last dot-suffix is replaced: a dot in a directory name
  // ("dir.d/state") is left alone, a leading dot on its own (".hidden") counts as part of the
  // name, and a trailing bare dot is an empty suffix, so "name." gives "name.lock".
  const Case cases[] = {
      {"identity.enc", "pending", "identity.pending"},
      {"id/identity.enc", "lock", "id/identity.lock"},
      {"t/0aff.thread.enc", "lock", "t/0aff.thread.lock"},
      {"relay-sender", "lock", "relay-sender.lock"},
      {"/var/state", "pending", "/var/state.pending"},
      {".hidden", "lock", ".hidden.lock"},
      {"d/.hidden.enc", "lock", "d/.hidden.lock"},
      {"dir.d/state", "lock", "dir.d/state.lock"},
      {"name.", "lock", "name.lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_extension(c.path, c.extension), c.expected) << c.path;
  }
}

TEST(FilePath, ParentDir) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;
  };
  // Repeated and trailing slashes collapse, so "a//b" and "a/b/" both give "a". A bare name's
  // parent is "." and a name directly under the root has "/". Only an empty path or a root with
  // nothing below it has no parent.
  const Case cases[] = {
      {"a/b", "a"},     {"a/b/c.enc", "a/b"}, {"a//b", "a"}, {"a/b/", "a"},
      {"state", "."},   {"/state", "/"},      {"//state", "/"},
      {"", std::nullopt}, {"/", std::nullopt}, {"//", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parent_dir(c.path), c.expected) << '"' << c.path << '"';
  }
}

TEST(FilePath, FsyncParent) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_TRUE(fsync_parent(dir.file("state.enc")).ok());
  EXPECT_TRUE(fsync_parent("bare-name").ok());  // the current directory
  // The paths that parent_dir refuses come back as the "missing parent" error, not as an OS error.
  for (const char* none : {"", "/"}) {
    Status s = fsync_parent(none);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error::other("missing parent"));
  }
  // A parent directory that does not exist surfaces the OS's ENOENT unchanged.
  Status missing = fsync_parent(dir.file("gone/state.enc"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::os(ENOENT));
}

TEST(FileDescriptor, OwnsAndClosesCloseOnExec) {
  Result<File> opened = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(opened.ok());
  File a = std::move(opened).take();
  const int fd = a.get();
  // open_file sets close-on-exec even though the flags passed were only O_RDONLY.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  {
    // The move hands over the same descriptor number and leaves the source closed, so only b
    // closes it at the end of the block.
    File b = std::move(a);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.get(), fd);
  }
  // F_GETFD failing with EBADF shows the descriptor was closed when b left scope.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileDescriptor, OpenReportsSystemError) {
  testing::TempDir dir;
  Result<File> f = open_file(dir.file("missing"), O_RDONLY);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), Error::os(ENOENT));
}

TEST(FileIo, WriteAllThenReadBounded) {
  testing::TempDir dir;
  const std::string path = dir.file("data");
  // The payload is 200,000 patterned bytes. i * 7 wraps modulo 256, so for example byte 40 holds
  // 280 - 256 = 24.
  Bytes data(200'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  {
    // O_EXCL makes the test fail instead of silently reusing an existing file with the same name.
    Result<File> out = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(write_all(out->get(), data).ok());
    ASSERT_TRUE(fsync_file(out->get()).ok());
  }
  struct Case {
    std::size_t limit;
    std::size_t expected;
  };
  // The limit caps what is returned without being an error. A limit of 0 yields nothing, and any
  // limit past the file's 200,000 bytes yields exactly the whole file.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{100'000, 100'000}, Case{200'000, 200'000},
                 Case{200'001, 200'000}, Case{1'000'000, 200'000}}) {
    // A fresh descriptor for each case makes every read start at offset 0.
    Result<File> in = open_file(path, O_RDONLY);
    ASSERT_TRUE(in.ok());
    Result<Bytes> got = read_bounded(in->get(), c.limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Bytes(data.begin(), data.begin() + c.expected)) << c.limit;
  }
}

// The first read is sized from the file's length; a regular file whose length
// says less than it holds (as the kernel's own files do) is still read to its
// end.
TEST(FileIo, ReadBoundedReadsPastAnUnderstatedLength) {
  Result<File> in = open_file("/proc/self/status", O_RDONLY);
  ASSERT_TRUE(in.ok());
  Result<Bytes> got = read_bounded(in->get(), 1'000'000);
  ASSERT_TRUE(got.ok());
  // The content differs from process to process, so only the first word and the final newline are
  // pinned, plus a loose lower bound on size.
  ASSERT_GT(got->size(), 100u);
  EXPECT_EQ(as_text(ByteView(*got).first(5)), "Name:");
  EXPECT_EQ(got->back(), '\n');
}

TEST(FileIo, ReadBoundedStopsAtEndOfPipe) {
  int fds[2];
  // Both ends are close-on-exec and owned by File objects, so they are closed on every exit from
  // the test.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  File read_end(fds[0]);
  {
    // Closing the write end before reading lets the reader see end of pipe after three bytes,
    // instead of waiting for up to the 1024 limit.
    File write_end(fds[1]);
    ASSERT_TRUE(write_all(write_end.get(), as_bytes("abc")).ok());
  }
  Result<Bytes> got = read_bounded(read_end.get(), 1024);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, to_bytes("abc"));
}

TEST(FileIo, SystemErrorsPassUnchanged) {
  // /dev/full opens for writing but fails each write with ENOSPC, which write_all reports as
  // Error::os without rewording.
  Result<File> full = open_file("/dev/full", O_WRONLY);
  ASSERT_TRUE(full.ok());
  Status s = write_all(full->get(), as_bytes("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::os(ENOSPC));

  Result<File> read_only = open_file("/dev/null", O_RDONLY);
  ASSERT_TRUE(read_only.ok());
  // Writing through a read-only descriptor fails with EBADF, and reading through a write-only one
  // fails the same way below.
  s = write_all(read_only->get(), as_bytes("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error::os(EBADF));

  Result<File> write_only = open_file("/dev/null", O_WRONLY);
  ASSERT_TRUE(write_only.ok());
  Result<Bytes> r = read_bounded(write_only->get(), 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::os(EBADF));
}

}  // namespace
}  // namespace pt
