/*
 * Exercises the sealed state file: save writes a ChaCha20-Poly1305 seal of a plaintext, prefixed
 * by its nonce, staging it in a pending file beside the target; load checks size, file type and
 * authentication before returning the plaintext; clear_pending removes a leftover pending file;
 * and lock holds a separate lock file. Each SnapshotTest case gets a fresh temporary directory
 * with state, pending and lock paths side by side, and a fixed key. Helpers read and write raw
 * files and spawn child processes, which the known-answer cases use to run an independent Python
 * implementation against the same files.
 */
#include "thread/snapshot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

// Passed to posix_spawn so spawned children see the test's own environment.
extern char** environ;

namespace pt::snapshot {
namespace {

// Expected errors are compared by value: AUTH for any failed authentication, SIZE when a file's
// length is outside what a seal can have, BUSY when the lock is already held.
const Error AUTH = Error::other("snapshot authentication");
const Error SIZE = Error::other("snapshot size");
const Error BUSY =
    Error::other("state busy: lock acquisition failed because the operation would block");

// Reads the whole file as bytes; a file that cannot be opened yields an empty result rather than
// an error, so absence is checked separately with exists.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and overwrites, which lets tests plant arbitrary bytes, including corrupt seals, at
// any path.
void write_file(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Deterministic non-constant filler: byte i is (i*31+7) mod 256, so i=0 gives 7, i=1 gives 38 and
// i=9 gives 286 mod 256 = 30; longer sizes simply wrap.
Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

// Starts `argv` with the environment of the test; returns the child's pid or -1.
pid_t start(const std::vector<std::string>& argv) {
  // posix_spawn takes argv as char pointers ending in a null pointer; the strings stay owned by
  // argv, which must outlive the spawn call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as the program path and is not searched in PATH, so callers pass absolute
  // paths such as /bin/sh.
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Runs `argv` to its end; its exit status, or -1 when it did not exit normally.
int run(const std::vector<std::string>& argv) {
  pid_t pid = start(argv);
  if (pid < 0) return -1;
  int status = 0;
  // A failed wait or a child ended by a signal maps to -1, a value no normal exit status (0 to
  // 255) can take.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Key bytes are 0, 1, ..., 31, one fixed key shared by every case.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i);
  }

  // Declared before the paths so it is constructed first: members initialize in declaration order,
  // and the paths call dir_.file.
  testing::TempDir dir_;
  const std::string path_ = dir_.file("state.enc");
  // Where save stages a seal before replacing path_; if it still exists after a call, a save was
  // left unfinished.
  const std::string pending_ = dir_.file("state.pending");
  // The file lock(path_) opens; it is separate from path_, which locking never creates.
  const std::string lock_path_ = dir_.file("state.lock");
  Bytes32 key_{};
};

// An empty plaintext still produces a 28-byte file: the 12-byte nonce and the 16-byte Poly1305
// tag, with no ciphertext.
TEST_F(SnapshotTest, EmptyPlaintextIsAMinimalFile) {
  ASSERT_TRUE(save(path_, key_, {}).ok());
  EXPECT_EQ(read_file(path_).size(), 28u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Owner read and write only; every group and other bit must be clear.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(pending_));
  Result<SecretBytes> back = load(path_, key_);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
}

TEST_F(SnapshotTest, LargestPlaintextAndOneByteMore) {
  const Bytes largest = pattern(MAX_SNAPSHOT_BYTES);
  ASSERT_TRUE(save(path_, key_, largest).ok());
  const Bytes file = read_file(path_);
  // 8,388,636 is MAX_SNAPSHOT_BYTES plus the 28 bytes of nonce and tag, so the plaintext bound is
  // 8,388,608 bytes.
  EXPECT_EQ(file.size(), 8'388'636u);
  Result<SecretBytes> back = load(path_, key_);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(*back == largest);

  // One byte over the bound is refused before anything is written: the existing file keeps its
  // exact bytes and no pending file appears.
  Status too_large = save(path_, key_, pattern(MAX_SNAPSHOT_BYTES + 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), Error::other("snapshot too large"));
  EXPECT_TRUE(read_file(path_) == file);
  EXPECT_FALSE(exists(pending_));
}

TEST_F(SnapshotTest, FileSizeBounds) {
  struct Case {
    std::size_t size;
    Error expected;
  };
  // Length is checked before authentication: 0 and 27 are too short for nonce and tag; 28 through
  // 8,388,636 pass that check and then fail authentication, since pattern bytes are no valid seal;
  // 8,388,637 and 9 MiB are too long.
  const Case cases[] = {
      {0, SIZE},
      {27, SIZE},
      {28, AUTH},
      {8'388'636, AUTH},
      {8'388'637, SIZE},
      {9 * 1024 * 1024, SIZE},
  };
  // write_file truncates, so each case fully replaces the previous file.
  for (const Case& c : cases) {
    write_file(path_, pattern(c.size));
    Result<SecretBytes> r = load(path_, key_);
    ASSERT_FALSE(r.ok()) << c.size;
    EXPECT_EQ(r.error(), c.expected) << c.size;
  }
}

TEST_F(SnapshotTest, WrongKeyOrAnyFlippedBitFailsAuthentication) {
  ASSERT_TRUE(save(path_, key_, as_bytes("state")).ok());
  Bytes32 other = key_;
  // Flipping only the lowest bit of the last key byte is enough to make authentication fail.
  other[31] ^= 1;
  Result<SecretBytes> wrong_key = load(path_, other);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error(), AUTH);

  const Bytes good = read_file(path_);
  // Every bit of the file, nonce and tag included, is flipped once on a fresh copy of the good
  // file, and each single-bit change must be reported as AUTH, never as a size or other error.
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes bad = good;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    write_file(path_, bad);
    Result<SecretBytes> r = load(path_, key_);
    ASSERT_FALSE(r.ok()) << "bit " << bit;
    EXPECT_EQ(r.error(), AUTH) << "bit " << bit;
  }
}

TEST_F(SnapshotTest, EverySaveDrawsAFreshNonce) {
  const Bytes plain = to_bytes("same plaintext");
  ASSERT_TRUE(save(path_, key_, plain).ok());
  const Bytes first = read_file(path_);
  ASSERT_TRUE(save(path_, key_, plain).ok());
  const Bytes second = read_file(path_);
  ASSERT_EQ(first.size(), second.size());
  // The first SNAPSHOT_NONCE_LEN bytes are the nonce; with the same key and plaintext, a repeated
  // nonce would give identical files.
  EXPECT_FALSE(std::equal(first.begin(), first.begin() + SNAPSHOT_NONCE_LEN, second.begin()));
  EXPECT_NE(first, second);
}

TEST_F(SnapshotTest, LeftoverPendingFileBlocksSaveUntilCleared) {
  ASSERT_TRUE(save(path_, key_, as_bytes("old")).ok());
  write_file(pending_, as_bytes("half-written"));

  // A pending file already present makes save fail with EEXIST instead of overwriting it, and
  // path_ still opens to the previous plaintext.
  Status blocked = save(path_, key_, as_bytes("new"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), Error::os(EEXIST));
  EXPECT_EQ(read_file(pending_), to_bytes("half-written"));  // not removed by the failed save
  Result<SecretBytes> still = load(path_, key_);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, to_bytes("old"));

