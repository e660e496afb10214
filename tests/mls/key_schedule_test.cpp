/*
 * Checks the epoch key schedule. An absent PSK secret must act like the all-zero one, and a joiner
 * starting from the joiner secret must reach the members' secrets and welcome key material.
 * Confirmation tags must verify only with the right key, the right transcript hash and the full
 * tag length.
 */
#include <gtest/gtest.h>

#include "mls/key_schedule.h"

namespace pt::mls {
namespace {

// Fixed fills 1 and 2 are arbitrary distinct secrets; only equality between derivations matters
// here.
const Bytes INIT(32, 1), COMMIT(32, 2), CONTEXT = to_bytes("group context");

// An empty psk_secret stands for the all-zero one; a joiner who gets the
// joiner secret reaches the same epoch as the members.
TEST(KeySchedule, NoPskIsAllZeroAndJoinerAgrees) {
  auto members = derive_epoch_secrets(INIT, COMMIT, {}, CONTEXT);
  auto zero = derive_epoch_secrets(INIT, COMMIT, Bytes(32, 0), CONTEXT);
  // A different PSK must change the epoch secret, which shows the psk input is mixed into the
  // derivation.
  auto other = derive_epoch_secrets(INIT, COMMIT, Bytes(32, 3), CONTEXT);
  ASSERT_TRUE(members.ok() && zero.ok() && other.ok());
  EXPECT_EQ(members->epoch_secret, zero->epoch_secret);
  EXPECT_FALSE(members->epoch_secret == other->epoch_secret);

  // The joiner must pass the same psk and group context as the members, or its secrets would
  // differ.
  auto joiner = derive_epoch_secrets_from_joiner(members->joiner_secret, {}, CONTEXT);
  ASSERT_TRUE(joiner.ok());
  EXPECT_EQ(joiner->init_secret, members->init_secret);
  EXPECT_EQ(joiner->confirmation_key, members->confirmation_key);
  // The welcome secret depends only on the joiner secret and psk, so a joiner can derive it before
  // it has the group context.
  auto welcome = derive_welcome_secret(members->joiner_secret, {});
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(*welcome, members->welcome_secret);

  // The welcome secret is expanded into an AEAD key and nonce whose lengths match the AEAD
  // constants.
  auto key_nonce = welcome_key_and_nonce(*welcome);
  ASSERT_TRUE(key_nonce.ok());
  EXPECT_EQ(key_nonce->key.size(), AEAD_KEY_SIZE);
  EXPECT_EQ(key_nonce->nonce.size(), AEAD_NONCE_SIZE);
}

TEST(KeySchedule, ConfirmationTagChecksKeyAndHash) {
  const Bytes key(32, 4), transcript(32, 5);
  const Bytes tag = confirmation_tag(key, transcript);
  EXPECT_TRUE(verify_confirmation_tag(key, transcript, tag));
  Bytes bad = tag;
  bad[31] ^= 1;
  EXPECT_FALSE(verify_confirmation_tag(key, transcript, bad));
  EXPECT_FALSE(verify_confirmation_tag(key, Bytes(32, 6), tag));
  // A tag one byte short is refused, so verification checks the full length, not just a matching
  // prefix.
  EXPECT_FALSE(verify_confirmation_tag(key, transcript, Bytes(tag.begin(), tag.end() - 1)));
}

}  // namespace
}  // namespace pt::mls
