// Joining from a Welcome past its decryption: the GroupSecrets and the
// GroupInfo as the joiner reads them once they are decrypted. At start-up a
// creator makes a group with one member and adds the joiner; the Welcome is
// opened once for its plaintexts. Each input edits those plaintexts, and the
// target encrypts them again for the joiner (the GroupSecrets to its init
// key, the GroupInfo under the key of the joiner secret the edited
// GroupSecrets carry), so every edit reaches the checks after decryption:
// the GroupSecrets, the tree, the GroupInfo signature, the own leaf, the
// confirmation tag and the path secret.
//
// The first input byte chooses what changes (see LLVMFuzzerTestOneInput);
// edits are those of harness.h. A refused Welcome must leave the joiner's
// storage as it was; a joined group must load back from storage and have
// used up the KeyPackage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "mls/codec.h"
#include "mls/crypto.h"
#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/provider.h"
#include "mls/welcome.h"

#include "harness.h"
#include "participant.h"

namespace pt::fuzz {
namespace {

using namespace pt::mls;

const Bytes GROUP_ID(32, 5);

struct Setup {
  GroupConfig config;
  Storage::Map joiner_state;  // the joiner's keys and its KeyPackage's secrets
  KeyPackage package;         // the joiner's
  Bytes package_ref;
  Bytes group_secrets;        // the plaintexts of the Welcome
  Bytes group_info;
  Bytes creator_key;          // signs a changed GroupInfo again
};

Setup build() {
  Setup setup;
  Participant creator;
  Participant member;
  Participant joiner;
  creator.group = must(Group::create(creator.provider, creator.signer, creator.credential,
                                     GROUP_ID, setup.config),
                       "create");
  must(creator.g().add_members(creator.provider, creator.signer, {member.package()}), "add");
  must(creator.g().merge_pending_commit(creator.provider), "merge");
  setup.package = joiner.package();
  setup.package_ref = must(key_package_ref(setup.package), "reference");
  setup.joiner_state = joiner.provider.storage().copy();
  CommitOutput added =
      must(creator.g().add_members(creator.provider, creator.signer, {setup.package}), "add");
  check(added.welcome.has_value(), "a Welcome");
  const Welcome& welcome = std::get<Welcome>(added.welcome->message.value());

  auto lookup = [&](ByteView ref) -> std::optional<Secret> {
    auto found = must(read_key_package_private(joiner.provider.storage(), ref), "lookup");
    if (!found) return std::nullopt;
    return found->init_private_key;
  };
  OpenedWelcome opened = must(open_welcome(welcome, lookup), "open");
  GroupSecrets secrets;
  secrets.joiner_secret = opened.joiner_secret;
  if (opened.path_secret) secrets.path_secret = PathSecret{*opened.path_secret};
  setup.group_secrets = must(encode(secrets), "encode secrets");
  setup.group_info = must(encode(opened.group_info), "encode group info");
  setup.creator_key = to_bytes(creator.signer.private_key.view());
  return setup;
}

const Setup& setup() {
  static const Setup built = build();
  return built;
}

// The Welcome that carries the two plaintexts to the joiner.
Welcome seal(const Setup& s, ByteView group_secrets, ByteView group_info) {
  auto secrets = decode_all<GroupSecrets>(group_secrets);
  Secret joiner_secret;
  if (secrets) {
    joiner_secret = secrets->joiner_secret;
  } else {
    joiner_secret = must(decode_all<GroupSecrets>(s.group_secrets), "secrets").joiner_secret;
  }
  const Secret welcome_secret = must(derive_welcome_secret(joiner_secret, {}), "welcome secret");
  const KeyAndNonce key = must(welcome_key_and_nonce(welcome_secret), "welcome key");
  Welcome welcome;
  welcome.encrypted_group_info = must(aead_seal(key.key, key.nonce, {}, group_info), "seal");
  EncryptedGroupSecrets entry;
  entry.new_member = s.package_ref;
  entry.encrypted_group_secrets =
      must(encrypt_with_label(s.package.init_key, WELCOME_LABEL, welcome.encrypted_group_info,
                              group_secrets),
           "encrypt secrets");
  welcome.secrets.push_back(std::move(entry));
  return welcome;
}

// The GroupInfo with its encoding edited and then signed again by the
// creator, so that the change gets past the signature; absent when the
// edited bytes do not decode.
std::optional<Bytes> forged_group_info(const Setup& s, const std::uint8_t* ops, std::size_t n) {
  auto info = decode_all<GroupInfo>(apply_edits(s.group_info, ops, n));
  if (!info) return std::nullopt;
  if (!sign_group_info(*info, s.creator_key)) return std::nullopt;
  auto encoded = encode(*info);
  if (!encoded) return std::nullopt;
  return std::move(encoded).take();
}

void join(const Setup& s, ByteView group_secrets, ByteView group_info, bool unchanged) {
  static Provider provider;
  provider.storage().replace(s.joiner_state);
  const Welcome welcome = seal(s, group_secrets, group_info);
  auto group = Group::join(provider, s.config, welcome);
  if (std::getenv("FUZZ_TRACE")) {
    std::fprintf(stderr, "join: %s\n", group ? "joined" : group.error().text().c_str());
  }
  if (unchanged && !group) {
    std::fprintf(stderr, "%s\n", group.error().text().c_str());
    check(false, "the unchanged Welcome is refused");
  }
  if (!group) {
    check(provider.storage().copy() == s.joiner_state, "a refused Welcome changed storage");
  } else {
    auto used = must(read_key_package_private(provider.storage(), s.package_ref), "lookup");
    check(!used.has_value(), "a join uses up the KeyPackage");
    auto loaded = Group::load(provider, group->group_id());
    check(loaded.ok() && loaded->has_value(), "the joined group loads");
    const Group& again = **loaded;
    check(again.epoch() == group->epoch(), "reloaded epoch");
    check(again.own_leaf_index() == group->own_leaf_index(), "reloaded own leaf");
    check(same_members(again.members(), group->members()), "reloaded members");
  }
  // Nothing outlives the input.
  provider.storage().replace({});
}

}  // namespace
}  // namespace pt::fuzz

// First byte, modulo 4: 0 edits the GroupSecrets, 1 the GroupInfo, 2 the
// GroupInfo signed again after its edits, 3 both (the next byte is the length
// of the GroupSecrets' edits). The rest are the edits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::fuzz;
  const Setup& s = setup();
  if (size == 0) return 0;
  const std::uint8_t* ops = data + 1;
  const std::size_t n = size - 1;
  const bool unchanged = n == 0;
  switch (data[0] % 4) {
    case 0:
      join(s, apply_edits(s.group_secrets, ops, n), s.group_info, unchanged);
      break;
    case 1:
      join(s, s.group_secrets, apply_edits(s.group_info, ops, n), unchanged);
      break;
    case 2: {
      const std::optional<pt::Bytes> info = forged_group_info(s, ops, n);
      if (info) join(s, s.group_secrets, *info, unchanged);
      break;
    }
    default: {
      const std::size_t first = n == 0 ? 0 : std::min<std::size_t>(ops[0], n - 1);
      const std::uint8_t* rest = n == 0 ? ops : ops + 1;
      join(s, apply_edits(s.group_secrets, rest, first),
           apply_edits(s.group_info, rest + first, n == 0 ? 0 : n - 1 - first), unchanged);
      break;
    }
  }
  return 0;
}
