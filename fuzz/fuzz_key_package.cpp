// A bare KeyPackage: the round trip, then its signature and its leaf's
// signature are checked (whatever the keys and lengths, without a crash).
#include <cstddef>
#include <cstdint>

#include "mls/crypto.h"
#include "mls/messages.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::mls;
  const auto key_package = pt::fuzz::decode_round_trip<KeyPackage>(data, size);
  if (!key_package) return 0;
  const LeafNode& leaf = key_package->leaf_node;
  if (auto tbs = key_package_tbs(*key_package)) {
    (void)verify_with_label(leaf.signature_key, "KeyPackageTBS", *tbs, key_package->signature);
  }
  if (auto tbs = leaf_node_tbs(leaf, {}, LeafIndex(0))) {
    (void)verify_with_label(leaf.signature_key, "LeafNodeTBS", *tbs, leaf.signature);
  }
  return 0;
}
