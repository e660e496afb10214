// Endpoint keys for the relay tests: a seed per small number and its id.
#pragma once

#include "common/bytes.h"
#include "common/crypto.h"
#include "p2p/endpoint_id.h"

namespace pt::p2p::testing {

struct TestKey {
  Bytes32 seed{};
  EndpointId id{};
};

inline TestKey test_key(std::uint8_t n) {
  TestKey key;
  key.seed.fill(n);
  key.id = EndpointId{crypto::ed25519_public(key.seed).take()};
  return key;
}

inline Bytes32 filled(std::uint8_t value) {
  Bytes32 out{};
  out.fill(value);
  return out;
}

}  // namespace pt::p2p::testing