  // clear_pending is the explicit step that unblocks later saves; it takes the state path and
  // finds the pending file beside it.
  ASSERT_TRUE(clear_pending(path_).ok());
  EXPECT_FALSE(exists(pending_));
  ASSERT_TRUE(save(path_, key_, as_bytes("new")).ok());
  Result<SecretBytes> now = load(path_, key_);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, to_bytes("new"));
}

TEST_F(SnapshotTest, ClearPendingWithoutPendingFile) {
  EXPECT_TRUE(clear_pending(path_).ok());
  // The directory is not opened when nothing was removed, so even a missing one is fine.
  EXPECT_TRUE(clear_pending(dir_.file("gone/state.enc")).ok());
  EXPECT_FALSE(exists(pending_));
}

TEST_F(SnapshotTest, FailedReplaceRemovesPendingFile) {
  // A non-empty directory at P makes the rename fail after the pending file is written.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  write_file(path_ + "/inside", as_bytes("x"));
  Status s = save(path_, key_, as_bytes("state"));
  ASSERT_FALSE(s.ok());
  // Renaming a file onto a directory reports EISDIR; save passes that errno on, and no pending
  // file is left behind.
  EXPECT_EQ(s.error(), Error::os(EISDIR));
  EXPECT_FALSE(exists(pending_));
}

TEST_F(SnapshotTest, SystemErrorsPassUnchanged) {
  // System errors reach the caller as Error::os with the errno unchanged, not folded into AUTH or
  // SIZE.
  Result<SecretBytes> missing = load(path_, key_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error::os(ENOENT));

  // A missing parent directory gives ENOENT when saving as well.
  Status no_dir = save(dir_.file("gone/state.enc"), key_, as_bytes("state"));
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error(), Error::os(ENOENT));
}

