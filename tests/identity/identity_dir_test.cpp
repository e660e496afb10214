/*
 * Exercises the guards around an identity directory and the encrypted identity record inside it.
 * Plain tests call check_identity_dir, check_owner_only_file, and the wrapping-key loader and
 * creator on scratch paths, then read and write IdentityState JSON through json::parse_all and
 * serialize. The LoadIdentity fixture makes a directory with the real init and rebuilds its
 * IdentityState from the loaded agent. It then rewrites identity.enc with altered states, so that
 * load_identity's shape, key and size checks are each reached after decryption. Refusals are
 * compared by their error text, so the messages are part of what is checked.
 */
#include "identity/identity_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/experiment_agents.h"
#include "common/json_reader.h"
#include "identity/identity_fixture.h"
#include "thread/agent.h"
#include "thread/snapshot.h"

namespace pt {
namespace {

using testing::TempDir;
using testing::write_file;

// The same text is expected for every mode, link or file-type problem alike, and it must differ
// from the error for a path that does not exist.
constexpr const char* DIR_REFUSAL = "identity directory must be a real owner-only directory";
constexpr const char* FILE_REFUSAL = "identity files must be regular owner-only files";

TEST(IdentityDirectory, ModesAndLinks) {
  TempDir scratch;
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Accepted modes have no group or other bits: 0700, read-only 0500, and 0700 with the sticky bit
  // (01700). Any group or other bit, as in 0750 or 0705, is refused.
  for (const Case& c : {Case{0700, true}, Case{0750, false}, Case{0705, false},
                        Case{0777, false}, Case{01700, true}, Case{0500, true}}) {
    // std::to_string prints the mode in decimal, so the 0700 case is named d448, which is the
    // directory the symlink below points at.
    const std::string dir = scratch.file("d" + std::to_string(c.mode));
    // The directory is made at 0700 and then chmod applies the exact mode under test, sticky bit
    // included.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto checked = check_identity_dir(dir);
    EXPECT_EQ(bool(checked), c.accepted) << std::oct << c.mode;
    // The error is read only when the call really failed; a wrongly accepted mode is already
    // reported by the check above.
    if (!c.accepted && !checked) {
      EXPECT_EQ(checked.error().text(), DIR_REFUSAL);
    }
    ::chmod(dir.c_str(), 0700);
  }
  // A link to an acceptable directory is still refused, so the check judges the path itself rather
  // than its target.
  ASSERT_EQ(::symlink(scratch.file("d448").c_str(), scratch.file("link").c_str()), 0);
  auto linked = check_identity_dir(scratch.file("link"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), DIR_REFUSAL);
  write_file(scratch.file("plain"), "x");
  EXPECT_EQ(check_identity_dir(scratch.file("plain")).error().text(), DIR_REFUSAL);
  // A missing path fails with some other error, kept apart from the refusal text.
  auto missing = check_identity_dir(scratch.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text(), DIR_REFUSAL);
}

TEST(IdentityDirectory, OwnerOnlyFiles) {
  TempDir scratch;
  write_file(scratch.file("good"), "x", 0600);
  write_file(scratch.file("group"), "x", 0640);
  ASSERT_EQ(::symlink(scratch.file("good").c_str(), scratch.file("link").c_str()), 0);
  EXPECT_TRUE(check_owner_only_file(scratch.file("good")));
  EXPECT_EQ(check_owner_only_file(scratch.file("group")).error().text(), FILE_REFUSAL);
  EXPECT_EQ(check_owner_only_file(scratch.file("link")).error().text(), FILE_REFUSAL);
  EXPECT_EQ(check_owner_only_file(scratch.path()).error().text(), FILE_REFUSAL);
}

TEST(IdentityDirectory, WrappingKeyLength) {
  TempDir scratch;
  // Only exactly 32 bytes load; both neighbours, an empty file and a 100,000-byte file all give
  // the length error.
  for (std::size_t size : {0u, 31u, 32u, 33u, 100'000u}) {
    write_file(scratch.file("wrapping.key"), std::string(size, '\x07'));
    auto key = load_wrapping_key(scratch.path());
    if (size == 32) {
      ASSERT_TRUE(key) << key.error().text();
      Bytes32 expected{};
      expected.fill(7);
      EXPECT_EQ(*key, expected);
    } else {
      ASSERT_FALSE(key) << size;
      EXPECT_EQ(key.error().text(), "invalid local wrapping key length");
    }
  }
  ::chmod(scratch.file("wrapping.key").c_str(), 0644);
  // The file left by the loop is 100,000 bytes, yet with mode 0644 the answer is the file refusal
  // and not the length error, so the mode is checked before the contents.
  EXPECT_EQ(load_wrapping_key(scratch.path()).error().text(), FILE_REFUSAL);
}

TEST(IdentityDirectory, WrappingKeyIsCreatedOnce) {
  TempDir scratch;
  Bytes32 key{};
  key.fill(3);
  // The key file is created as 0600. A second creation in the same directory is refused.
  auto file = create_wrapping_key(scratch.path(), key);
  ASSERT_TRUE(file) << file.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(scratch.file("wrapping.key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(*load_wrapping_key(scratch.path()), key);
  EXPECT_FALSE(create_wrapping_key(scratch.path(), key));
}

// Parses one whole JSON text as an IdentityState, refusing anything left after it.
Result<IdentityState> read_state(std::string_view text) {
  return json::parse_all(text, IdentityState::deserialize);
}

TEST(IdentityStateRecord, ReaderForms) {
  // The object form may leave out pending_package, which then reads as absent.
  auto object = read_state(R"({"version":1,"public":[1],"values":[[[2],[3]]]})");
  ASSERT_TRUE(object) << error_text(object.error());
  EXPECT_FALSE(object->pending_package);
  EXPECT_EQ(object->values.size(), 1u);

  // The array form is positional (version, public key, values, pending package), with spaces
  // around it allowed.
  auto array = read_state(R"( [1,[1],[],[4,5]] )");
  ASSERT_TRUE(array) << error_text(array.error());
  EXPECT_EQ(array->pending_package, Bytes({4, 5}));

  struct Refused {
    const char* text;
    const char* error;
  };
  // Refused forms are an unknown key, a three-element array, version 256, a repeated key, missing
  // values, trailing text and a bare string.
  for (const Refused& r : {
           Refused{R"({"version":1,"public":[],"values":[],"pending_package":null,"x":1})",
                   "unknown field `x`, expected one of `version`, `public`, `values`, "
                   "`pending_package` at line 1 column 63"},
           Refused{R"([1,[],[]])",
                   "invalid length 3, expected struct IdentityState with 4 elements at line 1 "
                   "column 9"},
           Refused{R"({"version":256,"public":[],"values":[]})", nullptr},
           Refused{R"({"version":1,"version":1,"public":[],"values":[]})", nullptr},
           Refused{R"({"version":1,"public":[]})", "missing field `values` at line 1 column 25"},
           Refused{R"({"version":1,"public":[],"values":[]} x)", nullptr},
           Refused{R"("IdentityState")", nullptr},
       }) {
    auto state = read_state(r.text);
    ASSERT_FALSE(state) << r.text;
    // A null error means only the refusal itself is checked, not its wording.
    if (r.error != nullptr) {
      EXPECT_EQ(error_text(state.error()), r.error) << r.text;
    }
  }
}

TEST(IdentityStateRecord, WriterRoundTrip) {
  IdentityState state;
  state.public_key = {9, 8};
  state.values = {{{1}, {2, 3}}};
  std::string text;
  state.serialize(text);
  // An absent pending package is still written, as null, after the other keys in declaration
  // order.
  EXPECT_EQ(text, R"({"version":1,"public":[9,8],"values":[[[1],[2,3]]],"pending_package":null})");
  // A one-byte package holding zero must read back as present, not as absent.
  state.pending_package = Bytes{0};
  text.clear();
  state.serialize(text);
  auto read = read_state(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pending_package, Bytes{0});
  EXPECT_EQ(read->values, state.values);
}

// An identity directory whose identity.enc the test writes itself.
class LoadIdentity : public ::testing::Test {
 protected:
  // init_identity runs the real init. good_ is rebuilt from the loaded agent with no pending
  // package, so it is the state a valid identity.enc holds.
  void SetUp() override {
    made_ = testing::init_identity(scratch_, "id");
    auto loaded = load_identity(made_.dir, made_.key);
    ASSERT_TRUE(loaded) << loaded.error().text();
    good_ = build_identity_state(loaded->agent, std::nullopt);
  }

  void store(const IdentityState& state) {
    std::string text;
    state.serialize(text);
    // Sealing with the directory's own wrapping key passes authentication, so the altered state
    // reaches load_identity's content checks.
    ASSERT_TRUE(snapshot::save(made_.dir + "/identity.enc", made_.key, as_bytes(text)));
  }

  std::string load_error(const IdentityState& state) {
    store(state);
    auto loaded = load_identity(made_.dir, made_.key);
    // Returns "loaded" on success, so every outcome compares as a single string.
    return loaded ? std::string("loaded") : loaded.error().text();
  }

  TempDir scratch_;
  testing::TestIdentity made_;
  IdentityState good_;
};

TEST_F(LoadIdentity, FreshIdentityHoldsOnlyItsSigner) {
  // A fresh identity stores exactly one entry, its signing key, and its hex public key equals the
  // one init reported.
  EXPECT_EQ(good_.values.size(), 1u);
  EXPECT_EQ(hex_encode(good_.public_key), made_.identity);
  auto loaded = load_identity(made_.dir, made_.key);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->pending_package);
  EXPECT_FALSE(loaded->agent.group);
  EXPECT_TRUE(loaded->agent.history.empty());
  EXPECT_EQ(loaded->agent.credential.signature_key, good_.public_key);
}

TEST_F(LoadIdentity, ShapeLimits) {
  IdentityState state = good_;
  // Keys of 0xEE followed by the index's low and high bytes keep every filler entry distinct, so
  // only the count limit can fire, never the duplicate check.
  for (std::size_t i = good_.values.size(); i < MAX_IDENTITY_ENTRIES; ++i) {
    state.values.push_back({{0xEE, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)},
                            {}});
  }
  // Both limits are inclusive: exactly MAX_PENDING_PACKAGE bytes and MAX_IDENTITY_ENTRIES entries
  // load, while one more byte or one more entry is a shape error.
  state.pending_package = Bytes(MAX_PENDING_PACKAGE, 1);
  EXPECT_EQ(load_error(state), "loaded");
  state.pending_package->push_back(1);
  EXPECT_EQ(load_error(state), "invalid identity shape");
  state.pending_package.reset();
  state.values.push_back({{0xEF}, {}});
  EXPECT_EQ(load_error(state), "invalid identity shape");

  state = good_;
  state.version = 2;
  EXPECT_EQ(load_error(state), "invalid identity shape");
  state = good_;
  // A public key one byte too long is a shape error rather than a key error.
  state.public_key.push_back(0);
  EXPECT_EQ(load_error(state), "invalid identity shape");
}

TEST_F(LoadIdentity, KeyAndStorageChecks) {
  IdentityState state = good_;
  state.public_key.assign(32, 0);
  EXPECT_EQ(load_error(state), "invalid signing identity");

  state = good_;
  // Copying the first entry gives two entries with the same key.
  state.values.push_back(state.values.front());
  EXPECT_EQ(load_error(state), "duplicate identity storage entry");

  state = good_;
  state.values.clear();
  EXPECT_EQ(load_error(state), "missing signing key");

  // Another identity's seed under this one's key is no key pair of it.
  Agent other = cli::new_agent();
  state = good_;
  state.values.front().second = other.storage().pairs().front().second;
  EXPECT_EQ(load_error(state), "missing signing key");
}

TEST_F(LoadIdentity, FileSizeBound) {
  const std::string path = made_.dir + "/identity.enc";
  // A file of exactly MAX_IDENTITY_FILE bytes passes the size check and then fails authentication;
  // one byte more is refused for capacity instead.
  write_file(path, std::string(MAX_IDENTITY_FILE, 'x'));
  EXPECT_EQ(load_identity(made_.dir, made_.key).error().text(), "snapshot authentication");
  write_file(path, std::string(MAX_IDENTITY_FILE + 1, 'x'));
  EXPECT_EQ(load_identity(made_.dir, made_.key).error().text(), "identity storage capacity");
  ::chmod(path.c_str(), 0640);
  // The file is still oversized but now 0640, and the file refusal wins, so the mode is checked
  // before the size.
  EXPECT_EQ(load_identity(made_.dir, made_.key).error().text(), FILE_REFUSAL);
}

TEST_F(LoadIdentity, WrongKeyFailsAuthentication) {
  Bytes32 other = made_.key;
  // Flipping the lowest bit of one byte is enough for authentication to fail.
  other[0] ^= 1;
  EXPECT_EQ(load_identity(made_.dir, other).error().text(), "snapshot authentication");
}

TEST_F(LoadIdentity, SaveRefusesOversizedState) {
  IdentityState state = good_;
  // Each byte of 255 serializes as "255,", which is four characters. A package of half
  // MAX_IDENTITY_STATE bytes therefore makes a text about twice the limit.
  state.pending_package = Bytes(MAX_IDENTITY_STATE / 2, 255);
  auto saved = save_identity(made_.dir, made_.key, state);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "identity storage capacity");
  // After the refused save, a good state still stores and loads.
  EXPECT_EQ(load_error(good_), "loaded");
}

}  // namespace
}  // namespace pt
