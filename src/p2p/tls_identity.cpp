/*
 * Builds an endpoint's TLS credentials from its Ed25519 seed, and reads an endpoint id back out of
 * a peer's certificate. create imports the seed as an X.509 private key and signs a one-off
 * certificate with it, whose common name is the id in hex, then loads both into GnuTLS
 * credentials. peer_endpoint_id does the reverse, taking the raw public key of the single
 * certificate a peer presented. create calls initialise before touching the library, since its
 * automatic set-up is skipped.
 */
#include "p2p/tls_identity.h"

#include <ctime>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include "common/crypto.h"

// GnuTLS sets itself up in a constructor at every start of a program that
// links it (reading its configuration, building its ASN.1 trees), although
// most commands never make a TLS session. This hook, which the library asks
// before that set-up and before its matching clean-up at exit, turns both
// off; initialise() does the set-up when it is needed.
extern "C" int _gnutls_global_init_skip() { return 1; }

namespace pt::p2p::tls {
namespace {

// Owns one GnuTLS object and frees it with Free when the scope ends, so every early return
// releases whatever was already initialised. value stays null until an init call fills it.
template <class T, void (*Free)(T)>
struct Handle {
  T value = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value != nullptr) Free(value);
  }
};

using X509Key = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using X509Crt = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PubKey = Handle<gnutls_pubkey_t, gnutls_pubkey_deinit>;

Error tls_error(std::string_view what, int code) {
  return Error::other("certificate: " + std::string(what) + ": " + gnutls_strerror(code));
}

// Wraps the bytes as a GnuTLS datum pointing at the same memory, so the bytes must outlive its
// use.
gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

}  // namespace

Status initialise() {
  // The static runs gnutls_global_init once, on the first call. Every later call returns that
  // first result, so a failure is reported again rather than retried.
  static const int status = gnutls_global_init();
  if (status < 0) return Error::other(std::string("TLS library: ") + gnutls_strerror(status));
  return {};
}

Identity::~Identity() {
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<std::shared_ptr<const Identity>> Identity::create(const Bytes32& seed) {
  PT_TRY(initialise());
  PT_ASSIGN_OR_RETURN(Bytes32 public_key, crypto::ed25519_public(seed));
  std::shared_ptr<Identity> identity(new Identity());
  identity->id_ = EndpointId{public_key};

  X509Key key;
  if (int rc = gnutls_x509_privkey_init(&key.value); rc < 0) return tls_error("key", rc);
  // The key is imported from raw parts: x is the public key, k the seed as the private part, and
  // no y coordinate is passed.
  const gnutls_datum_t x = datum(public_key);
  const gnutls_datum_t k = datum(seed);
  if (int rc = gnutls_x509_privkey_import_ecc_raw(key.value, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rc < 0) {
    return tls_error("key", rc);
  }

  X509Crt crt;
  if (int rc = gnutls_x509_crt_init(&crt.value); rc < 0) return tls_error("init", rc);
  Bytes serial(16);
  PT_TRY(crypto::random_fill(serial));
  // Clearing the top bit keeps the 16 random bytes a positive DER integer, as a certificate serial
  // must be.
  serial[0] &= 0x7f;  // a positive integer
  const std::string name = identity->id_.hex();
  const std::time_t now = std::time(nullptr);
  // Each step runs only if every earlier one succeeded, so the first negative code is the one
  // reported as "build".
  int rc = gnutls_x509_crt_set_version(crt.value, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.value, key.value);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.value, serial.data(), serial.size());
  // Activation is backdated by one day, so a peer whose clock runs somewhat behind still sees the
  // certificate as active.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.value, now - 24 * 3600);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.value, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  }
  if (rc >= 0) rc = gnutls_x509_crt_set_key_usage(crt.value, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // Not a CA (0), with no path-length limit given (-1).
  if (rc >= 0) rc = gnutls_x509_crt_set_basic_constraints(crt.value, 0, -1);
  // Self-signed: the certificate is its own issuer, signed with the same key, and
  // GNUTLS_DIG_UNKNOWN leaves the digest choice to GnuTLS.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.value, crt.value, key.value, GNUTLS_DIG_UNKNOWN, 0);
  if (rc < 0) return tls_error("build", rc);

  // On this failure and the next, credentials_ may already be allocated; ~Identity frees it when
  // identity is dropped.
  if (rc = gnutls_certificate_allocate_credentials(&identity->credentials_); rc < 0) {
    return tls_error("credentials", rc);
  }
  // Both are copied into the credentials.
  if (rc = gnutls_certificate_set_x509_key(identity->credentials_, &crt.value, 1, key.value); rc < 0) {
    return tls_error("credentials", rc);
  }
  return std::shared_ptr<const Identity>(std::move(identity));
}

Result<EndpointId> peer_endpoint_id(gnutls_session_t session) {
  // Rejects non-X.509 certificate types before reading the list.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    return Error::other("peer certificate is not X.509");
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return Error::other("peer sent no certificate");
  // A chain is refused: the id is the key of the one certificate presented, not any signer's.
  if (count != 1) return Error::other("peer sent more than one certificate");
  PubKey key;
  if (gnutls_pubkey_init(&key.value) < 0 ||
      gnutls_pubkey_import_x509_raw(key.value, &certs[0], GNUTLS_X509_FMT_DER, 0) < 0) {
    return Error::other("peer certificate unreadable");
  }
  if (gnutls_pubkey_get_pk_algorithm(key.value, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return Error::other("peer key is not Ed25519");
  }
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  if (gnutls_pubkey_export_ecc_raw(key.value, &curve, &x, nullptr) < 0) {
    return Error::other("peer key unreadable");
  }
  EndpointId id;
  // Curve and length are checked before copying, so a wrong-sized key cannot overrun id.key, and
  // x.data is freed on both paths.
  const bool sized = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == id.key.size();
  if (sized) std::copy(x.data, x.data + x.size, id.key.begin());
  gnutls_free(x.data);
  // is_valid_endpoint_key then checks the copied bytes themselves.
  if (!sized || !is_valid_endpoint_key(id.key)) return Error::other("peer key is not an endpoint id");
  return id;
}

}  // namespace pt::p2p::tls
