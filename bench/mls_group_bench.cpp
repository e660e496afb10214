// MLS group operations, each beside a benchmark of the public-key and AEAD
// work it cannot avoid, so the library's own overhead shows as the ratio:
//   - one commit adding 127 members to a one-member group, with its Welcome:
//     254 signature checks (two per KeyPackage), 127 HPKE encryptions of the
//     group secrets, one commit signature and one GroupInfo signature;
//   - a joiner processing that Welcome: one HPKE decryption, 128 leaf
//     signature checks and the GroupInfo signature check;
//   - a remove commit with path in a 128-member group whose parents are blank,
//     created (126 HPKE encryptions, 7 node key derivations, two signatures)
//     and processed by a member (one HPKE decryption, two signature checks);
//   - 1,000 application messages of 1 KiB sent and received (per message a
//     signature, its check, and two AEAD seals and opens).
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "mls/group.h"
#include "mls/hpke.h"
#include "mls/welcome.h"

namespace {

using namespace pt;
using namespace pt::mls;

// Every group made here shares this 32-byte ID. `new_group` clears the creator's storage before
// each reuse.
const Bytes GROUP_ID(32, 7);

// One group member. The signing key pair is made when the struct is built. The credential uses the
// public key as its identity and depends on `signer` being declared first. `group` stays empty
// until a group is created, joined or loaded.
struct Participant {
  Provider provider;
  SignatureKeyPair signer = SignatureKeyPair::generate().take();
  CredentialWithKey credential{Credential::basic(signer.public_key), signer.public_key};
  std::optional<Group> group;
};

struct Joiners {
  // Held by `unique_ptr`, so each Participant keeps its address as the vector grows. `packages[i]`
  // belongs to `people[i]`.
  std::vector<std::unique_ptr<Participant>> people;
  std::vector<KeyPackage> packages;
};

const Joiners& joiners() {
  // Built once: 127 members, each with a key package built through its own provider.
  // BM_JoinWelcome128 and `pair128` later copy the last member's storage.
  static const Joiners j = [] {
    Joiners out;
    for (int i = 0; i < 127; ++i) {
      out.people.push_back(std::make_unique<Participant>());
      Participant& p = *out.people.back();
      out.packages.push_back(build_key_package(p.provider, p.signer, p.credential).take());
    }
    return out;
  }();
  return j;
}

Group new_group(Participant& creator) {
  // Empties the creator's storage, so each new group starts from no saved state, even though it
  // reuses GROUP_ID.
  creator.provider.storage().replace({});
  return Group::create(creator.provider, creator.signer, creator.credential, GROUP_ID,
                       GroupConfig{})
      .take();
}

void BM_AddCommit127(benchmark::State& state) {
  const Joiners& j = joiners();
  Participant creator;
  for (auto _ : state) {
    // Group creation is excluded from timing, so only the add commit and its Welcome are measured.
    state.PauseTiming();
    Group group = new_group(creator);
    state.ResumeTiming();
    // One commit that adds all 127 members. Each iteration starts from a new one-member group.
    auto out = group.add_members(creator.provider, creator.signer, j.packages);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      // Leaves the loop after the first failure rather than retrying on the same state.
      break;
    }
    benchmark::DoNotOptimize(out->welcome);
  }
}
BENCHMARK(BM_AddCommit127)->Unit(benchmark::kMillisecond);

void BM_AddCommit127Crypto(benchmark::State& state) {
  const Joiners& j = joiners();
  const SignatureKeyPair signer = SignatureKeyPair::generate().take();
  const Bytes content(200, 1);
  for (auto _ : state) {
    // Per package, this checks two signatures and makes one HPKE encryption. The results are
    // ignored, because only the work is timed.
    for (const KeyPackage& kp : j.packages) {
      benchmark::DoNotOptimize(verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS",
                                                 content, kp.leaf_node.signature));
      benchmark::DoNotOptimize(
          verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", content, kp.signature));
      benchmark::DoNotOptimize(encrypt_with_label(kp.init_key, "Welcome", content, content));
    }
    // The commit signature and the GroupInfo signature, made once per iteration.
    benchmark::DoNotOptimize(sign_with_label(signer.private_key, "FramedContentTBS", content));
    benchmark::DoNotOptimize(sign_with_label(signer.private_key, "GroupInfoTBS", content));
  }
}
BENCHMARK(BM_AddCommit127Crypto)->Unit(benchmark::kMillisecond);

struct Added {
  Participant creator;
  CommitOutput out;
};

