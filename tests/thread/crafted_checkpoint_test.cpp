// Checkpoints crafted to carry stored values the MLS state can never hold,
// kept in tests/data/crafted: each is refused by the restore with a plain
// error, before any tree math runs on the value.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/temp_dir.h"
#include "thread/governed.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

// The whole file as bytes, or empty when it cannot be opened.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the first 64 characters as 32 hex bytes; on failure it records the error and returns zero
// bytes.
Bytes32 hex_line(const std::string& path) {
  const std::string text = read_text(path);
  auto value = parse_hex32(std::string_view(text).substr(0, 64));
  EXPECT_TRUE(value.has_value()) << path;
  return value.value_or(Bytes32{});
}

TEST(CraftedCheckpoint, SecretTreeWidthAboveTwoToThe31IsRefused) {
  const std::string data = PT_SOURCE_DIR "/tests/data";
  const std::string text = read_text(data + "/crafted/checkpoint-secret-tree-width.json");
  ASSERT_FALSE(text.empty());
  // Thread and administrator come from the compat answers, so the restore passes the bindings and
  // reaches the stored group state.
  const Bytes32 thread = hex_line(data + "/compat/answers/thread");
  const Bytes32 administrator = hex_line(data + "/compat/answers/administrator");

  testing::TempDir dir;
  const std::string path = dir.file("t.thread.enc");
  Bytes32 key{};
  key.fill(0x42);
  ASSERT_TRUE(snapshot::save(path, key, as_bytes(text)).ok());
  auto restored = Governed::restore(path, key, administrator, thread);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().text(), "group restore: stored group state: invalid secret tree");
}

TEST(CraftedCheckpoint, GroupStateOfAnotherGroupIsRefused) {
  const std::string text =
      read_text(PT_SOURCE_DIR "/tests/data/crafted/checkpoint-group-id-mismatch.json");
  ASSERT_FALSE(text.empty());
  // Parsed first to take its own administrator, so the bindings pass and the group id check is
  // what refuses it.
  auto checkpoint = json::parse_all(text, Checkpoint::deserialize);
  ASSERT_TRUE(checkpoint.ok());

  testing::TempDir dir;
  const std::string path = dir.file("t.thread.enc");
  Bytes32 key{};
  key.fill(0x42);
  ASSERT_TRUE(snapshot::save(path, key, as_bytes(text)).ok());
  auto restored = Governed::restore(path, key, checkpoint->administrator, EXPERIMENT_THREAD);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().text(), "group restore: stored group state: group id mismatch");
}

}  // namespace
}  // namespace pt
