/*
 * Binds each record of records.h to its JSON member names through one json::record descriptor per
 * type, so that serialize_sorted, to_value and deserialize of a type all go through the same field
 * list and cannot disagree. AddRequest, NetworkCommit and Confirmation only get a reader, and
 * DeliveryTarget only gets writers. parse_record is defined here and explicitly instantiated below
 * for the seven types callers parse, so the header needs only its declaration.
 */
#include "thread/records.h"

#include "common/json_record.h"

namespace pt {

// The strings are the JSON keys. Renaming one changes what is written and makes previously written
// records fail to read.
constexpr auto INVITATION = json::record<Invitation>(
    "Invitation", json::field("administrator", &Invitation::administrator),
    json::field("changes", &Invitation::changes), json::field("change", &Invitation::change));

void Invitation::serialize_sorted(std::string& out) const { INVITATION.write_sorted(out, *this); }

nlohmann::json Invitation::to_value() const { return INVITATION.value(*this); }

// Invitation, JoinBundle and DeliveryReceipt each read and write through their single descriptor,
// so a field added to the descriptor shows up in all three forms at once.
Result<Invitation> Invitation::deserialize(json::Reader& reader) { return INVITATION.read(reader); }

constexpr auto ADD_REQUEST =
    json::record<AddRequest>("AddRequest", json::field("invitation", &AddRequest::invitation),
                             json::field("package", &AddRequest::package));

Result<AddRequest> AddRequest::deserialize(json::Reader& reader) { return ADD_REQUEST.read(reader); }

constexpr auto JOIN_BUNDLE = json::record<JoinBundle>(
    "JoinBundle", json::field("thread", &JoinBundle::thread),
    json::field("administrator", &JoinBundle::administrator),
    json::field("changes", &JoinBundle::changes), json::field("welcome", &JoinBundle::welcome),
    json::field("signature", &JoinBundle::signature));

void JoinBundle::serialize_sorted(std::string& out) const { JOIN_BUNDLE.write_sorted(out, *this); }

// A missing bundle becomes JSON null rather than an empty object, so a reader can tell no bundle
// from an empty one.
nlohmann::json JoinBundle::to_value(const std::optional<JoinBundle>& bundle) {
  if (!bundle) return nullptr;
  return JOIN_BUNDLE.value(*bundle);
}

Result<JoinBundle> JoinBundle::deserialize(json::Reader& reader) { return JOIN_BUNDLE.read(reader); }

// NetworkCommit has only a reader here; nothing in this file writes it back out.
constexpr auto NETWORK_COMMIT =
    json::record<NetworkCommit>("NetworkCommit", json::field("change", &NetworkCommit::change),
                                json::field("wire", &NetworkCommit::wire));

Result<NetworkCommit> NetworkCommit::deserialize(json::Reader& reader) {
  return NETWORK_COMMIT.read(reader);
}

constexpr auto RECEIPT = json::record<DeliveryReceipt>(
    "DeliveryReceipt", json::field("thread", &DeliveryReceipt::thread),
    json::field("recipient", &DeliveryReceipt::recipient),
    json::field("wire_hash", &DeliveryReceipt::wire_hash),
    json::field("signature", &DeliveryReceipt::signature));

void DeliveryReceipt::serialize_sorted(std::string& out) const { RECEIPT.write_sorted(out, *this); }

nlohmann::json DeliveryReceipt::to_value() const { return RECEIPT.value(*this); }

Result<DeliveryReceipt> DeliveryReceipt::deserialize(json::Reader& reader) {
  return RECEIPT.read(reader);
}

constexpr auto CONFIRMATION =
    json::record<Confirmation>("Confirmation", json::field("receipt", &Confirmation::receipt),
                               json::field("batch_hash", &Confirmation::batch_hash));

Result<Confirmation> Confirmation::deserialize(json::Reader& reader) {
  return CONFIRMATION.read(reader);
}

// Names and enum values are paired by position, so "commit" goes with TargetKind::commit and so
// on. Both lists must stay in the same order, with the count 3 matching the enum's three values.
constexpr json::UnitVariants<TargetKind, 3> TARGET_KINDS{
    {"commit", "message", "welcome"}, {TargetKind::commit, TargetKind::message, TargetKind::welcome}};

// An entry of an answer, never read.
constexpr auto TARGET = json::record<DeliveryTarget>(
    "DeliveryTarget", json::field("recipient", &DeliveryTarget::recipient),
    json::field("wire_index", &DeliveryTarget::wire_index),
    json::field("kind", &DeliveryTarget::kind, TARGET_KINDS));

void DeliveryTarget::serialize_sorted(std::string& out) const { TARGET.write_sorted(out, *this); }

// An empty target list yields [] rather than null. Entries keep the list order that
// delivery_targets produced.
nlohmann::json DeliveryTarget::to_value(const std::vector<DeliveryTarget>& targets) {
  nlohmann::json array = nlohmann::json::array();
  for (const DeliveryTarget& target : targets) array.push_back(TARGET.value(target));
  return array;
}

// Only the instantiations below exist because the body is in this file. Calling parse_record for
// any other type fails at link time, not at compile time.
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
// Change supplies its own deserialize; only the parse_record entry point is instantiated here.
template Result<Change> parse_record<Change>(std::string_view);

}  // namespace pt