Added& added() {
  // Built once: the creator's group after adding all 127 joiners. The commit is not merged here;
  // `pair128` merges it on its own copy.
  static const std::unique_ptr<Added> a = [] {
    auto x = std::make_unique<Added>();
    x->creator.group = new_group(x->creator);
    x->out = x->creator.group
                 ->add_members(x->creator.provider, x->creator.signer, joiners().packages)
                 .take();
    return x;
  }();
  return *a;
}

void BM_JoinWelcome128(benchmark::State& state) {
  // Takes the Welcome out of the commit's output. This relies on the output holding a Welcome
  // message.
  const Welcome& welcome = std::get<Welcome>(added().out.welcome->message.value());
  Participant& joiner = *joiners().people.back();
  // A snapshot of the last joiner's storage, taken once. Each iteration restores it into a new
  // Provider, so every join starts from the same stored state, whatever the previous join wrote.
  const Storage::Map fresh = joiner.provider.storage().copy();
  for (auto _ : state) {
    state.PauseTiming();
    Provider provider;
    provider.storage().replace(fresh);
    state.ResumeTiming();
    // Only the join itself is timed. Building and restoring the provider happen while timing is
    // paused.
    auto group = Group::join(provider, GroupConfig{}, welcome);
    if (!group) {
      state.SkipWithError(group.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(group->epoch());
  }
}
BENCHMARK(BM_JoinWelcome128)->Unit(benchmark::kMillisecond);

void BM_JoinWelcome128Crypto(benchmark::State& state) {
  const Joiners& j = joiners();
  auto keys = hpke::generate_key_pair().take();
  const Bytes content(200, 1);
  // Encrypted once before the loop, so each iteration pays only for the decryption.
  const HpkeCiphertext sealed = encrypt_with_label(keys.public_key, "Welcome", content,
                                                   content).take();
  for (auto _ : state) {
    benchmark::DoNotOptimize(decrypt_with_label(keys.private_key, "Welcome", content,
                                                sealed.kem_output, sealed.ciphertext));
    // 127 leaf checks here plus the creator's leaf below make 128, followed by the GroupInfo
    // check.
    for (const KeyPackage& kp : j.packages) {
      benchmark::DoNotOptimize(verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS",
                                                 content, kp.leaf_node.signature));
    }
    // The creator's leaf and the GroupInfo.
    benchmark::DoNotOptimize(verify_with_label(j.packages[0].leaf_node.signature_key,
                                               "LeafNodeTBS", content,
                                               j.packages[0].leaf_node.signature));
    benchmark::DoNotOptimize(verify_with_label(j.packages[0].leaf_node.signature_key,
                                               "GroupInfoTBS", content,
                                               j.packages[0].leaf_node.signature));
  }
}
BENCHMARK(BM_JoinWelcome128Crypto)->Unit(benchmark::kMillisecond);

// The creator and one joined member of the 128-member group.
struct Pair {
  Participant creator;
  Participant member;
};

Pair& pair128() {
  // Built once from copies of the state in `added()` and the last joiner. It never changes their
  // storage, so BM_JoinWelcome128 still sees the joiner's untouched snapshot.
  static const std::unique_ptr<Pair> p = [] {
    auto owned = std::make_unique<Pair>();
    Pair& x = *owned;
    Added& a = added();
    x.creator.signer = a.creator.signer;
    x.creator.credential = a.creator.credential;
    x.creator.provider.storage().replace(a.creator.provider.storage().copy());
    // Reloads the creator's group from the copied storage, then merges the pending add. After this
    // the creator is at the 128-member epoch.
    x.creator.group = std::move(*Group::load(x.creator.provider, GROUP_ID).take());
    (void)x.creator.group->merge_pending_commit(x.creator.provider);
    Participant& joiner = *joiners().people.back();
    x.member.signer = joiner.signer;
    x.member.credential = joiner.credential;
    x.member.provider.storage().replace(joiner.provider.storage().copy());
    // The member joins through the same Welcome, using its own copy of the joiner's storage.
    x.member.group = Group::join(x.member.provider, GroupConfig{},
                                 std::get<Welcome>(a.out.welcome->message.value()))
                         .take();
    return owned;
  }();
  return *p;
}

void BM_RemoveCommit128(benchmark::State& state) {
  Pair& p = pair128();
  // Leaf 5 is removed in every iteration.
  const LeafIndex removed(5);
  for (auto _ : state) {
    // Neither the creator's pending commit nor the member's staged commit is merged. Every
    // iteration therefore commits against the same 128-member epoch.
    auto out = p.creator.group->remove_members(p.creator.provider, p.creator.signer, {removed});
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    // Wraps the commit as the member would receive it. Creating and processing are timed together.
    auto pm = ProtocolMessage::from(out->commit).take();
    auto processed = p.member.group->process_message(p.member.provider, pm);
    if (!processed) {
      state.SkipWithError(processed.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(processed->staged_commit);
  }
}
BENCHMARK(BM_RemoveCommit128)->Unit(benchmark::kMillisecond);

void BM_RemoveCommit128Crypto(benchmark::State& state) {
  const Joiners& j = joiners();
  const SignatureKeyPair signer = SignatureKeyPair::generate().take();
  auto keys = hpke::generate_key_pair().take();
  const Bytes content(200, 1);
  const HpkeCiphertext sealed = encrypt_with_label(keys.public_key, "UpdatePathNode", content,
                                                   content).take();
  const Bytes signature = sign_with_label(signer.private_key, "LeafNodeTBS", content).take();
  for (auto _ : state) {
    // 126 HPKE encryptions to the first 126 packages' encryption keys.
    for (std::size_t i = 0; i < 126; ++i) {
      benchmark::DoNotOptimize(encrypt_with_label(j.packages[i].leaf_node.encryption_key,
                                                  "UpdatePathNode", content, content));
    }
    // Seven node key pairs are derived from the same 200-byte input.
    for (int i = 0; i < 7; ++i) benchmark::DoNotOptimize(hpke::derive_key_pair(content));
    benchmark::DoNotOptimize(sign_with_label(signer.private_key, "LeafNodeTBS", content));
    benchmark::DoNotOptimize(sign_with_label(signer.private_key, "FramedContentTBS", content));
    benchmark::DoNotOptimize(decrypt_with_label(keys.private_key, "UpdatePathNode", content,
                                                sealed.kem_output, sealed.ciphertext));
    // The member's two signature checks.
    for (int i = 0; i < 2; ++i) {
      benchmark::DoNotOptimize(
          verify_with_label(signer.public_key, "LeafNodeTBS", content, signature));
    }
  }
}
BENCHMARK(BM_RemoveCommit128Crypto)->Unit(benchmark::kMillisecond);

constexpr int MESSAGES = 1000;
// 1 KiB, matching the byte count used in both throughput lines below.
const Bytes PAYLOAD(1024, 0x61);

void BM_Messages1000(benchmark::State& state) {
  Participant a;
  Participant b;
  // One run's setup: a creates the group, adds b and merges, then b joins. Every iteration then
  // sends in the same two-member epoch.
  a.group = Group::create(a.provider, a.signer, a.credential, GROUP_ID, GroupConfig{}).take();
  const KeyPackage kp = build_key_package(b.provider, b.signer, b.credential).take();
  CommitOutput out = a.group->add_members(a.provider, a.signer, {kp}).take();
  (void)a.group->merge_pending_commit(a.provider);
  b.group = Group::join(b.provider, GroupConfig{}, std::get<Welcome>(out.welcome->message.value()))
                .take();
  for (auto _ : state) {
    for (int i = 0; i < MESSAGES; ++i) {
      // `take()` on the created message assumes sending succeeds. Only receiving is checked for
      // errors.
      auto m = a.group->create_message(a.provider, a.signer, PAYLOAD);
      auto pm = ProtocolMessage::from(std::move(m).take()).take();
      auto got = b.group->process_message(b.provider, pm);
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(got->application_data.data());
    }
  }
  // Counts payload bytes only: iterations × 1,000 × 1,024.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MESSAGES * 1024);
}
BENCHMARK(BM_Messages1000)->Unit(benchmark::kMillisecond);

void BM_Messages1000Crypto(benchmark::State& state) {
  const SignatureKeyPair signer = SignatureKeyPair::generate().take();
  const Bytes key(AEAD_KEY_SIZE, 3);
  const Bytes nonce(AEAD_NONCE_SIZE, 4);
  // The second, small seal in each message, alongside the 1 KiB content seal.
  const Bytes sender_data(12, 5);
  for (auto _ : state) {
    for (int i = 0; i < MESSAGES; ++i) {
      // Per message: one signature, two seals, two opens and one verification, all with fixed keys
      // and nonce.
      const Bytes signature = sign_with_label(signer.private_key, "FramedContentTBS",
                                              PAYLOAD).take();
      const Bytes sealed = aead_seal(key, nonce, {}, PAYLOAD).take();
      const Bytes sealed_sd = aead_seal(key, nonce, {}, sender_data).take();
      benchmark::DoNotOptimize(aead_open(key, nonce, {}, sealed_sd));
      benchmark::DoNotOptimize(aead_open(key, nonce, {}, sealed));
      benchmark::DoNotOptimize(
          verify_with_label(signer.public_key, "FramedContentTBS", PAYLOAD, signature));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MESSAGES * 1024);
}
BENCHMARK(BM_Messages1000Crypto)->Unit(benchmark::kMillisecond);

}  // namespace
