#include "p2p/relay_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt::p2p {
namespace {

boost::asio::ip::address at(const char* text) { return boost::asio::ip::make_address(text); }

TEST(RelayAdmission, BoundsTheTotalAndEachSource) {
  RelayAdmission admission({.total = 5, .per_source = 2});
  EXPECT_EQ(admission.admit(at("10.0.0.1")), Admission::Admitted);
  EXPECT_EQ(admission.admit(at("10.0.0.1")), Admission::Admitted);
  EXPECT_EQ(admission.admit(at("10.0.0.1")), Admission::SourceBusy);
  EXPECT_EQ(admission.admit(at("10.0.0.2")), Admission::Admitted);
  EXPECT_EQ(admission.admit(at("10.0.0.3")), Admission::Admitted);
  EXPECT_EQ(admission.admit(at("10.0.0.4")), Admission::Admitted);
  EXPECT_EQ(admission.opening(), 5u);
  // Full: even a source with its share unused waits.
  EXPECT_EQ(admission.admit(at("10.0.0.5")), Admission::Busy);
  EXPECT_EQ(admission.opening(), 5u);

  // A place given back is free again, for that source or another.
  admission.release(at("10.0.0.1"));
  EXPECT_EQ(admission.opening(), 4u);
  EXPECT_EQ(admission.admit(at("10.0.0.5")), Admission::Admitted);
  admission.release(at("10.0.0.1"));
  EXPECT_EQ(admission.admit(at("10.0.0.1")), Admission::Admitted);
  EXPECT_EQ(admission.admit(at("10.0.0.6")), Admission::Busy);
  for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
    admission.release(at(source));
  }
  EXPECT_EQ(admission.opening(), 0u);
  // Releasing what was never admitted counts nothing.
  admission.release(at("10.0.0.9"));
  EXPECT_EQ(admission.opening(), 0u);
  EXPECT_EQ(admission.admit(at("10.0.0.1")), Admission::Admitted);
}

TEST(RelayAdmission, SourcesAreIPv4AddressesAndIPv6Blocks) {
  struct Case {
    const char* first;
    const char* second;
    bool shared;  // whether both count against one share
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      // An IPv4 client of a dual-stack listener is its IPv4 address, not one
      // IPv6 block with every other IPv4 client.
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      // One subscriber's /64 is one source; the next /64 is another.
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      // The same bits in another family are another source.
      {"0.0.0.1", "::1", false},
      {"0.0.0.1", "0:0:0:1::", false},
  };
  for (const Case& c : cases) {
    RelayAdmission admission({.total = 10, .per_source = 1});
    ASSERT_EQ(admission.admit(at(c.first)), Admission::Admitted) << c.first;
    EXPECT_EQ(admission.admit(at(c.second)),
              c.shared ? Admission::SourceBusy : Admission::Admitted)
        << c.first << " then " << c.second;
    if (c.shared) {
      admission.release(at(c.first));
      EXPECT_EQ(admission.admit(at(c.second)), Admission::Admitted) << c.second;
    }
    EXPECT_EQ(admission.opening(), c.shared ? 1u : 2u);
  }
}

}  // namespace
}  // namespace pt::p2p
