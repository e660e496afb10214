// Identity directories for the identity tests: made by the real init under a
// scratch directory, with their wrapping key and public key at hand.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"

namespace pt::testing {

// Whether anything, a dangling link included, is at `path`.
inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

struct TestIdentity {
  std::string dir;
  std::string identity;  // hex of the public key
  Bytes32 key{};
};

// `identity init` of scratch/name; the test fails when it does.
inline TestIdentity init_identity(const TempDir& scratch, const std::string& name) {
  TestIdentity made;
  made.dir = scratch.file(name);
  auto answer = identity_command("init", made.dir);
  EXPECT_TRUE(answer) << answer.error().text();
  if (!answer) return made;
  made.identity = (*answer)["identity"].get<std::string>();
  auto key = load_wrapping_key(made.dir);
  EXPECT_TRUE(key) << key.error().text();
  if (key) made.key = key->bytes();
  return made;
}

}  // namespace pt::testing
