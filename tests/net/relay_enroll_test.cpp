// The relay server's coordinator against the enrollment client: curl with the
// enrollment's own arguments, and the lease check.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/process.h"
#include "net/relay_config.h"
#include "p2p/relay_net_fixture.h"

namespace pt::relay {
namespace {

using RelayServerEnrollment = p2p::testing::RelayNetTest;

std::string trimmed(std::string relay) {
  while (relay.ends_with('/')) relay.pop_back();
  return relay;
}

Status enroll(const std::string& relay, const std::string& body) {
  // "@-" makes curl read the body from stdin, which check_enrollment writes. --fail turns an HTTP
  // error status into a non-zero exit.
  const std::vector<std::string> args = {
      "-q",        "--fail",         "--silent", "--show-error",  "--noproxy",
      "*",         "--proto",        "=http",    "--max-time",    "20",
      "--max-filesize", "4096",      "--header", "Content-Type: application/json",
      "--data-binary",  "@-",        "--url",    trimmed(relay) + "/trial/private/start"};
  auto child = process::spawn("curl", args);
  if (!child) return child.error();
  return check_enrollment(*child, as_bytes(body), relay);
}

TEST_F(RelayServerEnrollment, LeaseOfTheRelayPassesTheEnrollmentCheck) {
  server = start_server();
  std::vector<std::string> ids;
  // The four test keys' ids in sorted hex form make up the group's endpoint list.
  for (std::uint8_t n = 1; n <= 4; ++n) ids.push_back(p2p::testing::test_key(n).id.hex());
  std::sort(ids.begin(), ids.end());
  std::string body = "{\"endpoints\":[";
  for (std::size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
  body += "],\"version\":1}";

  const std::string url = server->url();  // http://127.0.0.1:PORT/
  // The bare URL, a doubled slash and a sub-path must all give a lease for the same relay origin.
  for (const std::string& relay : {url, url + "/", url + "base/"}) {
    const Status status = enroll(relay, body);
    EXPECT_TRUE(status.ok()) << relay << ": " << status.error().text();
  }
  // A group the coordinator refuses: curl fails.
  const Status refused = enroll(url, "{\"endpoints\":[],\"version\":1}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "relay enrollment refused or unavailable");
}

}  // namespace
}  // namespace pt::relay
