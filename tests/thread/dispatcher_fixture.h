// Real governed Threads for the dispatcher tests: an administrator who
// creates a Thread in its own directory, members who join through the
// dispatcher's actions and keep their state in their own directories, and the
// delivery of one pending batch to its targets as the delivery loops do it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/experiment_agents.h"
#include "common/bytes.h"
#include "common/file.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "common/temp_dir.h"
#include "membership/test_keys.h"
#include "mls/codec.h"
#include "thread/agent.h"
#include "thread/dispatcher.h"
#include "thread/governed.h"
#include "thread/records.h"
#include "thread/snapshot.h"

namespace pt::testing {

using Json = nlohmann::json;

inline const Bytes32 THREAD = filled(0x42);

inline Bytes32 public_key(const Agent& agent) {
  Bytes32 key{};
  EXPECT_EQ(agent.signer.public_key.size(), 32u);
  if (agent.signer.public_key.size() == 32) {
    std::copy(agent.signer.public_key.begin(), agent.signer.public_key.end(), key.begin());
  }
  return key;
}

// The raw bytes of a file (empty when it cannot be read). A save always seals
// under a fresh nonce, so equal bytes mean the file was not saved.
inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One identity: its directory, the key that seals its files and its own
// public key.
struct Identity {
  explicit Identity(std::uint8_t seal_byte) : seal(filled(seal_byte)) {}
  TempDir dir;
  Bytes32 seal{};
  Bytes32 key{};
  std::string path() const { return thread_path(dir.path(), THREAD); }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(admin_.dir.path().empty());
    Agent agent = cli::new_agent();
    admin_.key = public_key(agent);
    auto created = create_thread(std::move(agent), admin_.dir.path(), admin_.seal, THREAD);
    ASSERT_TRUE(created.ok()) << created.error().text();
  }

  // The answer read back as a value. Every answer is checked to be the
  // canonical text of that value: compact, members sorted.
  Result<Json> act(const Identity& who, std::string_view action, std::string_view input = "") {
    PT_ASSIGN_OR_RETURN(const json::AnswerText answer,
                        apply_thread_action(action, who.dir.path(), who.seal, THREAD, admin_.key,
                                            as_bytes(input)));
    PT_ASSIGN_OR_RETURN(Json value, json::parse_value(answer.text));
    EXPECT_EQ(json::compact(value), answer.text) << action;
    return value;
  }
  // The answer of an action expected to succeed (null after a failure).
  Json ok(const Identity& who, std::string_view action, std::string_view input = "") {
    auto answer = act(who, action, input);
    EXPECT_TRUE(answer.ok()) << action << ": " << answer.error().text();
    return answer.ok() ? *answer : Json();
  }
  // The error text of an action expected to fail.
  std::string refused(const Identity& who, std::string_view action,
                      std::string_view input = "") {
    auto answer = act(who, action, input);
    EXPECT_FALSE(answer.ok()) << action << " answered " << answer->dump();
    return answer.ok() ? std::string() : answer.error().text();
  }

  // The "add" input for `agent`: the administrator's invitation for its key,
  // consented by the agent, and a fresh KeyPackage of it (null on failure).
  Json add_request(Agent& agent) {
    auto invitation = make_invitation(admin_.dir.path(), admin_.seal, THREAD, admin_.key,
                                      public_key(agent));
    EXPECT_TRUE(invitation.ok()) << invitation.error().text();
    if (!invitation) return Json();
    auto consented = consent_to_invitation(agent, THREAD, admin_.key, std::move(*invitation));
    EXPECT_TRUE(consented.ok()) << consented.error().text();
    if (!consented) return Json();
    auto package = mls::encode(cli::key_package(agent));
    EXPECT_TRUE(package.ok());
    if (!package) return Json();
    Json request = Json::object();
    request["invitation"] = consented->to_value();
    request["package"] = json::bytes_value(*package);
    return request;
  }

  // Invites `joiner` under a fresh agent, runs "add" and imports the bundle of
  // its outbox into the joiner's own directory. Gives the outbox of "add"; the
  // batch is still pending.
  Json add_member(Identity& joiner) {
    Agent agent = cli::new_agent();
    joiner.key = public_key(agent);
    Json request = add_request(agent);
    if (request.is_null()) return request;
    Json outbox = ok(admin_, "add", request.dump());
    if (outbox.is_null()) return outbox;
    auto bundle = parse_record<JoinBundle>(outbox["welcome"].dump());
    EXPECT_TRUE(bundle.ok()) << bundle.error().text();
    if (!bundle) return Json();
    auto checkpoint = import_welcome(std::move(agent), std::move(*bundle), THREAD, admin_.key);
    EXPECT_TRUE(checkpoint.ok()) << checkpoint.error().text();
    if (!checkpoint) return Json();
    auto lock = snapshot::lock(joiner.path());
    EXPECT_TRUE(lock.ok());
    EXPECT_TRUE(snapshot::save(joiner.path(), joiner.seal, *checkpoint).ok());
    return outbox;
  }

  // The answer of `to` processing its packet of the batch: "join-receipt",
  // "commit" or "receive" by the target's kind.
  Json process(const Identity& to, const Json& outbox, const Json& target) {
    const std::string kind = target["kind"];
    if (kind == "welcome") return ok(to, "join-receipt", outbox["welcome"].dump());
    if (kind == "commit") {
      Json commit = Json::object();
      commit["change"] = outbox["change"];
      commit["wire"] = outbox["batch"][0];
      return ok(to, "commit", commit.dump());
    }
    return ok(to, "receive", outbox["batch"][0].dump());
  }

  static Json confirmation(const Json& outbox, const Json& receipt) {
    Json c = Json::object();
    c["receipt"] = receipt;
    c["batch_hash"] = outbox["batch_hash"];
    return c;
  }

  // Hands the pending batch of `sender` to every target, records each receipt
  // and acknowledges the batch.
  void deliver(const Identity& sender, const Json& outbox,
               const std::vector<const Identity*>& members) {
    for (const Json& target : outbox["targets"]) {
      const Identity* to = nullptr;
      for (const Identity* m : members) {
        if (target["recipient"] == json::bytes32_value(m->key)) to = m;
      }
      ASSERT_NE(to, nullptr) << "no member for target " << target.dump();
      Json answer = process(*to, outbox, target);
      ASSERT_TRUE(answer.contains("receipt"));
      Json recorded = ok(sender, "delivered", confirmation(outbox, answer["receipt"]).dump());
      EXPECT_EQ(recorded, Json::parse(R"({"recorded":true})"));
    }
    EXPECT_EQ(ok(sender, "ack", outbox["batch"].dump()),
              Json::parse(R"({"acknowledged":true})"));
  }

  Identity admin_{0xa0};
  Identity alice_{0xa1};
  Identity bob_{0xa2};
};

}  // namespace pt::testing
