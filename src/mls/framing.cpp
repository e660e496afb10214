/*
 * Builds and checks the two protected forms of group content. Signing and signature checks both
 * serialize the same to-be-signed bytes through framed_content_tbs, and the membership tag MACs
 * those bytes followed by the auth data. Encryption takes the sender's next ratchet key from the
 * secret tree and XORs a fresh random reuse guard into its nonce. It seals the content body, then
 * seals the sender's leaf, generation and guard under a key derived from the sender data secret
 * and that ciphertext. Opening runs these steps in reverse and only reads the tree;
 * from_private_message consumes the key afterwards.
 */
#include "mls/framing.h"

#include <algorithm>
#include <variant>

#include "common/crypto.h"

namespace pt::mls {
namespace {

// Length of the reuse guard: the bytes XORed into the nonce and carried in the sender data.
constexpr std::size_t REUSE_GUARD_SIZE = 4;

// Member and new-member-commit senders sign over the group context as well; every other sender
// type signs without it.
bool has_group_context(const Sender& sender) {
  const SenderType t = sender.type();
  return t == SenderType::Member || t == SenderType::NewMemberCommit;
}

// AuthenticatedContentTBM is the to-be-signed bytes followed by the auth data as the content type
// lays it out. For a commit, the auth data includes the confirmation tag, so the tag has to be set
// before the membership tag is computed.
Result<Bytes> tbm(const AuthenticatedContent& content, const GroupContext& context) {
  PT_ASSIGN_OR_RETURN(Bytes out, framed_content_tbs(content.wire_format, content.content, context));
  Writer w;
  w.fixed(out);
  write_auth_data(w, content.auth, content.content.content.type());
  return w.finish();
}

// PrivateContentAAD, or SenderDataAAD without the authenticated data.
Result<Bytes> private_aad(const Bytes& group_id, std::uint64_t epoch, ContentType content_type,
                          const Bytes* authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  write(w, content_type);
  // With a null pointer the result is the SenderDataAAD, which holds only the group id, epoch and
  // content type. This lets both AAD forms share one serializer.
  if (authenticated_data) w.opaque(*authenticated_data);
  return w.finish();
}

// The key schedule's nonce with the reuse guard XORed into its first bytes.
Secret guarded_nonce(const Secret& nonce, ByteView reuse_guard) {
  Secret out = nonce;
  // The nonce must be at least four bytes long. Only its first four bytes change, so two messages
  // under the same ratchet key still get different nonces when their random guards differ.
  for (std::size_t i = 0; i < REUSE_GUARD_SIZE; ++i) out.data()[i] ^= reuse_guard[i];
  return out;
}

// Application content uses the application ratchet, while proposals and commits share the
// handshake ratchet.
RatchetType ratchet_for(ContentType type) {
  return type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake;
}

// The select body of the content, by the type the message names.
Status read_content_body(Reader& r, ContentType type, Content& content) {
  // The type comes from the message header because the encrypted body carries no type tag of its
  // own. An unrecognised value fails rather than being read as some other type.
  switch (type) {
    case ContentType::Application: {
      Bytes data;
      PT_TRY(read(r, data));
      content = Content(std::move(data));
      return {};
    }
    case ContentType::Proposal: {
      Proposal proposal;
      PT_TRY(read(r, proposal));
      content = Content(std::move(proposal));
      return {};
    }
    case ContentType::Commit: {
      Commit commit;
      PT_TRY(read(r, commit));
      content = Content(std::move(commit));
      return {};
    }
    default:
      return Error::other("unknown content type");
  }
}

}  // namespace

Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                 const GroupContext& context) {
  Writer w;
  write(w, ProtocolVersion::Mls10);
  write(w, wire_format);
  write(w, content);
  if (has_group_context(content.sender)) write(w, context);
  return w.finish();
}

Result<AuthenticatedContent> sign_framed_content(WireFormat wire_format, FramedContent content,
                                                 ByteView signature_private_key,
                                                 const GroupContext& context) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  // The bytes are serialized before `content` is moved into the result. The auth data is not part
  // of these bytes, which is why a confirmation tag added later leaves the signature valid.
  PT_ASSIGN_OR_RETURN(Bytes tbs, framed_content_tbs(wire_format, content, context));
  PT_ASSIGN_OR_RETURN(out.auth.signature,
                      sign_with_label(signature_private_key, "FramedContentTBS", tbs));
  out.content = std::move(content);
  return out;
}