TEST_F(SnapshotTest, BareFileNameUsesCurrentDirectory) {
  // The working directory is kept as a descriptor so fchdir can return to it without knowing its
  // path.
  const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ASSERT_TRUE(save("state.enc", key_, as_bytes("here")).ok());
  write_file("state.pending", as_bytes("left"));
  // The clear and load results are captured here and checked only after returning to the original
  // directory.
  Status cleared = clear_pending("state.enc");
  Result<SecretBytes> back = load("state.enc", key_);
  ASSERT_EQ(::fchdir(cwd), 0);
  ::close(cwd);

  EXPECT_TRUE(cleared.ok());
  // pending_ is the absolute path of the same file, which shows that a bare name resolves against
  // the working directory.
  EXPECT_FALSE(exists(pending_));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, to_bytes("here"));
}

TEST_F(SnapshotTest, SecondLockIsRefusedUntilTheFirstCloses) {
  {
    Result<File> first = lock(path_);
    ASSERT_TRUE(first.ok());
    // A second lock on the same path from the same process is refused at once with BUSY rather
    // than waiting.
    Result<File> second = lock(path_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), BUSY);
  }
  Result<File> again = lock(path_);
  ASSERT_TRUE(again.ok());

  struct stat st {};
  ASSERT_EQ(::stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Locking creates only the lock file, empty and with mode 0600, and never the state file itself.
  EXPECT_FALSE(exists(path_));
}

TEST_F(SnapshotTest, LockKeepsExistingLockFileContent) {
  // lock opens an existing lock file without truncating it or writing to it.
  write_file(lock_path_, as_bytes("kept"));
  Result<File> held = lock(path_);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(read_file(lock_path_), to_bytes("kept"));
}

TEST_F(SnapshotTest, LockInMissingDirectoryIsTheSystemError) {
  Result<File> r = lock(dir_.file("gone/state.enc"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::os(ENOENT));
}

// A state file or a lock file is opened only when it is a regular file: a
// symbolic link in its place is not followed (a dangling one creates nothing
// where it points), and a FIFO is refused at once instead of waiting for a
// writer.
TEST_F(SnapshotTest, StateAndLockFilesMustBeRegularFiles) {
  const Error NOT_REGULAR = Error::other("state files must be regular files");
  const std::string target = dir_.file("target");
  const std::string sealed = dir_.file("sealed.enc");
  ASSERT_TRUE(save(sealed, key_, as_bytes("state")).ok());
  struct Case {
    const char* name;
    // Captureless lambdas convert to this function pointer; an ASSERT inside one returns only from
    // that lambda.
    void (*make)(const std::string& at, const std::string& target, const std::string& sealed);
    Error load_error;
    Error lock_error;
  };
  // Directories are the one split case: load reports them as not regular, while lock passes EISDIR
  // through.
  const Case cases[] = {
      {"dangling link",
       [](const std::string& at, const std::string& t, const std::string&) {
         ASSERT_EQ(::symlink(t.c_str(), at.c_str()), 0);
       },
       Error::os(ELOOP), Error::os(ELOOP)},
      {"link to a regular file",
       [](const std::string& at, const std::string&, const std::string& s) {
         ASSERT_EQ(::symlink(s.c_str(), at.c_str()), 0);
       },
       Error::os(ELOOP), Error::os(ELOOP)},
      {"FIFO",
       [](const std::string& at, const std::string&, const std::string&) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       },
       NOT_REGULAR, NOT_REGULAR},
      {"directory",
       [](const std::string& at, const std::string&, const std::string&) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
       },
       NOT_REGULAR, Error::os(EISDIR)},
  };
  // Each case plants the object first at the state path for load, then at the lock path for lock,
  // so each call meets it on its own.
  for (const Case& c : cases) {
    c.make(path_, target, sealed);
    Result<SecretBytes> loaded = load(path_, key_);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error(), c.load_error) << c.name;

    c.make(lock_path_, target, sealed);
    Result<File> locked = lock(path_);
    ASSERT_FALSE(locked.ok()) << c.name;
    EXPECT_EQ(locked.error(), c.lock_error) << c.name;
    // target never appears, so a dangling link was not followed to create a file where it points.
    EXPECT_FALSE(exists(target)) << c.name;

    // Links and FIFOs are removed with unlink and directories with rmdir, so the next case starts
    // from empty paths.
    for (const std::string& p : {path_, lock_path_}) {
      if (::unlink(p.c_str()) != 0) {
        ASSERT_EQ(::rmdir(p.c_str()), 0) << c.name;
      }
    }
  }
}

