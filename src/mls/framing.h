// Content authentication and message protection (RFC 9420 section 6):
// signing and verifying FramedContent, the membership tag of a PublicMessage,
// and the encryption of a PrivateMessage under the secret tree with its
// encrypted sender data.
//
// Unprotecting yields the AuthenticatedContent; the caller then checks that
// the sender's leaf is occupied and verifies the signature with that leaf's
// key (verify_framed_content).
#pragma once

#include <cstddef>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages_framing.h"
#include "mls/messages_welcome.h"
#include "mls/secret_tree.h"

namespace pt::mls {

// FramedContentTBS: version, wire format, content, and for a member or
// new-member-commit sender the group context.
Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                 const GroupContext& context);

// The content signed for sending in `wire_format`. A commit's confirmation
// tag is set by the caller afterwards.
Result<AuthenticatedContent> sign_framed_content(WireFormat wire_format, FramedContent content,
                                                 ByteView signature_private_key,
                                                 const GroupContext& context);
bool verify_framed_content(const AuthenticatedContent& content, ByteView signature_public_key,
                           const GroupContext& context);

// MAC(membership_key, AuthenticatedContentTBM).
Result<Bytes> membership_tag(const AuthenticatedContent& content, ByteView membership_key,
                             const GroupContext& context);

// A PublicMessage with the membership tag for a member sender. Application
// data is refused: it travels only encrypted.
Result<PublicMessage> to_public_message(const AuthenticatedContent& content,
                                        ByteView membership_key, const GroupContext& context);
// The content of a PublicMessage after its membership tag checks.
Result<AuthenticatedContent> from_public_message(const PublicMessage& message,
                                                 ByteView membership_key,
                                                 const GroupContext& context);

// Encrypts with the sender's next handshake or application key, a fresh reuse
// guard and `padding` zero bytes. The sender must be a member.
Result<PrivateMessage> to_private_message(const AuthenticatedContent& content, SecretTree& tree,
                                          ByteView sender_data_secret, std::size_t padding);
// A decrypted PrivateMessage and the ratchet position whose key opened it.
struct OpenedPrivateMessage {
  AuthenticatedContent content;
  LeafIndex sender;
  RatchetType type = RatchetType::Application;
  std::uint32_t generation = 0;
};
// Decrypts the sender data, then the content with the sender's key of that
// generation, leaving the tree as it is: the caller consumes the key
// (tree.key(sender, type, generation)) once it accepts the message.
Result<OpenedPrivateMessage> open_private_message(const PrivateMessage& message,
                                                  const SecretTree& tree,
                                                  ByteView sender_data_secret);
// open_private_message, then the key is consumed; a message that fails
// consumes nothing.
Result<AuthenticatedContent> from_private_message(const PrivateMessage& message, SecretTree& tree,
                                                  ByteView sender_data_secret);

}  // namespace pt::mls
