// tree-math.json: node width, root, and the children, parent and sibling of
// every node, for trees of 1 to 512 leaves.
#include <optional>

#include "mls/tree_math.h"
#include "runner.h"

namespace pt::mls_vectors::tree_math {
namespace {

using mls::NodeIndex;
using nlohmann::json;

// A JSON null in the vector means the node has no such relative and maps to nullopt. An index past
// the end of the array makes at() throw, which counts as a malformed vector.
std::optional<std::uint32_t> expected_at(const json& c, const char* name, std::uint32_t i) {
  const json& v = c.at(name).at(i);
  if (v.is_null()) return std::nullopt;
  return v.get<std::uint32_t>();
}

// Wraps a computed node index so that it can be compared with expected_at's optional.
std::optional<std::uint32_t> some(NodeIndex n) { return n.value(); }

Status check_case(const json& c) {
  const auto n_leaves = c.at("n_leaves").get<std::uint32_t>();
  const std::uint32_t width = mls::node_width(n_leaves);
  PT_TRY(expect(width == c.at("n_nodes").get<std::uint32_t>(), "n_nodes differs"));
  const NodeIndex root = mls::root(n_leaves);
  PT_TRY(expect(root.value() == c.at("root").get<std::uint32_t>(), "root differs"));
  for (std::uint32_t i = 0; i < width; ++i) {
    const NodeIndex x(i);
    // Only parent nodes have children. For a leaf, the expected value is null, and nullopt
    // compares equal to nullopt.
    const bool parent_node = !mls::is_leaf(x);
    // The root has neither a parent nor a sibling, so both are expected to be null for it. Every
    // other node is checked against the computed value.
    const bool has_parent = x != root;
    const std::optional<std::uint32_t> none;
    PT_TRY(expect((parent_node ? some(mls::left(x)) : none) == expected_at(c, "left", i),
                  "left differs"));
    PT_TRY(expect((parent_node ? some(mls::right(x)) : none) == expected_at(c, "right", i),
                  "right differs"));
    PT_TRY(
        expect((has_parent ? some(mls::parent(x, n_leaves)) : none) == expected_at(c, "parent", i),
               "parent differs"));
    PT_TRY(expect(
        (has_parent ? some(mls::sibling(x, n_leaves)) : none) == expected_at(c, "sibling", i),
        "sibling differs"));
  }
  return {};
}

PT_MLS_VECTOR_FILE("tree-math.json", run_all_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::tree_math