// Needs the lock descriptor not to pass into spawned processes: a child holding an inherited copy
// would keep the lock after the parent closes its own, and relocking would fail with BUSY.
TEST_F(SnapshotTest, ChildProcessDoesNotInheritTheLock) {
  Result<File> held = lock(path_);
  ASSERT_TRUE(held.ok());
  // exec makes the shell replace itself with sleep, so the child really goes through an exec and
  // stays alive while the lock is retaken.
  const pid_t child = start({"/bin/sh", "-c", "exec sleep 30"});
  ASSERT_GT(child, 0);
  held->reset();  // closes the lock file while the child runs
  // Relock while the child is still alive; the child is then killed and reaped before the result
  // is checked.
  Result<File> again = lock(path_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

// The files are checked against an independent ChaCha20-Poly1305 in Python.
class SnapshotKnownAnswer : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    // A missing interpreter fails every case in this suite instead of skipping it.
    ASSERT_EQ(::access(PYTHON, X_OK), 0)
        << PYTHON << " is needed with its cryptography module (scripts/setup installs it)";
  }

  // Prepends the interpreter and the script, located through the PT_SOURCE_DIR macro, and returns
  // the script's exit status, or -1 if it did not exit normally.
  int kat(std::vector<std::string> args) {
    args.insert(args.begin(), {PYTHON, PT_SOURCE_DIR "/tests/thread/snapshot_kat.py"});
    return run(args);
  }

  static constexpr const char* PYTHON = "/usr/bin/python3";
};

TEST_F(SnapshotKnownAnswer, PythonOpensSavedFiles) {
  const std::string out = dir_.file("plain.out");
  // Sizes 0, 1 and 100,000 cover the empty seal, a single byte, and a plaintext spanning many
  // cipher blocks.
  for (std::size_t size : {0u, 1u, 100'000u}) {
    const Bytes plain = pattern(size);
    ASSERT_TRUE(save(path_, key_, plain).ok());
    ASSERT_EQ(kat({"open", hex32(key_), path_, out}), 0) << size;
    EXPECT_TRUE(read_file(out) == plain) << size;
  }
}

TEST_F(SnapshotKnownAnswer, LoadOpensPythonSealedFile) {
  // A fixed 12-byte nonce written as 24 hex digits, so the file's layout can be checked byte by
  // byte.
  const std::string nonce = "070000004041424344454647";
  const Bytes plain = to_bytes("{\"version\":1,\"thread\":\"sealed by another implementation\"}");
  ASSERT_EQ(kat({"seal", hex32(key_), nonce, hex_encode(plain), path_}), 0);
  const Bytes file = read_file(path_);
  // The file is the nonce followed by ciphertext and tag: 28 bytes longer than the plaintext,
  // starting with the nonce exactly as given.
  ASSERT_EQ(file.size(), plain.size() + 28);
  EXPECT_EQ(hex_encode(ByteView(file).first(SNAPSHOT_NONCE_LEN)), nonce);
  Result<SecretBytes> back = load(path_, key_);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, plain);
}

TEST_F(SnapshotKnownAnswer, OtherAssociatedDataFailsAuthentication) {
  // load binds a fixed label followed by one NUL byte as associated data; seals made with no data,
  // with the label lacking its NUL or carrying an extra one, or with another version's label must
  // all fail as AUTH.
  const std::string label = hex_encode(as_bytes("TavixNet/MLSExperimentSnapshot/v1"));
  const std::string other_ads[] = {
      "",                                                          // none
      label,                                                       // without the NUL
      label + "0000",                                              // two NULs
      hex_encode(as_bytes(std::string_view("TavixNet/MLSExperimentSnapshot/v2\0", 34))),
  };
  for (const std::string& ad : other_ads) {
    // Key, nonce and plaintext stay the same each time; only the associated data passed as the
    // last argument changes.
    ASSERT_EQ(kat({"seal", hex32(key_), "000000000000000000000001", "7374617465", path_, ad}), 0);
    Result<SecretBytes> r = load(path_, key_);
    ASSERT_FALSE(r.ok()) << ad;
    EXPECT_EQ(r.error(), AUTH) << ad;
  }
}

}  // namespace
}  // namespace pt::snapshot
