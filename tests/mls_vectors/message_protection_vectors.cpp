// message-protection.json: the given public and private messages unprotect to
// the raw proposal, commit and application data, and our own protection of the
// raw values unprotects again. The sender is leaf 1 of a two-member tree.
#include "mls/framing.h"
#include "mls/messages.h"
#include "runner.h"

namespace pt::mls_vectors::message_protection {
namespace {

using nlohmann::json;

// Every message, both given and own, is expected to come from leaf 1.
const mls::LeafIndex SENDER(1);

struct Fixture {
  mls::GroupContext context;
  Bytes signature_priv, signature_pub, membership_key, sender_data_secret;
  Bytes encryption_secret;

  explicit Fixture(const json& c) {
    context.group_id = hex_field(c, "group_id");
    context.epoch = c.at("epoch").get<std::uint64_t>();
    context.tree_hash = hex_field(c, "tree_hash");
    context.confirmed_transcript_hash = hex_field(c, "confirmed_transcript_hash");
    signature_priv = hex_field(c, "signature_priv");
    signature_pub = hex_field(c, "signature_pub");
    membership_key = hex_field(c, "membership_key");
    sender_data_secret = hex_field(c, "sender_data_secret");
    encryption_secret = hex_field(c, "encryption_secret");
  }
  // Each call returns its own two-leaf tree built from encryption_secret. The sender's tree and
  // each receiver's tree therefore start in the same state instead of sharing ratchet progress.
  mls::SecretTree tree() const { return mls::SecretTree(2, mls::Secret(encryption_secret)); }
};

Result<mls::MlsMessage> decode_message(const json& c, const char* name) {
  return mls::decode_all<mls::MlsMessage>(hex_field(c, name));
}

// The content must verify and, as the raw value, match `raw`.
Status check_content(const Fixture& f, const mls::AuthenticatedContent& ac, const Bytes& raw) {
  // Checks run in order: the signature under the group context, then the sender, then the content
  // bytes.
  PT_TRY(expect(mls::verify_framed_content(ac, f.signature_pub, f.context),
                "signature does not verify"));
  PT_TRY(expect(ac.content.sender == mls::Sender::member(SENDER), "sender differs"));
  // Application data is given bare, a proposal or commit encoded.
  Result<Bytes> body = Error::other("no content");
  // The Bytes alternative is application data and is taken as-is. Proposals and commits are
  // encoded, so both can be compared with the raw vector bytes.
  std::visit(
      [&](const auto& alt) {
        if constexpr (std::is_same_v<std::decay_t<decltype(alt)>, Bytes>) {
          body = alt;
        } else {
          body = mls::encode(alt);
        }
      },
      ac.content.content.value());
  // If encoding a proposal or commit fails, that error is returned instead of a mismatch.
  PT_ASSIGN_OR_RETURN(Bytes encoded, std::move(body));
  return expect(encoded == raw, "content differs");
}

Result<mls::AuthenticatedContent> unprotect_public(const Fixture& f, const mls::MlsMessage& m) {
  const auto* pub = m.message.get_if<mls::PublicMessage>();
  if (!pub) return Error::other("not a public message");
  return mls::from_public_message(*pub, f.membership_key, f.context);
}

Result<mls::AuthenticatedContent> unprotect_private(const Fixture& f, const mls::MlsMessage& m) {
  const auto* priv = m.message.get_if<mls::PrivateMessage>();
  if (!priv) return Error::other("not a private message");
  mls::SecretTree tree = f.tree();
  return mls::from_private_message(*priv, tree, f.sender_data_secret);
}

Result<mls::AuthenticatedContent> sign(const Fixture& f, mls::WireFormat wire_format,
                                       mls::Content content) {
  mls::FramedContent framed;
  framed.group_id = f.context.group_id;
  framed.epoch = f.context.epoch;
  framed.sender = mls::Sender::member(SENDER);
  framed.content = std::move(content);
  // Read before the content is moved into signing, since framed is consumed by
  // sign_framed_content.
  const bool commit = framed.content.type() == mls::ContentType::Commit;
  PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent ac,
                      mls::sign_framed_content(wire_format, std::move(framed), f.signature_priv,
                                               f.context));
  // Commits get a confirmation tag of HASH_SIZE bytes of 0x11 after signing; proposals and
  // application data keep none.
  if (commit) ac.auth.confirmation_tag = Bytes(mls::HASH_SIZE, 0x11);
  return ac;
}

// Round trips through the wire form, as a peer would receive it.
Result<mls::MlsMessage> over_the_wire(mls::MessageBody body) {
  mls::MlsMessage m;
  m.message = std::move(body);
  PT_ASSIGN_OR_RETURN(Bytes bytes, mls::encode(m));
  return mls::decode_all<mls::MlsMessage>(bytes);
}

// T is the raw content type. Bytes is used as given, and other types are decoded from the raw
// bytes with nothing left over.
template <class T>
Status check_kind(const Fixture& f, const json& c, const char* raw_name, const char* pub_name,
                  const char* priv_name) {
  const Bytes raw = hex_field(c, raw_name);
  T value;
  if constexpr (std::is_same_v<T, Bytes>) {
    value = raw;
  } else {
    PT_ASSIGN_OR_RETURN(value, mls::decode_all<T>(raw));
  }
  const mls::Content content{value};

  // With a public form, the given message must unprotect to the raw value. Then our own signed,
  // protected and transmitted copy must unprotect to it too.
  if (pub_name) {
    PT_ASSIGN_OR_RETURN(mls::MlsMessage given, decode_message(c, pub_name));
    PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent ac, unprotect_public(f, given));
    PT_TRY(check_content(f, ac, raw));
    PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent own,
                        sign(f, mls::WireFormat::PublicMessage, content));
    PT_ASSIGN_OR_RETURN(mls::PublicMessage pub,
                        mls::to_public_message(own, f.membership_key, f.context));
    PT_ASSIGN_OR_RETURN(mls::MlsMessage received, over_the_wire(std::move(pub)));
    PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent back, unprotect_public(f, received));
    PT_TRY(check_content(f, back, raw));
  } else {
    PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent own,
                        sign(f, mls::WireFormat::PublicMessage, content));
    // Without a public form (application data), protecting as a public message must be refused.
    PT_TRY(expect(!mls::to_public_message(own, f.membership_key, f.context).ok(),
                  "application data protected as a public message"));
  }

  // Every kind also goes through the private path: the given ciphertext first, then our own
  // protection with a fresh sender tree.
  PT_ASSIGN_OR_RETURN(mls::MlsMessage given, decode_message(c, priv_name));
  PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent ac, unprotect_private(f, given));
  PT_TRY(check_content(f, ac, raw));
  PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent own,
                      sign(f, mls::WireFormat::PrivateMessage, content));
  mls::SecretTree sender_tree = f.tree();
  PT_ASSIGN_OR_RETURN(mls::PrivateMessage priv,
                      mls::to_private_message(own, sender_tree, f.sender_data_secret, 0));
  PT_ASSIGN_OR_RETURN(mls::MlsMessage received, over_the_wire(std::move(priv)));
  PT_ASSIGN_OR_RETURN(mls::AuthenticatedContent back, unprotect_private(f, received));
  return check_content(f, back, raw);
}

// Kinds are checked in order (proposal, commit, application), and the first failure is returned
// with its kind as prefix.
Status check_case(const json& c) {
  const Fixture f(c);
  Status s = check_kind<mls::Proposal>(f, c, "proposal", "proposal_pub", "proposal_priv");
  if (!s) return s.error().context("proposal: ");
  s = check_kind<mls::Commit>(f, c, "commit", "commit_pub", "commit_priv");
  if (!s) return s.error().context("commit: ");
  s = check_kind<Bytes>(f, c, "application", nullptr, "application_priv");
  if (!s) return s.error().context("application: ");
  return {};
}

PT_MLS_VECTOR_FILE("message-protection.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::message_protection
