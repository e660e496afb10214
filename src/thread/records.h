// The JSON records that carry a governed Thread's invitations, joining
// bundles, membership commits and delivery receipts, and the entry naming one
// recipient of the outbox. Plain records: the operations that consume them
// make every check of their content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/result.h"
#include "membership/change.h"

namespace pt::json {
class Reader;
}

namespace pt {

struct Invitation {
  Bytes32 administrator{};
  std::vector<Change> changes;
  Change change;

  bool operator==(const Invitation&) const = default;
  // The form inside an answer: the same text as to_value() printed compact.
  void serialize_sorted(std::string& out) const;
  nlohmann::json to_value() const;
  static Result<Invitation> deserialize(json::Reader& reader);
};

struct AddRequest {
  Invitation invitation;
  Bytes package;

  static Result<AddRequest> deserialize(json::Reader& reader);
};

struct JoinBundle {
  Bytes32 thread{};
  Bytes32 administrator{};
  std::vector<Change> changes;
  Bytes welcome;
  Bytes signature;

  bool operator==(const JoinBundle&) const = default;
  void serialize_sorted(std::string& out) const;
  // JSON null for no bundle.
  static nlohmann::json to_value(const std::optional<JoinBundle>& bundle);
  static Result<JoinBundle> deserialize(json::Reader& reader);
};

struct NetworkCommit {
  Change change;
  Bytes wire;

  static Result<NetworkCommit> deserialize(json::Reader& reader);
};

struct DeliveryReceipt {
  Bytes32 thread{};
  Bytes32 recipient{};
  Bytes32 wire_hash{};
  Bytes signature;

  bool operator==(const DeliveryReceipt&) const = default;
  void serialize_sorted(std::string& out) const;
  nlohmann::json to_value() const;
  static Result<DeliveryReceipt> deserialize(json::Reader& reader);
};

struct Confirmation {
  DeliveryReceipt receipt;
  Bytes32 batch_hash{};

  static Result<Confirmation> deserialize(json::Reader& reader);
};

enum class TargetKind { commit, message, welcome };

struct DeliveryTarget {
  Bytes32 recipient{};
  std::uint64_t wire_index = 0;
  TargetKind kind = TargetKind::message;

  bool operator==(const DeliveryTarget&) const = default;
  void serialize_sorted(std::string& out) const;
  // An array of {kind, recipient, wire_index} objects in list order.
  static nlohmann::json to_value(const std::vector<DeliveryTarget>& targets);
};

// Reads a whole input as one record of type T (only whitespace may follow).
// Defined for the six input records above and for Change.
template <class T>
Result<T> parse_record(std::string_view text);

}  // namespace pt
