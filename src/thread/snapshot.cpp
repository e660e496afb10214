/*
 * Seals snapshots with ChaCha20-Poly1305 under a fixed associated-data string; a file holds the
 * nonce followed by the ciphertext and its tag. save draws a fresh nonce, writes and fsyncs a
 * pending file, then renames it over the state file and fsyncs the directory, so the path names
 * either the old file or the complete new one. load reads a bounded amount and opens it. lock
 * holds a non-blocking exclusive flock on a side file for as long as the returned File lives.
 * clear_pending removes a leftover pending file, which a later save needs because it creates that
 * file exclusively.
 */
#include "thread/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "common/openssl_handles.h"

namespace pt::snapshot {
namespace {

// "TavixNet/MLSExperimentSnapshot/v1" and its NUL: 34 bytes.
constexpr char AD_TEXT[] = "TavixNet/MLSExperimentSnapshot/v1";
// sizeof counts the terminating NUL, so the associated data is the text plus its NUL, which the
// static_assert pins at 34 bytes.
const ByteView ASSOCIATED_DATA = as_bytes(std::string_view(AD_TEXT, sizeof AD_TEXT));
static_assert(sizeof AD_TEXT == 34);

// Starts a ChaCha20-Poly1305 context and feeds it the associated data.
CipherCtx start_aead(bool encrypt, const Bytes32& key, const std::uint8_t* nonce) {
  // Every failure returns a null context, which callers must check before use.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), chacha20_poly1305_algorithm(), nullptr, key.data(), nonce,
                        encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  int len = 0;
  // An update with a null output buffer supplies associated data. It must come before any
  // ciphertext or plaintext.
  if (EVP_CipherUpdate(ctx.get(), nullptr, &len, ASSOCIATED_DATA.data(),
                       static_cast<int>(ASSOCIATED_DATA.size())) != 1) {
    return nullptr;
  }
  return ctx;
}

// Encrypts or decrypts `data` in place (or into `out` of the same size).
bool run_aead(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  // Empty data needs no update and counts as success.
  if (size == 0) return true;
  int len = 0;
  // A stream cipher outputs exactly as many bytes as it takes in, so any other length counts as
  // failure.
  return EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(size)) == 1 &&
         static_cast<std::size_t>(len) == size;
}

std::string pending_path(const std::string& path) { return with_extension(path, "pending"); }

// Opens a state or lock file without following a symbolic link in its place
// and without waiting on a FIFO or device, and refuses anything but a regular
// file.
Result<File> open_regular(const std::string& path, int flags, mode_t mode = 0) {
  PT_ASSIGN_OR_RETURN(File f, open_file(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  struct stat info {};
  if (::fstat(f.get(), &info) != 0) return Error::last_os();
  if (!S_ISREG(info.st_mode)) return Error::other("state files must be regular files");
  return f;
}

// Steps of a save after the pending file exists.
Status write_pending(const File& pending, const std::string& pending_name,
                     const std::string& path, ByteView nonce, ByteView sealed) {
  PT_TRY(write_all(pending.get(), nonce));
  PT_TRY(write_all(pending.get(), sealed));
  PT_TRY(fsync_file(pending.get()));
  // The rename comes only after the data is fsynced, so a crash never leaves a partial file under
  // the state file's name. fsync_parent makes the rename itself durable.
  if (::rename(pending_name.c_str(), path.c_str()) != 0) return Error::last_os();
  return fsync_parent(path);
}

}  // namespace

Result<Bytes> seal(const Bytes32& key, std::span<const std::uint8_t, SNAPSHOT_NONCE_LEN> nonce,
                   ByteView plaintext) {
  if (plaintext.size() > MAX_SNAPSHOT_BYTES) return Error::other("snapshot too large");
  Bytes out;
  // Reserving room for the tag keeps the append below from reallocating.
  out.reserve(plaintext.size() + SNAPSHOT_TAG_LEN);
  out.assign(plaintext.begin(), plaintext.end());
  CipherCtx ctx = start_aead(true, key, nonce.data());
  // The plaintext is encrypted in place. On failure, out may still hold plaintext, so it is wiped.
  if (!ctx || !run_aead(ctx.get(), out.data(), out.data(), out.size())) {
    crypto::wipe(out);
    return Error::other("seal");
  }
  int len = 0;
  std::array<std::uint8_t, SNAPSHOT_TAG_LEN> tag{};
  // Finalising before reading the tag is the order the AEAD interface requires.
  if (EVP_EncryptFinal_ex(ctx.get(), tag.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    crypto::wipe(out);
    return Error::other("seal");
  }
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Result<SecretBytes> open(const Bytes32& key, ByteView sealed) {
  if (sealed.size() < MIN_SEALED_BYTES || sealed.size() > MAX_SEALED_BYTES) {
    return Error::other("snapshot size");
  }
  ByteView nonce = sealed.first(SNAPSHOT_NONCE_LEN);
  ByteView tag = sealed.last(SNAPSHOT_TAG_LEN);
  // The ciphertext is whatever lies between the nonce and the tag: its length is the sealed size
  // minus MIN_SEALED_BYTES.
  ByteView ciphertext = sealed.subspan(SNAPSHOT_NONCE_LEN, sealed.size() - MIN_SEALED_BYTES);

  SecretBytes plain(ciphertext.size());
  CipherCtx ctx = start_aead(false, key, nonce.data());
  bool ok = ctx && run_aead(ctx.get(), ciphertext.data(), plain.data(), plain.size());
  // The stored tag is compared by the cipher in constant time at the final step.
  std::array<std::uint8_t, SNAPSHOT_TAG_LEN> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int len = 0;
  // The && chain stops at the first false, so a null context is never used here.
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(expected.size()),
                           expected.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
  if (!ok) return Error::other("snapshot authentication");  // `plain` is wiped
  return plain;
}

Status save(const std::string& path, const Bytes32& key, ByteView plaintext) {
  if (plaintext.size() > MAX_SNAPSHOT_BYTES) return Error::other("snapshot too large");
  std::array<std::uint8_t, SNAPSHOT_NONCE_LEN> nonce{};
  // A fresh random nonce for every save; it is stored in the file, in front of the ciphertext.
  PT_TRY(crypto::random_fill(nonce));
  PT_ASSIGN_OR_RETURN(Bytes sealed, seal(key, nonce, plaintext));

  const std::string pending_name = pending_path(path);
  PT_ASSIGN_OR_RETURN(File pending,
                      open_file(pending_name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  Status written = write_pending(pending, pending_name, path, nonce, sealed);
  if (!written) {
    ::unlink(pending_name.c_str());  // best effort; the step's error is what counts
    return written;
  }
  return {};
}

Result<SecretBytes> load(const std::string& path, const Bytes32& key) {
  Bytes data;
  {
    PT_ASSIGN_OR_RETURN(File f, open_regular(path, O_RDONLY));
    // Reading one byte past the limit lets open reject an oversized file by its size. The file is
    // closed at the end of the block, before decryption.
    PT_ASSIGN_OR_RETURN(data, read_bounded(f.get(), MAX_SEALED_BYTES + 1));
  }
  return open(key, data);
}

Result<File> lock(const std::string& path) {
  PT_ASSIGN_OR_RETURN(File f, open_regular(with_extension(path, "lock"), O_RDWR | O_CREAT, 0600));
  // LOCK_NB returns at once when another holder has the lock, instead of waiting for it.
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Error::other("state busy: lock acquisition failed because the operation would block");
    }
    // Any errno other than EWOULDBLOCK is reported as an I/O error.
    return Error::other("state busy: lock acquisition failed due to I/O error");
  }
  return f;
}

Status clear_pending(const std::string& path) {
  if (::unlink(pending_path(path).c_str()) != 0) {
    // No pending file is not an error; the directory is fsynced only after a real removal.
    if (errno == ENOENT) return {};
    return Error::last_os();
  }
  return fsync_parent(path);
}

}  // namespace pt::snapshot
