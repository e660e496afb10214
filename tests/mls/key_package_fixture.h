// Test helper: a KeyPackage signed again after a test changed it.
#pragma once

#include "mls/crypto.h"
#include "mls/messages.h"

namespace pt::mls {

// Signs the leaf node and then the package with `signature_private_key`.
inline void resign_key_package(KeyPackage& kp, const Secret& signature_private_key) {
  kp.leaf_node.signature =
      sign_with_label(signature_private_key, "LeafNodeTBS",
                      leaf_node_tbs(kp.leaf_node, {}, LeafIndex(0)).take())
          .take();
  kp.signature =
      sign_with_label(signature_private_key, "KeyPackageTBS", key_package_tbs(kp).take()).take();
}

}  // namespace pt::mls
