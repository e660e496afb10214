// Wire structures of RFC 9420 that describe a member: credentials,
// capabilities, extensions, leaf nodes and key packages. Each structure has one
// codec (its field list, or hooks for a tagged select); unknown extension,
// credential, proposal and cipher-suite numbers in lists are kept as numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/tree_math.h"

namespace pt::mls {

// A struct with no fields (the empty arms of a select).
struct Empty {
  PT_TLS_FIELDS()
  bool operator==(const Empty&) const = default;
};

// `select (tag) { case 1: T1; case 2: T2; ... }` preceded by its tag, for tag
// enums whose values run 1, 2, 3, ... in the order of the alternatives. A tag
// outside that range is refused with `unknown_text`.
template <class Tag, class... Ts>
class Select {
 public:
  using Variant = std::variant<Ts...>;

  Select() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_base_of_v<Select, std::decay_t<T>>)
  Select(T&& v) : value_(std::forward<T>(v)) {}
  template <std::size_t I, class... A>
  explicit Select(std::in_place_index_t<I> i, A&&... args) : value_(i, std::forward<A>(args)...) {}

  Tag type() const { return static_cast<Tag>(value_.index() + 1); }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  bool operator==(const Select&) const = default;

  void tls_write(Writer& w) const {
    write(w, type());
    std::visit([&](const auto& alt) { write(w, alt); }, value_);
  }
  Status read_tagged(Reader& r, std::string_view unknown_text) {
    Tag tag{};
    PT_TRY(read(r, tag));
    const auto raw = static_cast<std::size_t>(tag);
    if (raw == 0 || raw > sizeof...(Ts)) return Error::other(std::string(unknown_text));
    return read_alternative<0>(r, raw - 1);
  }

 private:
  template <std::size_t I>
  Status read_alternative(Reader& r, std::size_t index) {
    if constexpr (I < sizeof...(Ts)) {
      if (index == I) return read(r, value_.template emplace<I>());
      return read_alternative<I + 1>(r, index);
    } else {
      return Error::other("invalid select");
    }
  }

  Variant value_;
};

// Declares the read hook of a Select subclass with its error text.
#define PT_TLS_SELECT_READ(text) \
  Status tls_read(Reader& r) { return read_tagged(r, text); }

enum class ProtocolVersion : std::uint16_t { Reserved = 0, Mls10 = 1 };
enum class CipherSuite : std::uint16_t {
  Reserved = 0,
  Mls128Dhkemx25519Aes128gcmSha256Ed25519 = 1,
};
enum class CredentialType : std::uint16_t { Reserved = 0, Basic = 1, X509 = 2 };
enum class ExtensionType : std::uint16_t {
  Reserved = 0,
  ApplicationId = 1,
  RatchetTree = 2,
  RequiredCapabilities = 3,
  ExternalPub = 4,
  ExternalSenders = 5,
};
enum class ProposalType : std::uint16_t {
  Reserved = 0,
  Add = 1,
  Update = 2,
  Remove = 3,
  Psk = 4,
  ReInit = 5,
  ExternalInit = 6,
  GroupContextExtensions = 7,
};
enum class LeafNodeSourceType : std::uint8_t {
  Reserved = 0,
  KeyPackage = 1,
  Update = 2,
  Commit = 3
};

// A credential. A basic credential's body is its identity<V>; any other type
// is kept as the content of its single vector (for X.509, the certificate
// list), so that messages holding it still parse and re-encode.
struct Credential {
  CredentialType credential_type = CredentialType::Basic;
  Bytes data;

  static Credential basic(Bytes identity) { return {CredentialType::Basic, std::move(identity)}; }
  PT_TLS_FIELDS(credential_type, data)
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;

  PT_TLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;

  PT_TLS_FIELDS(not_before, not_after)
  bool operator==(const Lifetime&) const = default;
};

// An extension whose content is read only by the code that knows its type;
// unknown types stay opaque.
struct Extension {
  ExtensionType extension_type = ExtensionType::Reserved;
  Bytes extension_data;

  PT_TLS_FIELDS(extension_type, extension_data)
  bool operator==(const Extension&) const = default;
};

// The first extension of that type in the list, or null.
const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type);

// leaf_node_source with its arm: key_package carries the lifetime, update
// nothing, commit the parent hash.
struct LeafNodeSource : Select<LeafNodeSourceType, Lifetime, Empty, Bytes> {
  using Select::Select;
  static LeafNodeSource key_package(Lifetime l) {
    return LeafNodeSource(std::in_place_index<0>, l);
  }
  static LeafNodeSource update() { return LeafNodeSource(std::in_place_index<1>); }
  static LeafNodeSource commit(Bytes parent_hash) {
    return LeafNodeSource(std::in_place_index<2>, std::move(parent_hash));
  }
  PT_TLS_SELECT_READ("unknown leaf node source")
};

struct LeafNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source;
  std::vector<Extension> extensions;
  Bytes signature;

  // The lifetime of a key_package leaf, or null.
  const Lifetime* lifetime() const;
  // The parent hash of a commit leaf, or null.
  const Bytes* parent_hash() const;

  PT_TLS_FIELDS(encryption_key, signature_key, credential, capabilities, leaf_node_source,
                extensions, signature)
  bool operator==(const LeafNode&) const = default;
};

// The signed content LeafNodeTBS: the fields above the signature, then, for the
// update and commit sources, the group id and the leaf's index; signed and
// verified with this label.
inline constexpr std::string_view LEAF_NODE_TBS_LABEL = "LeafNodeTBS";
Result<Bytes> leaf_node_tbs(const LeafNode& leaf, ByteView group_id, LeafIndex leaf_index);

struct KeyPackage {
  ProtocolVersion version = ProtocolVersion::Mls10;
  CipherSuite cipher_suite = CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519;
  Bytes init_key;  // HPKEPublicKey
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;

  PT_TLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)
  bool operator==(const KeyPackage&) const = default;
};

// KeyPackageTBS: every field but the signature.
Result<Bytes> key_package_tbs(const KeyPackage& key_package);

namespace detail {

// Visits a field list and writes every field but the last (the signature).
struct UnsignedWriter {
  Writer& w;
  template <class... T>
  void operator()(const T&... fields) {
    std::size_t i = 0;
    ((++i < sizeof...(T) ? write(w, fields) : void()), ...);
  }
};

}  // namespace detail

// The encoding of a signed struct without its trailing signature field.
template <class T>
void write_unsigned(Writer& w, const T& value) {
  detail::UnsignedWriter uw{w};
  value.tls_fields(uw);
}

}  // namespace pt::mls