bool verify_framed_content(const AuthenticatedContent& content, ByteView signature_public_key,
                           const GroupContext& context) {
  // A serialization failure counts as an invalid signature, so callers only ever see true or
  // false.
  auto tbs = framed_content_tbs(content.wire_format, content.content, context);
  return tbs.ok() && verify_with_label(signature_public_key, "FramedContentTBS", *tbs,
                                       content.auth.signature);
}

Result<Bytes> membership_tag(const AuthenticatedContent& content, ByteView membership_key,
                             const GroupContext& context) {
  PT_ASSIGN_OR_RETURN(Bytes input, tbm(content, context));
  return mac(membership_key, input);
}

Result<PublicMessage> to_public_message(const AuthenticatedContent& content,
                                        ByteView membership_key, const GroupContext& context) {
  if (content.wire_format != WireFormat::PublicMessage) return Error::other("wire format mismatch");
  if (content.content.content.type() == ContentType::Application) {
    return Error::other("application data in a public message");
  }
  PublicMessage out{content.content, content.auth, std::nullopt};
  // Only a Member sender gets a tag; for any other sender the tag stays empty. from_public_message
  // mirrors this by demanding and checking a tag for Member senders only.
  if (content.content.sender.type() == SenderType::Member) {
    PT_ASSIGN_OR_RETURN(out.membership_tag, membership_tag(content, membership_key, context));
  }
  return out;
}

Result<AuthenticatedContent> from_public_message(const PublicMessage& message,
                                                 ByteView membership_key,
                                                 const GroupContext& context) {
  if (message.content.content.type() == ContentType::Application) {
    return Error::other("application data in a public message");
  }
  AuthenticatedContent out{WireFormat::PublicMessage, message.content, message.auth};
  if (message.content.sender.type() == SenderType::Member) {
    if (!message.membership_tag) return Error::other("missing membership tag");
    PT_ASSIGN_OR_RETURN(Bytes expected, membership_tag(out, membership_key, context));
    // The comparison runs in constant time, so the time taken does not reveal how many leading
    // bytes of the tag matched.
    if (!equal_constant_time(expected, *message.membership_tag)) {
      return Error::other("invalid membership tag");
    }
  }
  return out;
}

Result<PrivateMessage> to_private_message(const AuthenticatedContent& content, SecretTree& tree,
                                          ByteView sender_data_secret, std::size_t padding) {
  if (content.wire_format != WireFormat::PrivateMessage) {
    return Error::other("wire format mismatch");
  }
  const FramedContent& framed = content.content;
  // The leaf index selects the sender's ratchet in the secret tree and is later written into the
  // sender data.
  const LeafIndex* leaf = framed.sender.get_if<LeafIndex>();
  if (!leaf || framed.sender.type() != SenderType::Member) {
    return Error::other("sender is not a member");
  }
  const ContentType type = framed.content.type();

  Writer body;
  // The plaintext is the content body with no type tag, then the auth data, then `padding` zero
  // bytes. open_private_message reads it back using the header's content type and rejects any
  // nonzero trailing byte.
  std::visit([&](const auto& alt) { write(body, alt); }, framed.content.value());
  write_auth_data(body, content.auth, type);
  body.fixed(Bytes(padding, 0));
  PT_ASSIGN_OR_RETURN(Bytes plain_bytes, body.finish());
  const Secret plaintext(std::move(plain_bytes));

  // next_key advances the sender's ratchet inside `tree`, so every call encrypts under a new
  // generation. The caller must persist the tree for that advance to be kept.
  PT_ASSIGN_OR_RETURN(RatchetKey key, tree.next_key(*leaf, ratchet_for(type)));
  std::uint8_t reuse_guard[REUSE_GUARD_SIZE];
  PT_TRY(crypto::random_fill(reuse_guard));
  const Secret nonce = guarded_nonce(key.nonce, reuse_guard);

  PrivateMessage out;
  out.group_id = framed.group_id;
  out.epoch = framed.epoch;
  out.content_type = type;
  out.authenticated_data = framed.authenticated_data;
  // The AAD binds group id, epoch, content type and authenticated data to the ciphertext, so
  // altering any of these header fields makes opening fail.
  PT_ASSIGN_OR_RETURN(Bytes aad, private_aad(out.group_id, out.epoch, type,
                                             &out.authenticated_data));
  PT_ASSIGN_OR_RETURN(out.ciphertext, aead_seal(key.key, nonce, aad, plaintext));

  // The sender data is a 4-byte leaf, a 4-byte generation and the 4-byte guard, 12 bytes in all.
  Writer sender_data;
  sender_data.u32(leaf->value());
  sender_data.u32(key.generation);
  sender_data.fixed(reuse_guard);
  // The key and nonce for the sender data derive from the content ciphertext, so the content has
  // to be sealed first.
  PT_ASSIGN_OR_RETURN(KeyAndNonce sd, sender_data_key_and_nonce(sender_data_secret,
                                                                out.ciphertext));
  PT_ASSIGN_OR_RETURN(Bytes sd_aad, private_aad(out.group_id, out.epoch, type, nullptr));
  PT_ASSIGN_OR_RETURN(out.encrypted_sender_data,
                      aead_seal(sd.key, sd.nonce, sd_aad, sender_data.bytes()));
  return out;
}

