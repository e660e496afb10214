// The signature checks that every action restoring a Thread file owes it,
// kept in a side file for the durable action's floor: each distinct key to
// be found strict once, and each (key, signed bytes, signature) of the
// membership log (every Change's signature and every add's consent) and of
// the Event history. The benchmark writes the file at set-up from the Thread
// it saved; the floor reads it back instead of parsing and walking the
// Thread, which is the action's own work.
//
// Layout, integers as 32-bit host-order words: the key count, the keys (32
// bytes each); the check count, then per check its key (32 bytes), the
// message length and the message, the signature length and the signature.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace pt::bench {

// One check as the floor reads it: views into the file's bytes.
struct SignatureCheck {
  Bytes32 key{};
  ByteView message;
  ByteView signature;
};

struct SignatureChecks {
  std::vector<Bytes32> keys;
  std::vector<SignatureCheck> checks;
};

namespace detail {
inline void put_word(std::string& out, std::size_t value) {
  const auto word = static_cast<std::uint32_t>(value);
  out.append(reinterpret_cast<const char*>(&word), sizeof word);
}
inline void put_bytes(std::string& out, ByteView bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
}  // namespace detail

inline std::string encode_checks(const SignatureChecks& c) {
  std::string out;
  detail::put_word(out, c.keys.size());
  for (const Bytes32& key : c.keys) detail::put_bytes(out, key);
  detail::put_word(out, c.checks.size());
  for (const SignatureCheck& check : c.checks) {
    detail::put_bytes(out, check.key);
    detail::put_word(out, check.message.size());
    detail::put_bytes(out, check.message);
    detail::put_word(out, check.signature.size());
    detail::put_bytes(out, check.signature);
  }
  return out;
}

// The checks of `file`, viewing its bytes; nothing when it is cut short.
inline std::optional<SignatureChecks> decode_checks(ByteView file) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<ByteView> {
    if (file.size() - at < n) return std::nullopt;
    const ByteView part = file.subspan(at, n);
    at += n;
    return part;
  };
  auto word = [&]() -> std::optional<std::uint32_t> {
    auto part = take(sizeof(std::uint32_t));
    if (!part) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, part->data(), sizeof value);
    return value;
  };
  auto key = [&]() -> std::optional<Bytes32> {
    auto part = take(32);
    if (!part) return std::nullopt;
    Bytes32 value{};
    std::memcpy(value.data(), part->data(), 32);
    return value;
  };
  SignatureChecks c;
  auto keys = word();
  if (!keys) return std::nullopt;
  for (std::uint32_t i = 0; i < *keys; ++i) {
    auto k = key();
    if (!k) return std::nullopt;
    c.keys.push_back(*k);
  }
  auto checks = word();
  if (!checks) return std::nullopt;
  for (std::uint32_t i = 0; i < *checks; ++i) {
    SignatureCheck check;
    auto k = key();
    auto length = k ? word() : std::nullopt;
    auto message = length ? take(*length) : std::nullopt;
    auto signature_length = message ? word() : std::nullopt;
    auto signature = signature_length ? take(*signature_length) : std::nullopt;
    if (!signature) return std::nullopt;
    check.key = *k;
    check.message = *message;
    check.signature = *signature;
    c.checks.push_back(check);
  }
  return c;
}

}  // namespace pt::bench
