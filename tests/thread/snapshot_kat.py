#!/usr/bin/python3
"""Independent ChaCha20-Poly1305 side of the sealed state file checks.

  snapshot_kat.py open KEY_HEX SEALED_FILE PLAINTEXT_OUT
      opens a sealed file (nonce || ciphertext || tag) and writes its plaintext.
  snapshot_kat.py seal KEY_HEX NONCE_HEX PLAINTEXT_HEX SEALED_OUT [AD_HEX]
      writes a sealed file; AD_HEX replaces the associated data.

Any failure (a missing cryptography module included) ends with a non-zero status.
"""
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ASSOCIATED_DATA = b"TavixNet/MLSExperimentSnapshot/v1\x00"
NONCE_LEN = 12


def open_file(key_hex, sealed_path, out_path):
    with open(sealed_path, "rb") as f:
        data = f.read()
    nonce, body = data[:NONCE_LEN], data[NONCE_LEN:]
    plain = ChaCha20Poly1305(bytes.fromhex(key_hex)).decrypt(nonce, body, ASSOCIATED_DATA)
    with open(out_path, "wb") as f:
        f.write(plain)


def seal_file(key_hex, nonce_hex, plain_hex, out_path, ad_hex=None):
    nonce = bytes.fromhex(nonce_hex)
    if len(nonce) != NONCE_LEN:
        raise ValueError("nonce length")
    ad = ASSOCIATED_DATA if ad_hex is None else bytes.fromhex(ad_hex)
    body = ChaCha20Poly1305(bytes.fromhex(key_hex)).encrypt(nonce, bytes.fromhex(plain_hex), ad)
    with open(out_path, "wb") as f:
        f.write(nonce + body)


def main(argv):
    if len(argv) == 5 and argv[1] == "open":
        open_file(*argv[2:])
    elif len(argv) in (6, 7) and argv[1] == "seal":
        seal_file(*argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