Result<OpenedPrivateMessage> open_private_message(const PrivateMessage& message,
                                                  const SecretTree& tree,
                                                  ByteView sender_data_secret) {
  const ContentType type = message.content_type;
  // Unknown types are refused before any decryption. Without this check ratchet_for would map any
  // non-application value to the handshake ratchet.
  if (type != ContentType::Application && type != ContentType::Proposal &&
      type != ContentType::Commit) {
    return Error::other("unknown content type");
  }
  PT_ASSIGN_OR_RETURN(KeyAndNonce sd, sender_data_key_and_nonce(sender_data_secret,
                                                                message.ciphertext));
  PT_ASSIGN_OR_RETURN(Bytes sd_aad, private_aad(message.group_id, message.epoch, type, nullptr));
  PT_ASSIGN_OR_RETURN(Secret sender_data,
                      aead_open(sd.key, sd.nonce, sd_aad, message.encrypted_sender_data));
  Reader sd_reader(sender_data);
  PT_ASSIGN_OR_RETURN(std::uint32_t leaf, sd_reader.u32());
  PT_ASSIGN_OR_RETURN(std::uint32_t generation, sd_reader.u32());
  PT_ASSIGN_OR_RETURN(ByteView reuse_guard, sd_reader.fixed(REUSE_GUARD_SIZE));
  PT_TRY(sd_reader.finish());

  // peek reads the key of that generation without advancing or erasing anything. A message that
  // fails any later check therefore leaves the tree exactly as it was.
  PT_ASSIGN_OR_RETURN(RatchetKey key, tree.peek(LeafIndex(leaf), ratchet_for(type), generation));
  const Secret nonce = guarded_nonce(key.nonce, reuse_guard);
  PT_ASSIGN_OR_RETURN(Bytes aad, private_aad(message.group_id, message.epoch, type,
                                             &message.authenticated_data));
  PT_ASSIGN_OR_RETURN(Secret plaintext, aead_open(key.key, nonce, aad, message.ciphertext));

  OpenedPrivateMessage opened;
  opened.sender = LeafIndex(leaf);
  opened.type = ratchet_for(type);
  opened.generation = generation;
  AuthenticatedContent& out = opened.content;
  out.wire_format = WireFormat::PrivateMessage;
  out.content.group_id = message.group_id;
  out.content.epoch = message.epoch;
  // The sender is rebuilt from the decrypted sender data; the message carries no sender in the
  // clear.
  out.content.sender = Sender::member(LeafIndex(leaf));
  out.content.authenticated_data = message.authenticated_data;
  Reader r(plaintext);
  PT_TRY(read_content_body(r, type, out.content.content));
  PT_TRY(read_auth_data(r, out.auth, type));
  // Everything after the auth data is padding and must be all zero. Empty padding passes this
  // check.
  const ByteView padding = r.rest();
  if (!std::all_of(padding.begin(), padding.end(), [](std::uint8_t b) { return b == 0; })) {
    return Error::other("invalid padding");
  }
  return opened;
}

Result<AuthenticatedContent> from_private_message(const PrivateMessage& message, SecretTree& tree,
                                                  ByteView sender_data_secret) {
  PT_ASSIGN_OR_RETURN(OpenedPrivateMessage opened,
                      open_private_message(message, tree, sender_data_secret));
  // The key is consumed only after decryption and parsing have both succeeded.
  PT_TRY(tree.key(opened.sender, opened.type, opened.generation));
  return std::move(opened.content);
}

}  // namespace pt::mls
