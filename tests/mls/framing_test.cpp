/*
 * Tests framing: signing framed content, wrapping it as a PrivateMessage (encrypted with a
 * secret-tree key and a sender-data key) or as a PublicMessage (with a membership tag), and
 * unwrapping it again. FramingGroup holds a fixed group context and fixed secrets. Its tree()
 * builds a fresh SecretTree from the same encryption secret on each call, so a sender and a
 * receiver start in step but advance separately. The tests cover round trips, replay, damage to
 * each message field, non-zero padding, and membership-tag and content rules.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "mls/framing.h"

namespace pt::mls {
namespace {

// Each secret is filled with a different byte so that any mix-up between them changes the result.
struct FramingGroup {
  GroupContext context;
  // The signer is an Ed25519 seed of all 3s; the round-trip test derives the verifying key from
  // that same seed.
  Bytes signer = Bytes(32, 3);
  Bytes membership_key = Bytes(32, 4);
  Bytes sender_data_secret = Bytes(32, 5);
  Bytes encryption_secret = Bytes(32, 6);

  FramingGroup() {
    context.group_id = to_bytes("group");
    context.epoch = 7;
    context.tree_hash = Bytes(32, 1);
    context.confirmed_transcript_hash = Bytes(32, 2);
  }
  // Each call starts a new tree from the same secret, so two calls give independent ratchets at
  // the same generation.
  SecretTree tree() const { return SecretTree(2, Secret(encryption_secret)); }

  // The sender defaults to member leaf 1. The dereference assumes signing succeeds, which holds
  // for the fixed 32-byte signer.
  AuthenticatedContent signed_content(WireFormat wire_format, Content content,
                                      Sender sender = Sender::member(LeafIndex(1))) const {
    FramedContent framed{context.group_id, context.epoch, sender, to_bytes("aad"),
                         std::move(content)};
    return *sign_framed_content(wire_format, std::move(framed), signer, context);
  }
};

Content remove_proposal() { return Content(Proposal(Remove{LeafIndex(0)})); }

TEST(Framing, PrivateMessageRoundTripAndReplay) {
  FramingGroup g;
  SecretTree sender = g.tree(), receiver = g.tree();
  auto ac = g.signed_content(WireFormat::PrivateMessage, Content(to_bytes("hello")));
  // 20 bytes of zero padding are requested; the size check below counts them.
  auto message = to_private_message(ac, sender, g.sender_data_secret, 20);
  ASSERT_TRUE(message.ok()) << message.error().text();
  // data<V>, signature<V> (a 2-byte prefix for 64), padding, tag.
  EXPECT_EQ(message->ciphertext.size(), (1 + 5) + (2 + 64) + 20 + AEAD_TAG_SIZE);

  // The receiver's own tree derives the same generation-0 key for leaf 1.
  auto back = from_private_message(*message, receiver, g.sender_data_secret);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, ac);
  Bytes32 seed{};
  seed.fill(3);
  auto ed = crypto::ed25519_public(seed);
  ASSERT_TRUE(ed.ok());
  // The decrypted content still verifies against the public key of the all-3 seed, so the
  // signature survived the round trip.
  EXPECT_TRUE(verify_framed_content(*back, Bytes(ed->begin(), ed->end()), g.context));

  // The same receiver tree has already used that generation, so a second decryption is refused.
  auto replay = from_private_message(*message, receiver, g.sender_data_secret);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text(), "generation already used");
}

TEST(Framing, PrivateMessageRefusals) {
  FramingGroup g;
  SecretTree sender = g.tree();
  auto ac = g.signed_content(WireFormat::PrivateMessage, remove_proposal());
  // No padding, so the ciphertext ends right after the signature and the tag.
  auto good = to_private_message(ac, sender, g.sender_data_secret, 0);
  ASSERT_TRUE(good.ok());

  struct Case {
    const char* name;
    void (*damage)(PrivateMessage&);
    const char* error;
  };
  // A field bound into an AEAD (the sender data, the ciphertext, or the epoch, authenticated data
  // and content type that go into the aad) gives the generic decryption failure. An out-of-range
  // content type is caught earlier with its own text.
  const Case cases[] = {
      {"sender data", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; },
       "decryption failed"},
      {"ciphertext", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }, "decryption failed"},
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; }, "decryption failed"},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); },
       "decryption failed"},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::Commit; },
       "decryption failed"},
      {"unknown content type", [](PrivateMessage& m) { m.content_type = ContentType{9}; },
       "unknown content type"},
  };
  for (const Case& c : cases) {
    PrivateMessage m = *good;
    c.damage(m);
    // A fresh receiver for each case, so a generation used by an earlier case cannot be the reason
    // a later case fails.
    SecretTree receiver = g.tree();
    auto r = from_private_message(m, receiver, g.sender_data_secret);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }

  // Content signed for PublicMessage cannot be sent as a PrivateMessage, because the wire format
  // is part of what was signed.
  auto public_form = g.signed_content(WireFormat::PublicMessage, remove_proposal());
  EXPECT_EQ(to_private_message(public_form, sender, g.sender_data_secret, 0).error().text(),
            "wire format mismatch");
  // A private message is keyed by a member's leaf, so an external sender is refused before any
  // encryption.
  auto external = g.signed_content(WireFormat::PrivateMessage, remove_proposal(),
                                   Sender::external(0));
  EXPECT_EQ(to_private_message(external, sender, g.sender_data_secret, 0).error().text(),
            "sender is not a member");
}

// Builds the message by hand with one non-zero padding byte, as a faulty or
// hostile sender would.
TEST(Framing, NonZeroPaddingRefused) {
  FramingGroup g;
  SecretTree sender = g.tree(), receiver = g.tree();
  // The application ratchet of leaf 1 at its first generation, the same key the receiver will
  // derive.
  auto key = sender.next_key(LeafIndex(1), RatchetType::Application);
  ASSERT_TRUE(key.ok());
  // The plaintext: content, a 64-byte signature, then three padding bytes of which the last is
  // non-zero.
  Writer body;
  body.opaque(to_bytes("hi"));
  body.opaque(Bytes(64, 9));  // signature
  body.fixed(Bytes{0, 0, 1});
  // The aad must match what the receiver rebuilds from m (group id, epoch, content type byte,
  // empty authenticated data). Otherwise the open would fail as "decryption failed" before padding
  // is ever checked.
  Writer aad;
  aad.opaque(g.context.group_id);
  aad.u64(g.context.epoch);
  aad.u8(1);
  aad.opaque({});
  PrivateMessage m{g.context.group_id, g.context.epoch, ContentType::Application, {}, {}, {}};
  // With a zero reuse guard, the ratchet's nonce is used unchanged.
  m.ciphertext = *aead_seal(key->key, key->nonce, aad.bytes(), body.bytes());  // reuse guard 0
  // The sender data: leaf 1, generation 0, and four zero reuse-guard bytes.
  Writer sender_data;
  sender_data.u32(1);
  sender_data.u32(0);
  sender_data.fixed(Bytes(4, 0));
  // The sender-data key and nonce are derived from the ciphertext, so they can only be computed
  // after it is sealed.
  auto sd = sender_data_key_and_nonce(g.sender_data_secret, m.ciphertext);
  ASSERT_TRUE(sd.ok());
  Writer sd_aad;
  sd_aad.opaque(g.context.group_id);
  sd_aad.u64(g.context.epoch);
  sd_aad.u8(1);
  m.encrypted_sender_data = *aead_seal(sd->key, sd->nonce, sd_aad.bytes(), sender_data.bytes());

  // Everything else is valid, so only the padding check is left to refuse.
  auto r = from_private_message(m, receiver, g.sender_data_secret);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid padding");
}

TEST(Framing, PublicMessageMembershipTag) {
  FramingGroup g;
  auto ac = g.signed_content(WireFormat::PublicMessage, remove_proposal());
  // A member sender gets a membership tag, keyed by membership_key.
  auto pub = to_public_message(ac, g.membership_key, g.context);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(pub->membership_tag.has_value());
  auto back = from_public_message(*pub, g.membership_key, g.context);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ac);

  // A wrong membership key gives a tag mismatch.
  EXPECT_EQ(from_public_message(*pub, Bytes(32, 0), g.context).error().text(),
            "invalid membership tag");
  // The tag also covers the group context, so the same message read in the next epoch fails.
  GroupContext next = g.context;
  next.epoch += 1;
  EXPECT_EQ(from_public_message(*pub, g.membership_key, next).error().text(),
            "invalid membership tag");

  // Application data is refused as a public message both when building one and when reading one.
  auto app = g.signed_content(WireFormat::PublicMessage, Content(to_bytes("x")));
  EXPECT_EQ(to_public_message(app, g.membership_key, g.context).error().text(),
            "application data in a public message");
  // Built directly with a dummy tag, so that the receiving side's content check is reached.
  PublicMessage app_message{app.content, app.auth, Bytes(32, 0)};
  EXPECT_EQ(from_public_message(app_message, g.membership_key, g.context).error().text(),
            "application data in a public message");

  // A new member's proposal carries no membership tag.
  auto joiner = g.signed_content(WireFormat::PublicMessage, remove_proposal(),
                                 Sender::new_member_proposal());
  auto joiner_pub = to_public_message(joiner, g.membership_key, g.context);
  ASSERT_TRUE(joiner_pub.ok());
  // The message is still built, only without a tag.
  EXPECT_FALSE(joiner_pub->membership_tag.has_value());
}

}  // namespace
}  // namespace pt::mls
