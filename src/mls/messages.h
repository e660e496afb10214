// The MLS message envelope (MlsMessage) and, through the headers it includes,
// every wire structure of RFC 9420 the library reads and writes.
#pragma once

#include "mls/messages_framing.h"
#include "mls/messages_leaf.h"
#include "mls/messages_welcome.h"

namespace pt::mls {

// One of the five message forms, selected by the wire format.
struct MessageBody
    : Select<WireFormat, PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> {
  using Select::Select;
  PT_TLS_SELECT_READ("unknown wire format")
};

struct MlsMessage {
  ProtocolVersion version = ProtocolVersion::Mls10;
  MessageBody message;

  WireFormat wire_format() const { return message.type(); }
  PT_TLS_FIELDS(version, message)
  bool operator==(const MlsMessage&) const = default;
};

}  // namespace pt::mls
