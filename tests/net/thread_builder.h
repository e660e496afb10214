// Real Threads on disk for the network tests and benchmarks: an
// administrator who creates the Thread and adds members one by one, each add
// carried to its targets through the group actions (the commit to the
// members, the Welcome to the newcomer) and acknowledged, so that every
// member ends joined with an idle outbox.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/json_writer.h"
#include "common/temp_dir.h"
#include "identity/group_action.h"
#include "identity/identity_command.h"
#include "identity/identity_dir.h"
#include "thread/governed.h"

namespace pt::testing {

struct Participant {
  std::string dir;
  std::string identity;  // 64 hexadecimal digits
};

class ThreadBuilder {
 public:
  using Json = nlohmann::json;

  // `members` counts the administrator. `error()` is empty after success.
  ThreadBuilder(const TempDir& scratch, std::size_t members) {
    Participant admin = make_identity(scratch, "admin");
    if (!ok()) return;
    auto created = identity_command("create-group", admin.dir);
    if (!created) {
      error_ = "create-group: " + created.error().text();
      return;
    }
    thread = (*created)["thread"].get<std::string>();
    administrator = admin.identity;
    people.push_back(std::move(admin));
    for (std::size_t i = 1; i < members && ok(); ++i) {
      Participant member = make_identity(scratch, "member" + std::to_string(i));
      if (ok()) add(std::move(member));
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A group action of `who` on the Thread; a failure is kept in error().
  Json act(const Participant& who, std::string_view action, std::string_view input = "") {
    auto answer = run_group_action(action, who.dir, thread, administrator, as_bytes(input));
    if (!answer) {
      if (ok()) error_ = std::string(action) + ": " + answer.error().text();
      return Json();
    }
    return Json::parse(answer->text);
  }

  // Records at the sender the receipt in `reply` for the batch of `outbox`.
  void confirm(const Participant& sender, const Json& outbox, const Json& reply) {
    const Json confirmation = {{"batch_hash", outbox["batch_hash"]}, {"receipt", reply["receipt"]}};
    act(sender, "delivered", confirmation.dump());
  }

  // Carries the pending batch of `sender` to every target through the
  // actions and acknowledges it.
  void deliver(const Participant& sender) {
    const Json outbox = act(sender, "outbox");
    if (!ok()) return;
    for (const Json& target : outbox["targets"]) {
      const Participant* recipient = find(target["recipient"]);
      if (recipient == nullptr) {
        error_ = "no participant for a target";
        return;
      }
      const std::string kind = target["kind"].get<std::string>();
      const Json& packet = outbox["batch"][target["wire_index"].get<std::size_t>()];
      Json reply;
      if (kind == "welcome") {
        reply = act(*recipient, "join", outbox["welcome"].dump());
      } else if (kind == "commit") {
        reply = act(*recipient, "commit", Json{{"change", outbox["change"]}, {"wire", packet}}.dump());
      } else {
        reply = act(*recipient, "receive", packet.dump());
      }
      if (!ok()) return;
      confirm(sender, outbox, reply);
    }
    act(sender, "ack", outbox["batch"].dump());
  }

  // The participant whose key is the 32-number array `key`.
  const Participant* find(const Json& key) const {
    for (const Participant& p : people) {
      if (json::bytes_value(*hex_decode(p.identity)) == key) return &p;
    }
    return nullptr;
  }

  // A fresh identity under `scratch`, not yet a member.
  Participant make_identity(const TempDir& scratch, const std::string& name) {
    Participant made{scratch.file(name), {}};
    auto answer = identity_command("init", made.dir);
    if (!answer) {
      error_ = "init: " + answer.error().text();
      return made;
    }
    made.identity = (*answer)["identity"].get<std::string>();
    return made;
  }

  // The administrator adds `member`, whose invitation, consent and
  // KeyPackage are made here; the batch (the commit to the members and the
  // Welcome to the newcomer) is left pending. Gives the administrator's
  // outbox.
  Json add_pending(Participant member) {
    auto package = identity_command("key-package", member.dir);
    if (!package) {
      error_ = "key-package: " + package.error().text();
      return Json();
    }
    const Participant& admin = people.front();
    auto key = load_wrapping_key(admin.dir);
    if (!key) {
      error_ = key.error().text();
      return Json();
    }
    auto invitation = make_invitation(admin.dir, key->bytes(), *parse_hex32(thread),
                                      *parse_hex32(administrator), *parse_hex32(member.identity));
    if (!invitation) {
      error_ = "invite: " + invitation.error().text();
      return Json();
    }
    Result<Invitation> consented = Error::other("not opened");
    {
      auto opened = open_identity(member.dir);
      if (!opened) {
        error_ = opened.error().text();
        return Json();
      }
      consented = consent_to_invitation(opened->identity.agent, *parse_hex32(thread),
                                        *parse_hex32(administrator), std::move(invitation).take());
    }
    if (!consented) {
      error_ = "consent: " + consented.error().text();
      return Json();
    }
    const Json request = {
        {"invitation", consented->to_value()},
        {"package", json::bytes_value(*hex_decode((*package)["key_package"].get<std::string>()))}};
    Json outbox = act(admin, "add", request.dump());
    if (ok()) people.push_back(std::move(member));
    return outbox;
  }

  std::string thread;
  std::string administrator;
  std::vector<Participant> people;  // the administrator first

 private:
  void add(Participant member) {
    add_pending(std::move(member));
    if (ok()) deliver(people.front());
  }

  std::string error_;
};

}  // namespace pt::testing
