// The Welcome of RFC 9420 section 12.4.3.1: built by a committer for the
// members its commit adds, and opened by one of them. No pre-shared keys: the
// psk_secret is all zero, and a Welcome that names PSKs is refused.
//
// Opening stops at the decrypted GroupSecrets and GroupInfo; the GroupInfo
// signature (by its signer's leaf), the tree checks and the confirmation tag
// are the caller's once it has the tree.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto.h"
#include "mls/messages_leaf.h"
#include "mls/messages_welcome.h"

namespace pt::mls {

inline constexpr std::string_view GROUP_INFO_TBS_LABEL = "GroupInfoTBS";
inline constexpr std::string_view WELCOME_LABEL = "Welcome";

// RefHash("MLS 1.0 KeyPackage Reference", the encoded KeyPackage).
Result<Bytes> key_package_ref(const KeyPackage& key_package);

// Sets the signature: SignWithLabel(key, "GroupInfoTBS", GroupInfoTBS).
Status sign_group_info(GroupInfo& group_info, ByteView signer_private_key);
// "invalid group info signature" unless the signature verifies.
Status verify_group_info(const GroupInfo& group_info, ByteView signer_public_key);

// One member the Welcome is for, with the path secret of the lowest common
// ancestor of its leaf and the committer's (none for a commit without path).
struct WelcomeMember {
  KeyPackage key_package;
  std::optional<Secret> path_secret;
};

// The Welcome for `members`: the signed GroupInfo under the key and nonce of
// the welcome secret, and for each member its GroupSecrets encrypted to its
// init key.
Result<Welcome> build_welcome(const GroupInfo& signed_group_info, ByteView joiner_secret,
                              const std::vector<WelcomeMember>& members);

// The init private key of one of this member's KeyPackages, by reference;
// nothing when the reference is not ours.
using InitKeyLookup = std::function<std::optional<Secret>(ByteView key_package_ref)>;

struct OpenedWelcome {
  Bytes key_package_ref;  // the entry that was ours
  Secret joiner_secret;
  std::optional<Secret> path_secret;
  GroupInfo group_info;  // decrypted, its signature not yet checked
};

// Finds the first entry whose reference `lookup` knows, decrypts its
// GroupSecrets, derives the welcome secret and decrypts the GroupInfo.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, const InitKeyLookup& lookup);

}  // namespace pt::mls
