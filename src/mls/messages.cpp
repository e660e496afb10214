/*
 * Codecs whose layout depends on other fields: auth data carries a confirmation tag only for
 * commits, a public message carries a membership tag only for member senders, and the to-be-signed
 * encodings drop the trailing signature. Writers refuse a mismatch between these optional tags and
 * the content or sender type through Writer::fail. Readers decide whether a tag is present from
 * the content already read, since the wire gives no presence flag.
 */
#include "mls/messages.h"

namespace pt::mls {

namespace {

template <class T>
Result<Bytes> unsigned_encoding(const T& value) {
  // Writes every field of T in order except the last, the signature for both callers.
  return encode_with([&](Writer& w) { write_unsigned(w, value); });
}

}  // namespace

// A linear scan that returns the first match, so later duplicates are never seen; the pointer
// refers into the vector.
const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  for (const Extension& e : extensions) {
    if (e.extension_type == type) return &e;
  }
  return nullptr;
}

const Lifetime* LeafNode::lifetime() const { return leaf_node_source.get_if<Lifetime>(); }

const Bytes* LeafNode::parent_hash() const { return leaf_node_source.get_if<Bytes>(); }

Result<Bytes> leaf_node_tbs(const LeafNode& leaf, ByteView group_id, LeafIndex leaf_index) {
  return encode_with([&](Writer& w) {
    write_unsigned(w, leaf);
    // A key-package leaf is signed without group context; update and commit leaves add the group
    // id and leaf index, tying their signature to one group and position.
    if (leaf.leaf_node_source.type() != LeafNodeSourceType::KeyPackage) {
      w.opaque(group_id);
      write(w, leaf_index);
    }
  });
}

Result<Bytes> key_package_tbs(const KeyPackage& key_package) {
  return unsigned_encoding(key_package);
}

Result<Bytes> group_info_tbs(const GroupInfo& group_info) { return unsigned_encoding(group_info); }

void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType content_type) {
  w.opaque(auth.signature);
  if (content_type != ContentType::Commit) {
    // A tag on a non-commit fails the writer; nothing follows the signature for such content.
    if (auth.confirmation_tag) w.fail(Error::other("confirmation tag outside a commit"));
    return;
  }
  if (!auth.confirmation_tag) {
    w.fail(Error::other("missing confirmation tag"));
    return;
  }
  w.opaque(*auth.confirmation_tag);
}

Status read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType content_type) {
  PT_TRY(read(r, auth.signature));
  // Reset first so a reused struct keeps no tag from an earlier commit.
  auth.confirmation_tag.reset();
  if (content_type == ContentType::Commit) {
    Bytes tag;
    PT_TRY(read(r, tag));
    auth.confirmation_tag = std::move(tag);
  }
  return {};
}

void AuthenticatedContent::tls_write(Writer& w) const {
  write(w, wire_format);
  write(w, content);
  write_auth_data(w, auth, content.content.type());
}

Status AuthenticatedContent::tls_read(Reader& r) {
  PT_TRY(read(r, wire_format));
  PT_TRY(read(r, content));
  return read_auth_data(r, auth, content.content.type());
}

void PublicMessage::tls_write(Writer& w) const {
  write(w, content);
  write_auth_data(w, auth, content.content.type());
  const bool member = content.sender.type() == SenderType::Member;
  // For example, an External sender with a tag, or a Member without one, fails instead of writing.
  if (member != membership_tag.has_value()) {
    w.fail(Error::other(member ? "missing membership tag" : "membership tag for a non-member"));
    return;
  }
  if (membership_tag) w.opaque(*membership_tag);
}

Status PublicMessage::tls_read(Reader& r) {
  PT_TRY(read(r, content));
  PT_TRY(read_auth_data(r, auth, content.content.type()));
  membership_tag.reset();
  if (content.sender.type() == SenderType::Member) {
    Bytes tag;
    PT_TRY(read(r, tag));
    membership_tag = std::move(tag);
  }
  return {};
}

}  // namespace pt::mls
