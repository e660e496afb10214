#include "thread/records.h"

#include <array>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace pt {
namespace {

constexpr std::array<std::string_view, 3> INVITATION_FIELDS = {"administrator", "changes",
                                                               "change"};
constexpr json::RecordSpec INVITATION_RECORD{"Invitation", INVITATION_FIELDS};

constexpr std::array<std::string_view, 2> ADD_REQUEST_FIELDS = {"invitation", "package"};
constexpr json::RecordSpec ADD_REQUEST_RECORD{"AddRequest", ADD_REQUEST_FIELDS};

constexpr std::array<std::string_view, 5> JOIN_BUNDLE_FIELDS = {"thread", "administrator",
                                                                "changes", "welcome", "signature"};
constexpr json::RecordSpec JOIN_BUNDLE_RECORD{"JoinBundle", JOIN_BUNDLE_FIELDS};

constexpr std::array<std::string_view, 2> NETWORK_COMMIT_FIELDS = {"change", "wire"};
constexpr json::RecordSpec NETWORK_COMMIT_RECORD{"NetworkCommit", NETWORK_COMMIT_FIELDS};

constexpr std::array<std::string_view, 4> RECEIPT_FIELDS = {"thread", "recipient", "wire_hash",
                                                            "signature"};
constexpr json::RecordSpec RECEIPT_RECORD{"DeliveryReceipt", RECEIPT_FIELDS};

constexpr std::array<std::string_view, 2> CONFIRMATION_FIELDS = {"receipt", "batch_hash"};
constexpr json::RecordSpec CONFIRMATION_RECORD{"Confirmation", CONFIRMATION_FIELDS};

Status read_change(json::Reader& reader, Change& out) {
  PT_ASSIGN_OR_RETURN(out, Change::deserialize(reader));
  return {};
}

Status read_changes(json::Reader& reader, std::vector<Change>& out) {
  return reader.read_list(out, Change::deserialize);
}

const char* target_kind_text(TargetKind kind) {
  switch (kind) {
    case TargetKind::commit: return "commit";
    case TargetKind::message: return "message";
    case TargetKind::welcome: return "welcome";
  }
  return "message";  // not reached: the enumeration has three values
}

}  // namespace

nlohmann::json Invitation::to_value() const {
  nlohmann::json v = nlohmann::json::object();
  v["administrator"] = json::bytes32_value(administrator);
  v["changes"] = changes_to_value(changes);
  v["change"] = change.to_value();
  return v;
}

Result<Invitation> Invitation::deserialize(json::Reader& reader) {
  Invitation invitation;
  PT_TRY(reader.read_record(INVITATION_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(invitation.administrator);
      case 1: return read_changes(reader, invitation.changes);
      default: return read_change(reader, invitation.change);
    }
  }));
  return invitation;
}

Result<AddRequest> AddRequest::deserialize(json::Reader& reader) {
  AddRequest request;
  PT_TRY(reader.read_record(ADD_REQUEST_RECORD, [&](std::size_t field) -> Status {
    if (field == 0) {
      PT_ASSIGN_OR_RETURN(request.invitation, Invitation::deserialize(reader));
      return {};
    }
    return reader.read(request.package);
  }));
  return request;
}

nlohmann::json JoinBundle::to_value(const std::optional<JoinBundle>& bundle) {
  if (!bundle) return nullptr;
  nlohmann::json v = nlohmann::json::object();
  v["thread"] = json::bytes32_value(bundle->thread);
  v["administrator"] = json::bytes32_value(bundle->administrator);
  v["changes"] = changes_to_value(bundle->changes);
  v["welcome"] = json::bytes_value(bundle->welcome);
  v["signature"] = json::bytes_value(bundle->signature);
  return v;
}

Result<JoinBundle> JoinBundle::deserialize(json::Reader& reader) {
  JoinBundle bundle;
  PT_TRY(reader.read_record(JOIN_BUNDLE_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(bundle.thread);
      case 1: return reader.read(bundle.administrator);
      case 2: return read_changes(reader, bundle.changes);
      case 3: return reader.read(bundle.welcome);
      default: return reader.read(bundle.signature);
    }
  }));
  return bundle;
}

Result<NetworkCommit> NetworkCommit::deserialize(json::Reader& reader) {
  NetworkCommit commit;
  PT_TRY(reader.read_record(NETWORK_COMMIT_RECORD, [&](std::size_t field) -> Status {
    if (field == 0) return read_change(reader, commit.change);
    return reader.read(commit.wire);
  }));
  return commit;
}

nlohmann::json DeliveryReceipt::to_value() const {
  nlohmann::json v = nlohmann::json::object();
  v["thread"] = json::bytes32_value(thread);
  v["recipient"] = json::bytes32_value(recipient);
  v["wire_hash"] = json::bytes32_value(wire_hash);
  v["signature"] = json::bytes_value(signature);
  return v;
}

Result<DeliveryReceipt> DeliveryReceipt::deserialize(json::Reader& reader) {
  DeliveryReceipt receipt;
  PT_TRY(reader.read_record(RECEIPT_RECORD, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read(receipt.thread);
      case 1: return reader.read(receipt.recipient);
      case 2: return reader.read(receipt.wire_hash);
      default: return reader.read(receipt.signature);
    }
  }));
  return receipt;
}

Result<Confirmation> Confirmation::deserialize(json::Reader& reader) {
  Confirmation confirmation;
  PT_TRY(reader.read_record(CONFIRMATION_RECORD, [&](std::size_t field) -> Status {
    if (field == 0) {
      PT_ASSIGN_OR_RETURN(confirmation.receipt, DeliveryReceipt::deserialize(reader));
      return {};
    }
    return reader.read(confirmation.batch_hash);
  }));
  return confirmation;
}

nlohmann::json DeliveryTarget::to_value(const std::vector<DeliveryTarget>& targets) {
  nlohmann::json array = nlohmann::json::array();
  for (const DeliveryTarget& target : targets) {
    nlohmann::json v = nlohmann::json::object();
    v["kind"] = target_kind_text(target.kind);
    v["recipient"] = json::bytes32_value(target.recipient);
    v["wire_index"] = target.wire_index;
    array.push_back(std::move(v));
  }
  return array;
}

template <class T>
Result<T> parse_record(std::string_view text) {
  return json::parse_all(text, T::deserialize);
}

template Result<Invitation> parse_record<Invitation>(std::string_view);
template Result<AddRequest> parse_record<AddRequest>(std::string_view);
template Result<JoinBundle> parse_record<JoinBundle>(std::string_view);
template Result<NetworkCommit> parse_record<NetworkCommit>(std::string_view);
template Result<DeliveryReceipt> parse_record<DeliveryReceipt>(std::string_view);
template Result<Confirmation> parse_record<Confirmation>(std::string_view);
template Result<Change> parse_record<Change>(std::string_view);

}  // namespace pt
