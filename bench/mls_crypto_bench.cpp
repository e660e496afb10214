// The MLS library's crypto beside the OpenSSL primitive each one costs, so
// the overhead shows as a ratio of adjacent results:
//   HpkeSealBase, HpkeOpenBase    against OpenSslX25519Derive (one key import
//                                 and agreement; a seal or open needs two
//                                 curve operations plus HKDF and AES-GCM),
//   SignWithLabel                 against OpenSslEd25519Sign (key imported
//                                 once),
//   TreeHash128                   against OpenSslSha256TreeInputs (SHA-256 of
//                                 byte strings as long as each node's hash
//                                 input, one call per node).
// Then the key schedule's and the message protection's single calls: MAC,
// HKDF extract, DeriveSecret, DeriveTreeSecret, AES-128-GCM seal and open
// of an application message, X25519 and the hash of a reference.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/openssl_handles.h"
#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/tree.h"

namespace {

using namespace pt;

// A fixed 32-byte plaintext and info string. Every HPKE seal and open here uses the same inputs.
const Bytes PAYLOAD(32, 0x5a);
const Bytes INFO = to_bytes("bench info");
// About the size of a commit's FramedContentTBS.
const Bytes SIGNED_CONTENT(200, 0x33);

const mls::hpke::KeyPair& recipient() {
  // Generated once and shared by the HPKE and X25519 benchmarks. The dereference assumes that key
  // generation succeeded.
  static const mls::hpke::KeyPair pair = *mls::hpke::generate_key_pair();
  return pair;
}

Bytes32 random32() {
  Bytes32 b{};
  // A setup helper cannot report a benchmark error, so a failed random fill stops the process.
  if (!crypto::random_fill(b).ok()) std::abort();
  return b;
}

const Bytes32& signing_seed() {
  // One seed per process. The OpenSSL Ed25519 benchmark and SignWithLabel sign with the same key.
  static const Bytes32 seed = random32();
  return seed;
}

void BM_OpenSslX25519Derive(benchmark::State& state) {
  // The ephemeral pair is made once. Only its import and the agreement are timed, not key
  // generation.
  const mls::hpke::KeyPair ephemeral = *mls::hpke::generate_key_pair();
  const Bytes& peer_public = recipient().public_key;
  std::uint8_t shared[32];
  for (auto _ : state) {
    // Both keys are imported inside the loop, so each iteration pays two imports, one context
    // setup and one derive. This is the cost the X25519 comparison counts.
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral.private_key.data(),
                                          ephemeral.private_key.size()));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                          peer_public.size()));
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // `len` is in and out: it gives the buffer size and receives the secret's length.
    std::size_t len = sizeof shared;
    // The first failing step ends the benchmark with an error. The later calls rely on `ctx` and
    // `peer` being valid.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared, &len) != 1) {
      state.SkipWithError("derive failed");
      return;
    }
    benchmark::DoNotOptimize(shared);
  }
  // Clears the last shared secret from the stack after the loop.
  crypto::wipe(shared);
}
BENCHMARK(BM_OpenSslX25519Derive);

void BM_HpkeSealBase(benchmark::State& state) {
  for (auto _ : state) {
    // Uses an empty AAD. A new seal is made in every iteration.
    auto sealed = mls::hpke::seal_base(recipient().public_key, INFO, {}, PAYLOAD);
    if (!sealed) {
      state.SkipWithError("seal failed");
      return;
    }
    benchmark::DoNotOptimize(sealed->ciphertext.data());
  }
}
BENCHMARK(BM_HpkeSealBase);

void BM_HpkeOpenBase(benchmark::State& state) {
  // Sealed once before the loop, so only `open_base` is timed, always on the same `enc` and
  // ciphertext.
  const auto sealed = mls::hpke::seal_base(recipient().public_key, INFO, {}, PAYLOAD);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = mls::hpke::open_base(sealed->enc, recipient().private_key, INFO, {},
                                       sealed->ciphertext);
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(opened->data());
  }
}
BENCHMARK(BM_HpkeOpenBase);

void BM_OpenSslEd25519Sign(benchmark::State& state) {
  // The same bytes SignWithLabel signs: SignContent{label, content}.
  mls::Writer w;
  // Writes the prefixed label, then the content, each as a length-prefixed opaque. This builds the
  // same message that `sign_with_label` assembles internally.
  w.opaque(as_bytes("MLS 1.0 FramedContentTBS"));
  w.opaque(SIGNED_CONTENT);
  const Bytes message = w.take();
  // The key is imported once, outside the loop. The per-iteration cost is one digest-sign context
  // plus the signature.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signing_seed().data(),
                                        signing_seed().size()));
  std::uint8_t sig[mls::SIGNATURE_SIZE];
  for (auto _ : state) {
    // A fresh context each iteration is freed by MdCtx at the end of the loop body.
    MdCtx ctx(EVP_MD_CTX_new());
    std::size_t len = sizeof sig;
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, message.data(), message.size()) != 1) {
      state.SkipWithError("sign failed");
      return;
    }
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OpenSslEd25519Sign);

