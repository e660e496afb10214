/*
 * Builds and opens Welcome messages. The GroupInfo is sealed once under an AEAD key and nonce
 * derived from the joiner secret. Each new member gets its own GroupSecrets (the joiner secret
 * plus an optional path secret), HPKE-encrypted to its KeyPackage init key with the encrypted
 * GroupInfo as context. Opening walks the entries in order and decrypts the first one the lookup
 * recognises. It then derives the same key and nonce from the recovered joiner secret and opens
 * the GroupInfo. Signing and verifying both work on the same GroupInfoTBS encoding.
 */
#include "mls/welcome.h"

#include "mls/key_schedule.h"

namespace pt::mls {

namespace {

// Only this one suite is accepted. A Welcome in any other suite, or a member whose KeyPackage uses
// another suite, fails before any key is derived for that member.
Status expect_suite(CipherSuite suite) {
  if (suite != CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519) {
    return Error::other("unsupported cipher suite");
  }
  return {};
}

// The key and nonce of the GroupInfo, from the joiner secret without PSKs.
Result<KeyAndNonce> group_info_key(ByteView joiner_secret) {
  // The PSK list is empty on both sides, because Welcomes naming PSKs are refused. Builder and
  // opener therefore derive the same welcome secret from the same joiner secret.
  PT_ASSIGN_OR_RETURN(const Secret welcome_secret, derive_welcome_secret(joiner_secret, {}));
  return welcome_key_and_nonce(welcome_secret);
}

// The encoding is kept in a Secret because it holds the joiner secret and the path secret in the
// clear.
Result<Secret> encode_group_secrets(ByteView joiner_secret, const std::optional<Secret>& path) {
  GroupSecrets secrets;
  secrets.joiner_secret = Secret(joiner_secret);
  if (path) secrets.path_secret = PathSecret{*path};
  PT_ASSIGN_OR_RETURN(Bytes encoded, encode(secrets));
  return Secret(std::move(encoded));
}

}  // namespace

Result<Bytes> key_package_ref(const KeyPackage& key_package) {
  PT_ASSIGN_OR_RETURN(const Bytes encoded, encode(key_package));
  return ref_hash(KEY_PACKAGE_REF_LABEL, encoded);
}

Status sign_group_info(GroupInfo& group_info, ByteView signer_private_key) {
  PT_ASSIGN_OR_RETURN(const Bytes tbs, group_info_tbs(group_info));
  PT_ASSIGN_OR_RETURN(group_info.signature,
                      sign_with_label(signer_private_key, GROUP_INFO_TBS_LABEL, tbs));
  return {};
}

Status verify_group_info(const GroupInfo& group_info, ByteView signer_public_key) {
  PT_ASSIGN_OR_RETURN(const Bytes tbs, group_info_tbs(group_info));
  if (!verify_with_label(signer_public_key, GROUP_INFO_TBS_LABEL, tbs, group_info.signature)) {
    return Error::other("invalid group info signature");
  }
  return {};
}

Result<Welcome> build_welcome(const GroupInfo& signed_group_info, ByteView joiner_secret,
                              const std::vector<WelcomeMember>& members) {
  PT_ASSIGN_OR_RETURN(const KeyAndNonce key, group_info_key(joiner_secret));
  PT_ASSIGN_OR_RETURN(const Bytes group_info, encode(signed_group_info));
  Welcome welcome;
  // The GroupInfo is sealed before the loop because every member's HPKE encryption below uses this
  // ciphertext as its context; changing it afterwards would break every entry.
  PT_ASSIGN_OR_RETURN(welcome.encrypted_group_info, aead_seal(key.key, key.nonce, {}, group_info));
  for (const WelcomeMember& member : members) {
    // A member with another suite fails the whole Welcome rather than being skipped; the entries
    // built so far are dropped.
    PT_TRY(expect_suite(member.key_package.cipher_suite));
    EncryptedGroupSecrets entry;
    PT_ASSIGN_OR_RETURN(entry.new_member, key_package_ref(member.key_package));
    PT_ASSIGN_OR_RETURN(const Secret plaintext,
                        encode_group_secrets(joiner_secret, member.path_secret));
    PT_ASSIGN_OR_RETURN(entry.encrypted_group_secrets,
                        encrypt_with_label(member.key_package.init_key, WELCOME_LABEL,
                                           welcome.encrypted_group_info, plaintext));
    welcome.secrets.push_back(std::move(entry));
  }
  return welcome;
}

Result<OpenedWelcome> open_welcome(const Welcome& welcome, const InitKeyLookup& lookup) {
  PT_TRY(expect_suite(welcome.cipher_suite));
  for (const EncryptedGroupSecrets& entry : welcome.secrets) {
    // An entry whose reference is unknown is skipped. An entry that is ours but fails to decrypt
    // ends the search with an error; later entries are not tried.
    const std::optional<Secret> init_key = lookup(entry.new_member);
    if (!init_key) continue;
    const HpkeCiphertext& sealed = entry.encrypted_group_secrets;
    auto plaintext = decrypt_with_label(*init_key, WELCOME_LABEL, welcome.encrypted_group_info,
                                        sealed.kem_output, sealed.ciphertext);
    if (!plaintext) return plaintext.error().context("welcome group secrets: ");
    PT_ASSIGN_OR_RETURN(GroupSecrets secrets, decode_all<GroupSecrets>(*plaintext));
    if (!secrets.psks.empty()) {
      return Error::other("welcome names pre-shared keys, which are not supported");
    }

    OpenedWelcome out;
    out.key_package_ref = entry.new_member;
    out.joiner_secret = std::move(secrets.joiner_secret);
    if (secrets.path_secret) out.path_secret = std::move(secrets.path_secret->path_secret);
    // The GroupInfo key comes from the decrypted joiner secret, so a wrong or tampered joiner
    // secret shows up here as an AEAD open failure.
    PT_ASSIGN_OR_RETURN(const KeyAndNonce key, group_info_key(out.joiner_secret));
    auto group_info = aead_open(key.key, key.nonce, {}, welcome.encrypted_group_info);
    if (!group_info) return group_info.error().context("welcome group info: ");
    PT_ASSIGN_OR_RETURN(out.group_info, decode_all<GroupInfo>(*group_info));
    return out;
  }
  return Error::other("welcome is not for any of our key packages");
}

}  // namespace pt::mls
