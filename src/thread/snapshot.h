// Sealed state files: every durable state of the program is one file holding
// nonce || ChaCha20-Poly1305 ciphertext || tag under a caller's 32-byte key,
// replaced atomically through a pending sibling file and guarded by an
// advisory lock on a lock sibling file.
#pragma once

#include <cstddef>
#include <string>

#include "common/bytes.h"
#include "common/file.h"
#include "common/result.h"
#include "common/secret.h"

namespace pt::snapshot {

inline constexpr std::size_t SNAPSHOT_NONCE_LEN = 12;
inline constexpr std::size_t SNAPSHOT_TAG_LEN = 16;
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 8'388'608;
// Sizes of a whole sealed file.
inline constexpr std::size_t MIN_SEALED_BYTES = SNAPSHOT_NONCE_LEN + SNAPSHOT_TAG_LEN;
inline constexpr std::size_t MAX_SEALED_BYTES = MAX_SNAPSHOT_BYTES + MIN_SEALED_BYTES;

// Seals a copy of `plaintext` under (key, nonce) with the snapshot associated
// data and returns ciphertext || tag.
Result<Bytes> seal(const Bytes32& key, std::span<const std::uint8_t, SNAPSHOT_NONCE_LEN> nonce,
                   ByteView plaintext);

// Opens the bytes of a whole sealed file (nonce || ciphertext || tag).
Result<SecretBytes> open(const Bytes32& key, ByteView sealed);

// Seals `plaintext` under a fresh nonce and replaces the file at `path`
// atomically. Only the holder of the file's lock may call it.
Status save(const std::string& path, const Bytes32& key, ByteView plaintext);

// Reads and authenticates the file at `path`; returns its plaintext. A
// symbolic link at `path` is not followed and anything but a regular file is
// refused ("state files must be regular files"), without waiting on a FIFO.
Result<SecretBytes> load(const std::string& path, const Bytes32& key);

// Takes the exclusive, non-waiting lock beside `path`; the lock is held until
// the returned File is destroyed. The lock file is opened as `load` opens a
// state file: a symbolic link is not followed (a dangling one creates nothing)
// and anything but a regular file is refused.
Result<File> lock(const std::string& path);

// Removes the pending file an interrupted save may have left beside `path`.
Status clear_pending(const std::string& path);

}  // namespace pt::snapshot