void BM_SignWithLabel(benchmark::State& state) {
  for (auto _ : state) {
    // Passes the bare label. The "MLS 1.0 " prefix and the encoding are added inside
    // `sign_with_label`, and their cost is the overhead being measured.
    auto sig = mls::sign_with_label(signing_seed(), "FramedContentTBS", SIGNED_CONTENT);
    if (!sig) {
      state.SkipWithError("sign failed");
      return;
    }
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_SignWithLabel);

// With 128 leaves, the array tree has 255 nodes: 128 leaves at even indices and 127 parents at odd
// ones.
constexpr std::uint32_t TREE_LEAVES = 128;

// A signed key_package leaf with fresh keys.
mls::LeafNode member_leaf(std::uint32_t i) {
  mls::LeafNode leaf;
  // Each leaf gets its own fresh HPKE key and Ed25519 seed, so no two leaves encode the same way.
  leaf.encryption_key = mls::hpke::generate_key_pair()->public_key;
  const Bytes32 seed = random32();
  const Bytes32 public_key = *crypto::ed25519_public(seed);
  leaf.signature_key.assign(public_key.begin(), public_key.end());
  leaf.credential = mls::Credential::basic(to_bytes("member-" + std::to_string(i)));
  leaf.capabilities.versions = {mls::ProtocolVersion::Mls10};
  leaf.capabilities.cipher_suites = {
      mls::CipherSuite::Mls128Dhkemx25519Aes128gcmSha256Ed25519};
  leaf.capabilities.credentials = {mls::CredentialType::Basic};
  // A key_package source valid from 0 to the largest 64-bit value.
  leaf.leaf_node_source = mls::LeafNodeSource::key_package({0, ~std::uint64_t{0}});
  const Bytes tbs = *mls::leaf_node_tbs(leaf, {}, mls::LeafIndex(0));
  // Signs with the seed whose public key was stored in `signature_key` above, so the leaf's
  // signature matches its own key.
  leaf.signature = *mls::sign_with_label(seed, "LeafNodeTBS", tbs);
  return leaf;
}

// 128 members, every parent set with its own key (as after each member has
// committed once).
const mls::RatchetTree& full_tree() {
  // Built once, on first use. Both tree benchmarks hash the same tree.
  static const mls::RatchetTree tree = [] {
    mls::RatchetTree t(member_leaf(0));
    for (std::uint32_t i = 1; i < TREE_LEAVES; ++i) t.add_leaf(member_leaf(i));
    // Starts at 1 and steps by 2, so every odd, parent-position node gets a ParentNode. This
    // leaves no blank parents.
    for (std::uint32_t x = 1; x < t.node_count(); x += 2) {
      mls::ParentNode parent;
      parent.encryption_key = mls::hpke::generate_key_pair()->public_key;
      // Each `parent_hash` is HASH_SIZE copies of the node index truncated to a byte, so
      // neighbouring parents differ.
      parent.parent_hash = Bytes(mls::HASH_SIZE, static_cast<std::uint8_t>(x));
      t.set_parent(mls::NodeIndex(x), std::move(parent));
    }
    return t;
  }();
  return tree;
}

void BM_TreeHash128(benchmark::State& state) {
  const mls::RatchetTree& tree = full_tree();
  for (auto _ : state) {
    // The whole tree hash is recomputed in every iteration.
    Bytes h = tree.tree_hash();
    benchmark::DoNotOptimize(h.data());
  }
  // Reports the node count, 255, so the per-node cost can be compared with
  // BM_OpenSslSha256TreeInputs.
  state.counters["nodes"] = tree.node_count();
}
BENCHMARK(BM_TreeHash128);

// One input per node, as long as that node's TreeHashInput: node type, then
// for a leaf its index, presence and LeafNode; for a parent presence,
// ParentNode and the two child hashes with their prefixes.
std::vector<Bytes> tree_hash_inputs(const mls::RatchetTree& tree) {
  std::vector<Bytes> out;
  // Covers every node. A blank leaf, or a node with no parent set, gets a zero-length input.
  for (std::uint32_t x = 0; x < tree.node_count(); ++x) {
    const mls::NodeIndex node(x);
    std::size_t size = 0;
    if (const mls::LeafNode* leaf = mls::is_leaf(node) ? tree.leaf_node(mls::to_leaf(node))
                                                       : nullptr) {
      // Adds 1 byte for the node type, 4 for the leaf index and 1 for the presence flag, plus the
      // encoded leaf's length.
      size = 1 + 4 + 1 + mls::encode(*leaf)->size();
    } else if (const mls::ParentNode* parent = tree.parent_node(node)) {
      // Adds type and presence bytes and the encoded parent. It also adds two child hashes, each
      // HASH_SIZE bytes plus a one-byte length prefix.
      size = 1 + 1 + mls::encode(*parent)->size() + 2 * (1 + mls::HASH_SIZE);
    }
    // Only the length matters for SHA-256 cost, so each input is filled with its own index byte.
    out.emplace_back(size, static_cast<std::uint8_t>(x));
  }
  return out;
}

void BM_OpenSslSha256TreeInputs(benchmark::State& state) {
  // The inputs and their total size are computed before timing.
  const std::vector<Bytes> inputs = tree_hash_inputs(full_tree());
  std::size_t total = 0;
  for (const Bytes& b : inputs) total += b.size();
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    for (const Bytes& b : inputs) {
      unsigned int len = 0;
      // One call per node, so per-call setup is counted 255 times, just as in a per-node tree
      // hash.
      if (EVP_Digest(b.data(), b.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        state.SkipWithError("digest failed");
        return;
      }
      benchmark::DoNotOptimize(digest);
    }
  }
  // Reports how many nodes and bytes each iteration hashes.
  state.counters["nodes"] = static_cast<double>(inputs.size());
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_OpenSslSha256TreeInputs);


const Bytes& secret32() {
  // HASH_SIZE bytes of 0x42. This serves as key, salt, input and secret in the key-schedule
  // benchmarks.
  static const Bytes s(mls::HASH_SIZE, 0x42);
  return s;
}

void BM_Mac(benchmark::State& state) {
  const Bytes data(64, 0x17);
  for (auto _ : state) {
    // A MAC over 64 bytes, keyed with `secret32`.
    Bytes out = mls::mac(secret32(), data);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Mac);

void BM_HkdfExtract(benchmark::State& state) {
  for (auto _ : state) {
    // The same 32-byte value is used as both salt and input key material.
    mls::Secret out = mls::hkdf_extract(secret32(), secret32());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HkdfExtract);

void BM_DeriveSecret(benchmark::State& state) {
  for (auto _ : state) {
    // Expands `secret32` under the label "epoch".
    auto out = mls::derive_secret(secret32(), "epoch");
    if (!out) {
      state.SkipWithError("derive failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_DeriveSecret);

// A ratchet step's key: 16 bytes, one HMAC block.
void BM_DeriveTreeSecretKey(benchmark::State& state) {
  // Incremented on each call so every derivation uses a new generation. It wraps to 0 after 2^32
  // calls.
  std::uint32_t generation = 0;
  for (auto _ : state) {
    // Asks for AEAD_KEY_SIZE bytes, the size of a ratchet step's key.
    auto out = mls::derive_tree_secret(secret32(), "key", generation++, mls::AEAD_KEY_SIZE);
    if (!out) {
      state.SkipWithError("derive failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_DeriveTreeSecretKey);

// A fixed key and nonce give the same ciphertext in every call, so BM_AeadOpen can seal once and
// reopen that result.
const Bytes AEAD_KEY(mls::AEAD_KEY_SIZE, 0x21);
const Bytes AEAD_NONCE(mls::AEAD_NONCE_SIZE, 0x22);
const Bytes AEAD_AAD(40, 0x23);
// An application message's content.
const Bytes AEAD_PLAINTEXT(256, 0x24);

void BM_AeadSeal(benchmark::State& state) {
  for (auto _ : state) {
    auto sealed = mls::aead_seal(AEAD_KEY, AEAD_NONCE, AEAD_AAD, AEAD_PLAINTEXT);
    if (!sealed) {
      state.SkipWithError("seal failed");
      return;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
}
BENCHMARK(BM_AeadSeal);

void BM_AeadOpen(benchmark::State& state) {
  // Sealed once before the loop, so only opening and checking the tag is timed.
  const auto sealed = mls::aead_seal(AEAD_KEY, AEAD_NONCE, AEAD_AAD, AEAD_PLAINTEXT);
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = mls::aead_open(AEAD_KEY, AEAD_NONCE, AEAD_AAD, *sealed);
    if (!opened) {
      state.SkipWithError("open failed");
      return;
    }
    benchmark::DoNotOptimize(opened->data());
  }
}
BENCHMARK(BM_AeadOpen);

void BM_X25519(benchmark::State& state) {
  // One ephemeral pair is made before the loop. Each iteration is a single `mls::x25519` call with
  // the same two keys, to be set beside BM_OpenSslX25519Derive.
  const mls::hpke::KeyPair ephemeral = *mls::hpke::generate_key_pair();
  for (auto _ : state) {
    auto shared = mls::x25519(ephemeral.private_key, recipient().public_key);
    if (!shared) {
      state.SkipWithError("x25519 failed");
      return;
    }
    benchmark::DoNotOptimize(shared->data());
  }
}
BENCHMARK(BM_X25519);

void BM_RefHash(benchmark::State& state) {
  const Bytes value(100, 0x31);
  for (auto _ : state) {
    // Hashes 100 bytes under the proposal-reference label.
    auto ref = mls::ref_hash(mls::PROPOSAL_REF_LABEL, value);
    if (!ref) {
      state.SkipWithError("hash failed");
      return;
    }
    benchmark::DoNotOptimize(ref->data());
  }
}
BENCHMARK(BM_RefHash);

}  // namespace
