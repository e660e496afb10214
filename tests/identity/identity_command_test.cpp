/*
 * Tests identity_command on throwaway directories: the action word is rejected before anything
 * touches disk, and init builds an owner-only directory exactly once and all at once. It also
 * checks the answers of show, key-package and create-group, and the lock, stale-file and
 * permission checks every command makes on open. The helper entries lists a directory's names in
 * sorted order, so that the test can compare exactly what init left behind.
 */
#include "identity/identity_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identity/identity_fixture.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::exists;
using testing::TempDir;

TEST(IdentityCommand, WordIsCheckedFirst) {
  TempDir scratch;
  const std::string dir = scratch.file("id");
  for (const char* word : {"Init", "inits", "ini", "show ", "SHOW", "key_package", "keypackage",
                           "create-group\n", "create", ""}) {
    auto answer = identity_command(word, dir);
    ASSERT_FALSE(answer) << word;
    EXPECT_EQ(answer.error().text(), "expected init, show, key-package or create-group");
  }
  EXPECT_FALSE(exists(dir));
}

TEST(IdentityCommand, InitCreatesOnce) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  struct stat info {};
  ASSERT_EQ(::stat(made.dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The identity is answered as 64 hexadecimal characters.
  EXPECT_EQ(made.identity.size(), 64u);

  auto again = identity_command("init", made.dir);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().text().empty());
  // A refused second init leaves the existing wrapping key unchanged.
  auto still = load_wrapping_key(made.dir);
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, made.key);

  // When the parent directory is missing, init fails without creating that parent.
  auto orphan = identity_command("init", scratch.file("missing/id"));
  ASSERT_FALSE(orphan);
  EXPECT_FALSE(exists(scratch.file("missing")));
}

// Entries of `dir`, hidden ones included.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator skips "." and ".." but includes hidden names, and sorting makes the
  // comparison independent of listing order.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// init builds the directory whole under a hidden sibling and renames it into
// place: afterwards only the directory is there, holding the key and the
// identity. Any existing entry at the path, a dangling link included, is
// refused before anything is made; a sibling a killed init left is not used.
TEST(IdentityCommand, InitIsAllOrNothing) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"id"});
  EXPECT_EQ(entries(made.dir), (std::vector<std::string>{"identity.enc", "wrapping.key"}));

  ASSERT_EQ(::mkdir(scratch.file("empty").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("nowhere", scratch.file("dangling").c_str()), 0);
  testing::write_file(scratch.file("file"), "x");
  // An empty directory, a dangling link, a plain file and an identity are each refused with the
  // same error. The listing afterwards shows none of them was changed.
  for (const char* name : {"id", "empty", "dangling", "file"}) {
    auto again = identity_command("init", scratch.file(name));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().text(), "File exists") << name;
  }
  EXPECT_EQ(entries(scratch.path()),
            (std::vector<std::string>{"dangling", "empty", "file", "id"}));
  EXPECT_TRUE(entries(scratch.file("empty")).empty());
  EXPECT_FALSE(exists(scratch.file("nowhere")));

  // A hidden sibling in init's naming style holding a bad key is ignored: a new init succeeds and
  // the leftover keeps its one file.
  const std::string leftover = scratch.file(".next.init-0011223344556677");
  ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
  testing::write_file(leftover + "/wrapping.key", "short");
  testing::TestIdentity next = testing::init_identity(scratch, "next");
  EXPECT_EQ(next.identity.size(), 64u);
  EXPECT_EQ(entries(leftover), std::vector<std::string>{"wrapping.key"});
}

TEST(IdentityCommand, ShowAnswersTheInitIdentity) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  auto shown = identity_command("show", made.dir);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->dump(), R"({"identity":")" + made.identity +
                               R"(","profile":"private-thread-experiment-v1"})");
}

TEST(IdentityCommand, KeyPackageIsKeptUntilConsumed) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  auto first = identity_command("key-package", made.dir);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->dump().rfind(R"({"encoding":"mls-tls-hex","identity":")" + made.identity +
                                    R"(","key_package":")",
                                0),
            0u);
  auto second = identity_command("key-package", made.dir);
  ASSERT_TRUE(second);
  // Asking again returns the same package rather than making a new one.
  EXPECT_EQ(*first, *second);

  auto loaded = load_identity(made.dir, made.key);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->pending_package);
  EXPECT_EQ(hex_encode(*loaded->pending_package), (*first)["key_package"].get<std::string>());
  // While a package is pending, storage holds more than the single entry an identity has without
  // one.
  EXPECT_GT(loaded->agent.storage().size(), 1u);
}

TEST(IdentityCommand, CreateGroupMakesNewThreads) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  auto one = identity_command("create-group", made.dir);
  auto two = identity_command("create-group", made.dir);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(two) << two.error().text();
  const std::string a = (*one)["thread"].get<std::string>();
  const std::string b = (*two)["thread"].get<std::string>();
  EXPECT_NE(a, b);
  EXPECT_EQ((*one)["administrator"], made.identity);
  EXPECT_TRUE(exists(made.dir + "/" + a + ".thread.enc"));
  EXPECT_TRUE(exists(made.dir + "/" + b + ".thread.enc"));
}

TEST(IdentityCommand, OpenChecksAndLock) {
  TempDir scratch;
  testing::TestIdentity made = testing::init_identity(scratch, "id");
  {
    auto held = snapshot::lock(made.dir + "/identity.enc");
    ASSERT_TRUE(held);
    // The lock taken on identity.enc makes every word except init fail with the busy error. The
    // lock is released when the block ends.
    for (const char* word : {"show", "key-package", "create-group"}) {
      auto busy = identity_command(word, made.dir);
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error().text(),
                "state busy: lock acquisition failed because the operation would block");
    }
  }
  // A stale pending file is cleared by the identity commands.
  testing::write_file(made.dir + "/identity.pending", "stale");
  ASSERT_TRUE(identity_command("show", made.dir));
  EXPECT_FALSE(exists(made.dir + "/identity.pending"));

  ::chmod(made.dir.c_str(), 0750);
  EXPECT_EQ(identity_command("show", made.dir).error().text(),
            "identity directory must be a real owner-only directory");
  ::chmod(made.dir.c_str(), 0700);
  ::chmod((made.dir + "/wrapping.key").c_str(), 0640);
  EXPECT_EQ(identity_command("show", made.dir).error().text(),
            "identity files must be regular owner-only files");
}

}  // namespace
}  // namespace pt
