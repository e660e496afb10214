// crypto-basics.json: RefHash, ExpandWithLabel, DeriveSecret,
// DeriveTreeSecret, SignWithLabel and EncryptWithLabel.
#include "mls/crypto.h"
#include "runner.h"

namespace pt::mls_vectors::crypto_basics {
namespace {

using nlohmann::json;

// Reads a JSON string member as text, unlike the members read through hex_field. Labels use this.
std::string text_field(const json& c, const char* name) { return c.at(name).get<std::string>(); }

// ref_hash of the text label over the value bytes must equal "out".
Status check_ref_hash(const json& v) {
  PT_ASSIGN_OR_RETURN(Bytes out, mls::ref_hash(text_field(v, "label"), hex_field(v, "value")));
  return expect_field(out, v, "out");
}

Status check_expand_with_label(const json& v) {
  PT_ASSIGN_OR_RETURN(mls::Secret out,
                      mls::expand_with_label(hex_field(v, "secret"), text_field(v, "label"),
                                             hex_field(v, "context"),
                                             v.at("length").get<std::uint16_t>()));
  return expect_field(out, v, "out");
}

Status check_derive_secret(const json& v) {
  PT_ASSIGN_OR_RETURN(mls::Secret out,
                      mls::derive_secret(hex_field(v, "secret"), text_field(v, "label")));
  return expect_field(out, v, "out");
}

Status check_derive_tree_secret(const json& v) {
  PT_ASSIGN_OR_RETURN(mls::Secret out,
                      mls::derive_tree_secret(hex_field(v, "secret"), text_field(v, "label"),
                                              v.at("generation").get<std::uint32_t>(),
                                              v.at("length").get<std::uint16_t>()));
  return expect_field(out, v, "out");
}

// The vector's signature is verified first. A fresh signature made with "priv" is then only
// checked to verify under "pub", not compared with the vector's bytes.
Status check_sign_with_label(const json& v) {
  const Bytes pub = hex_field(v, "pub");
  const Bytes content = hex_field(v, "content");
  const std::string label = text_field(v, "label");
  PT_TRY(expect(mls::verify_with_label(pub, label, content, hex_field(v, "signature")),
                "given signature does not verify"));
  PT_ASSIGN_OR_RETURN(Bytes sig, mls::sign_with_label(hex_field(v, "priv"), label, content));
  return expect(mls::verify_with_label(pub, label, content, sig),
                "own signature does not verify");
}

// Decrypts the vector's ciphertext and compares the plaintext. It then encrypts that plaintext to
// "pub" and decrypts the result with "priv". The new ciphertext is checked only by this round
// trip.
Status check_encrypt_with_label(const json& v) {
  const Bytes priv = hex_field(v, "priv");
  const Bytes context = hex_field(v, "context");
  const std::string label = text_field(v, "label");
  PT_ASSIGN_OR_RETURN(mls::Secret pt,
                      mls::decrypt_with_label(priv, label, context, hex_field(v, "kem_output"),
                                              hex_field(v, "ciphertext")));
  PT_TRY(expect_field(pt, v, "plaintext"));
  PT_ASSIGN_OR_RETURN(mls::HpkeCiphertext ct, mls::encrypt_with_label(hex_field(v, "pub"), label,
                                                                      context,
                                                                      hex_field(v, "plaintext")));
  PT_ASSIGN_OR_RETURN(mls::Secret back, mls::decrypt_with_label(priv, label, context,
                                                                ct.kem_output, ct.ciphertext));
  return expect_field(back, v, "plaintext");
}

// Every case must contain all six members, since c.at throws when one is missing.
Status check_case(const json& c) {
  // Each function's vector is the member of the case named after it.
  struct FunctionCheck {
    const char* function;
    Status (*check)(const json&);
  };
  static const FunctionCheck CHECKS[] = {
      {"ref_hash", check_ref_hash},
      {"expand_with_label", check_expand_with_label},
      {"derive_secret", check_derive_secret},
      {"derive_tree_secret", check_derive_tree_secret},
      {"sign_with_label", check_sign_with_label},
      {"encrypt_with_label", check_encrypt_with_label},
  };
  // Runs the checks in table order and stops at the first failure, prefixing the function name,
  // for example "derive_secret: …".
  for (const FunctionCheck& f : CHECKS) {
    Status s = f.check(c.at(f.function));
    if (!s) return s.error().context(std::string(f.function) + ": ");
  }
  return {};
}

PT_MLS_VECTOR_FILE("crypto-basics.json", run_suite_cases, check_case);

}  // namespace
}  // namespace pt::mls_vectors::crypto_basics
