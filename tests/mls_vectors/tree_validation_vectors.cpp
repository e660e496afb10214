// tree-validation.json: resolutions and tree hashes of every node, and the
// checks a joiner runs (parent hashes, unmerged leaves, leaf signatures).
#include <string>
#include <vector>

#include "mls/tree.h"
#include "runner.h"

namespace pt::mls_vectors::tree_validation {
namespace {

using nlohmann::json;

Status check_case(const json& c) {
  const Bytes bytes = hex_field(c, "tree");
  PT_ASSIGN_OR_RETURN(const mls::RatchetTree tree, mls::decode_all<mls::RatchetTree>(bytes));
  // One hash is produced per node, so the size comparison also checks the node count. For example,
  // a tree of 4 leaves has 7 nodes.
  const std::vector<Bytes> hashes = tree.tree_hashes();
  const json& expected_hashes = c.at("tree_hashes");
  PT_TRY(expect(hashes.size() == expected_hashes.size(), "node count differs"));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // hex_decode yields an optional. A non-hex expected string gives nullopt, which never equals a
    // hash, so that case is reported as a differing hash rather than as a malformed vector.
    PT_TRY(expect(hashes[i] == hex_decode(expected_hashes.at(i).get<std::string>()),
                  "tree hash of node " + std::to_string(i) + " differs"));
  }
  const json& expected_resolutions = c.at("resolutions");
  PT_TRY(expect(expected_resolutions.size() == hashes.size(), "resolution count differs"));
  // Each resolution is compared as an ordered list of node indices, so the same nodes in another
  // order still count as a miss.
  for (std::uint32_t i = 0; i < expected_resolutions.size(); ++i) {
    std::vector<std::uint32_t> got;
    for (mls::NodeIndex n : tree.resolution(mls::NodeIndex(i))) got.push_back(n.value());
    PT_TRY(expect(got == expected_resolutions.at(i).get<std::vector<std::uint32_t>>(),
                  "resolution of node " + std::to_string(i) + " differs"));
  }
  // Runs the joiner's checks (parent hashes, unmerged leaves and leaf signatures), which take the
  // group id as input.
  PT_TRY(tree.verify(hex_field(c, "group_id")));
  PT_ASSIGN_OR_RETURN(const Bytes encoded, mls::encode(tree));
  // Decoding and then re-encoding must reproduce the input exactly, so encodings that decode to
  // the same tree but differ in bytes are caught.
  return expect(encoded == bytes, "tree re-encodes differently");
}

PT_MLS_VECTOR_FILE("tree-validation.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::tree_validation
