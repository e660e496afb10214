// secret-tree.json: sender data key and nonce, and the handshake and
// application keys and nonces of every leaf at the listed generations.
#include "mls/secret_tree.h"
#include "runner.h"

namespace pt::mls_vectors::secret_tree {
namespace {

using nlohmann::json;

// Derives the handshake key and then the application key of one leaf at the generation named in
// `g`. The key and nonce of each are compared in that order, and the first mismatch is returned.
Status check_generation(mls::SecretTree& tree, mls::LeafIndex leaf, const json& g) {
  const auto generation = g.at("generation").get<std::uint32_t>();
  PT_ASSIGN_OR_RETURN(mls::RatchetKey hs, tree.key(leaf, mls::RatchetType::Handshake, generation));
  PT_TRY(expect_field(hs.key, g, "handshake_key"));
  PT_TRY(expect_field(hs.nonce, g, "handshake_nonce"));
  PT_ASSIGN_OR_RETURN(mls::RatchetKey app,
                      tree.key(leaf, mls::RatchetType::Application, generation));
  PT_TRY(expect_field(app.key, g, "application_key"));
  return expect_field(app.nonce, g, "application_nonce");
}

Status check_case(const json& c) {
  const json& sd = c.at("sender_data");
  // The sender data key and nonce depend only on the sender data secret and the ciphertext sample,
  // so this part is checked before any tree is built.
  PT_ASSIGN_OR_RETURN(mls::KeyAndNonce sender_data,
                      mls::sender_data_key_and_nonce(hex_field(sd, "sender_data_secret"),
                                                     hex_field(sd, "ciphertext")));
  PT_TRY(expect_field(sender_data.key, sd, "key"));
  PT_TRY(expect_field(sender_data.nonce, sd, "nonce"));

  const json& leaves = c.at("leaves");
  // The leaf count comes from the number of entries under "leaves". Leaf i is then asked for each
  // of its listed generations in file order, all on the same tree object.
  mls::SecretTree tree(static_cast<std::uint32_t>(leaves.size()),
                       mls::Secret(hex_field(c, "encryption_secret")));
  for (std::uint32_t i = 0; i < leaves.size(); ++i) {
    for (const json& g : leaves[i]) {
      Status s = check_generation(tree, mls::LeafIndex(i), g);
      // Prefixes the failing leaf index, so a miss reads as "leaf 2: handshake_key differs".
      if (!s) return s.error().context("leaf " + std::to_string(i) + ": ");
    }
  }
  return {};
}

PT_MLS_VECTOR_FILE("secret-tree.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::secret_tree
