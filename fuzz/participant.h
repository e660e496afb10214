// One MLS participant made for a fuzz target's set-up: its own provider,
// signature key pair and basic credential, and the group once it has one;
// and the roster comparison of a group loaded back from storage.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "mls/group.h"
#include "mls/messages.h"
#include "mls/provider.h"

#include "harness.h"

namespace pt::fuzz {

struct Participant {
  mls::Provider provider;
  mls::SignatureKeyPair signer;
  mls::CredentialWithKey credential;
  std::optional<mls::Group> group;

  Participant() {
    signer = must(mls::SignatureKeyPair::generate(), "signature key");
    signer.store(provider.storage());
    credential = {mls::Credential::basic(signer.public_key), signer.public_key};
  }
  mls::KeyPackage package() {
    return must(mls::build_key_package(provider, signer, credential), "package");
  }
  mls::Group& g() { return *group; }
};

// The same leaves with the same keys and credentials.
inline bool same_members(const std::vector<mls::Member>& a, const std::vector<mls::Member>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index != b[i].index || a[i].signature_key != b[i].signature_key ||
        !(a[i].credential == b[i].credential)) {
      return false;
    }
  }
  return true;
}

}  // namespace pt::fuzz
