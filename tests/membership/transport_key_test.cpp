/*
 * Tests load_transport_identity against real files in a temporary directory. With create set, it
 * writes a fresh key file once at mode 0600 and later loads that file unchanged; without create, a
 * missing file fails with ENOENT. The file must be a regular file, not a symlink, with no group or
 * other permission bits and at most KEY_FILE_LIMIT bytes. Its JSON must hold version 1 and a
 * public key that matches the seed. The helpers build the expected text without Stored::serialize,
 * write files with a chosen mode and read modes back through lstat.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "membership/transport_key.h"

namespace pt {
namespace {

using testing::test_key;
using testing::TempDir;

// Renders the bytes as a JSON array of decimal numbers with no spaces, the compact form the
// loader's output is compared against.
std::string byte_array(const Bytes32& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// The key file text, written here independently of Stored::serialize.
std::string key_text(int version, const Bytes32& seed, const Bytes32& pub) {
  return "{\"version\":" + std::to_string(version) + ",\"seed\":" + byte_array(seed) +
         ",\"public\":" + byte_array(pub) + "}";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any earlier file and writes the text; the temporary stream closes at the end of that
// statement. chmod then sets the mode exactly, since a newly created file gets a default mode and
// an existing file keeps its old one.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lstat reports a symlink itself rather than its target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits and drops the file-type bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Asserts a failure of kind Other with exactly this text. ASSERT_FALSE returns only from this
// helper, so the calling test goes on.
void expect_other(const Result<TransportKeyPair>& r, const char* text) {
  ASSERT_FALSE(r.ok()) << "expected " << text;
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_EQ(r.error().text(), text);
}

class TransportKey : public ::testing::Test {
 protected:
  // An empty directory path stops the test before any file is touched.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  TempDir dir;
  // Members initialize in declaration order, so dir exists before path is built from it.
  std::string path = dir.file("transport.json");
  testing::TestKey key = test_key(9);
  std::string valid = key_text(1, key.seed, key.public_key);
};

TEST_F(TransportKey, CreatesOnceThenLoads) {
  auto made = load_transport_identity(path, true);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), key_text(1, made->seed.bytes(), made->public_key));
  auto derived = crypto::ed25519_public(made->seed.bytes());
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(*derived, made->public_key);

  // Loading again must not rewrite the file: the inode and the modification time, down to the
  // nanosecond, stay the same.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto again = load_transport_identity(path, true);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->seed, made->seed);
  EXPECT_EQ(again->public_key, made->public_key);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // Two creations draw different seeds.
  auto other = load_transport_identity(dir.file("other.json"), true);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->seed, made->seed);
}

// Without create, a missing file is an OS error carrying ENOENT, and no file appears.
TEST_F(TransportKey, MissingFileWithoutCreate) {
  auto r = load_transport_identity(path, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Error::os(ENOENT));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A symlink is refused with or without create, even when its target holds a valid key. A dangling
// link is not followed to create its target.
TEST_F(TransportKey, SymlinkRefusedAndNothingCreated) {
  const std::string target = dir.file("real.json");
  write_file(target, valid);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  expect_other(load_transport_identity(path, true), "key symlink refused");
  expect_other(load_transport_identity(path, false), "key symlink refused");

  const std::string dangling = dir.file("dangling.json");
  const std::string nowhere = dir.file("nowhere.json");
  ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
  expect_other(load_transport_identity(dangling, true), "key symlink refused");
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST_F(TransportKey, ModeAndFileType) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // The owner bits may be anything, including execute or setuid as in 04600. Any group or other
  // bit, whether read, write or execute, gets the file refused.
  const Case cases[] = {{0400, true},  {0600, true},  {0700, true},  {04600, true},
                        {0640, false}, {0604, false}, {0610, false}, {0601, false}};
  for (const auto& c : cases) {
    write_file(path, valid, c.mode);
    ASSERT_EQ(mode_of(path), c.mode);
    auto r = load_transport_identity(path, false);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << std::oct << c.mode << " " << r.error().text();
      EXPECT_EQ(r->seed, key.seed);
      EXPECT_EQ(r->public_key, key.public_key);
    } else {
      expect_other(r, "key must be a private regular file");
    }
    // Restores owner write permission so the next write_file can truncate the file; after 0400 it
    // could not.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  const std::string sub = dir.file("subdir");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  // A directory fails the regular-file check, and nothing is created inside it.
  expect_other(load_transport_identity(sub, true), "key must be a private regular file");
  EXPECT_TRUE(std::filesystem::is_empty(sub));
}

TEST_F(TransportKey, SizeBound) {
  // Pads the valid text with spaces to exactly KEY_FILE_LIMIT, pinned at 1024 on the next line.
  // Trailing whitespace still parses, so only the size check can refuse the longer variants.
  std::string padded = valid + std::string(KEY_FILE_LIMIT - valid.size(), ' ');
  ASSERT_EQ(padded.size(), 1024u);
  write_file(path, padded);
  auto r = load_transport_identity(path, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->seed, key.seed);

  // A single byte past the limit is refused already, and so is a much larger file.
  write_file(path, padded + " ");
  expect_other(load_transport_identity(path, false), "key file bound");
  write_file(path, padded + std::string(5000, ' '));
  expect_other(load_transport_identity(path, false), "key file bound");
}

TEST_F(TransportKey, ContentChecks) {
  const Bytes32 other_public = test_key(10).public_key;
  std::string seed_twice = "{\"version\":1,\"seed\":" + byte_array(key.seed) +
                           ",\"seed\":" + byte_array(key.seed) +
                           ",\"public\":" + byte_array(key.public_key) + "}";
  std::string fourth = valid;
  fourth.insert(fourth.size() - 1, ",\"extra\":1");
  struct Case {
    const char* name;
    std::string text;
    const char* other_text;  // nullptr: accepted, "": the reader's error
  };
  // Version 2, version 0 and a public key from another seed are valid JSON but fail the loader's
  // own checks with one shared text. Structural faults instead come back as the reader's error of
  // kind Json.
  const Case cases[] = {
      {"object", valid, nullptr},
      {"array form",
       "[1," + byte_array(key.seed) + "," + byte_array(key.public_key) + "]", nullptr},
      {"members in another order, whitespace around",
       "\n {\"public\":" + byte_array(key.public_key) + ",\"version\":1,\"seed\":" +
           byte_array(key.seed) + "}\t\n",
       nullptr},
      {"version 2", key_text(2, key.seed, key.public_key), "corrupt transport identity"},
      {"version 0", key_text(0, key.seed, key.public_key), "corrupt transport identity"},
      {"public of another seed", key_text(1, key.seed, other_public),
       "corrupt transport identity"},
      {"fourth member", fourth, ""},
      {"seed twice", seed_twice, ""},
      {"truncated", valid.substr(0, valid.size() - 10), ""},
      {"empty file", "", ""},
      {"text after the value", valid + "x", ""},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto r = load_transport_identity(path, false);
    if (c.other_text == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->seed, key.seed) << c.name;
      EXPECT_EQ(r->public_key, key.public_key) << c.name;
    } else if (*c.other_text == '\0') {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.name << ": " << r.error().text();
    } else {
      SCOPED_TRACE(c.name);
      expect_other(r, c.other_text);
    }
  }
}

// A bare name has no directory part. The test runs from inside the temporary directory and
// restores the previous working directory before any ASSERT can return, so a failure never leaves
// the process in the temporary directory.
TEST_F(TransportKey, BareFileNameInCurrentDirectory) {
  std::error_code ec;
  const auto previous = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto made = load_transport_identity("transport-sender.json", true);
  auto loaded = load_transport_identity("transport-sender.json", false);
  std::filesystem::current_path(previous, ec);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->seed, made->seed);
  EXPECT_EQ(read_file(dir.file("transport-sender.json")),
            key_text(1, made->seed.bytes(), made->public_key));
}

}  // namespace
}  // namespace pt
