// The TLS side of an endpoint's identity: a self-signed certificate of its
// Ed25519 key, made in memory when the endpoint starts and never written
// anywhere, and the check of the one certificate a peer presents.
#pragma once

#include <memory>

#include <gnutls/gnutls.h>

#include "common/bytes.h"
#include "common/result.h"
#include "p2p/endpoint_id.h"

namespace pt::p2p::tls {

// Sets GnuTLS up for the process on the first call; every use of the
// library goes through here first (its own set-up at program start is
// turned off, see tls_identity.cpp).
Status initialise();

class Identity {
 public:
  // The certificate credentials of the key whose seed is `seed`.
  static Result<std::shared_ptr<const Identity>> create(const Bytes32& seed);

  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const EndpointId& id() const { return id_; }
  // Shared by every session of the endpoint; GnuTLS only reads it.
  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  Identity() = default;

  EndpointId id_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The endpoint id the peer proved in `session`: the raw key of the single
// Ed25519 certificate it presented, which must be a valid endpoint key.
// Anything else (no certificate, a chain, another key type) is an error.
Result<EndpointId> peer_endpoint_id(gnutls_session_t session);

}  // namespace pt::p2p::tls
