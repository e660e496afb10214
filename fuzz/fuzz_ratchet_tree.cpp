// A ratchet_tree encoding: the round trip, then the tree hashes and the
// joiner's checks run to an answer, each check also alone (so that the later
// ones see trees the earlier ones refuse).
#include <cstddef>
#include <cstdint>

#include "mls/tree.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pt::mls;
  const auto tree = pt::fuzz::decode_round_trip<RatchetTree>(data, size);
  if (!tree) return 0;
  const pt::Bytes root_hash = tree->tree_hash();
  const std::vector<pt::Bytes> all = tree->tree_hashes();
  pt::fuzz::check(!all.empty() && all[tree->root().value()] == root_hash,
                  "the root's hash differs from its entry in tree_hashes");
  const pt::ByteView group_id = pt::as_bytes("group");
  (void)tree->verify_unmerged_leaves();
  (void)tree->verify_unique_keys();
  (void)tree->verify_parent_hashes();
  (void)tree->verify_leaf_signatures(group_id);
  (void)tree->verify(group_id);
  return 0;
}
