/*
 * Table-driven tests of the address and prefix parsers. They cover which texts each parser
 * accepts, the family and canonical text of what it accepts, and the shared error text of what it
 * refuses. They also cover how mapped addresses convert and which addresses a prefix contains.
 * Each row is wrapped in SCOPED_TRACE so a failure names its input.
 */
#include "base/net.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::base {
namespace {

using namespace std::string_literals;
using Zone = IpAddr::Zone;

TEST(IpAddr, ParsesWhatEachFamilyWritesAndNothingElse) {
  struct Case {
    std::string text;
    Zone zone;
    bool ok;
    bool v4;          // family when ok
    std::string out;  // String() when ok
  };
  // The NUL rows use std::string literals (the s suffix), so the NUL and the bytes after it stay
  // part of the text handed to Parse.
  const Case cases[] = {
      {"192.0.2.1", Zone::kDropped, true, true, "192.0.2.1"},
      {"0.0.0.0", Zone::kRefused, true, true, "0.0.0.0"},
      {"255.255.255.255", Zone::kRefused, true, true, "255.255.255.255"},
      {"2001:db8::1", Zone::kRefused, true, false, "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", Zone::kRefused, true, false, "2001:db8::1"},
      {"::", Zone::kRefused, true, false, "::"},
      {"::1", Zone::kRefused, true, false, "::1"},
      {"1:0:0:2:0:0:0:3", Zone::kRefused, true, false, "1:0:0:2::3"},       // the longer zero run
      {"1:0:0:2:0:0:3:4", Zone::kRefused, true, false, "1::2:0:0:3:4"},     // the first of two equal
      {"1:2:3:4:5:6:0:8", Zone::kRefused, true, false, "1:2:3:4:5:6:0:8"},  // one zero stays
      {"::ffff:10.0.0.1", Zone::kRefused, true, false, "::ffff:10.0.0.1"},  // mapped stays IPv6
      {"::10.0.0.1", Zone::kRefused, true, false, "::a00:1"},
      {"fe80::1%eth0", Zone::kDropped, true, false, "fe80::1"},
      {"fe80::1%eth0", Zone::kRefused, false, false, ""},
      {"fe80::1%", Zone::kDropped, false, false, ""},  // an empty zone is malformed
      {"10.0.0.1%eth0", Zone::kDropped, false, false, ""},
      {"[::1]", Zone::kDropped, false, false, ""},  // brackets belong to the caller's syntax
      {"", Zone::kDropped, false, false, ""},
      {"10.0.0.1\0"s, Zone::kDropped, false, false, ""},
      {"10.0.0.1\0junk"s, Zone::kDropped, false, false, ""},
      {"::1\0"s, Zone::kDropped, false, false, ""},
      {"10.0.0", Zone::kDropped, false, false, ""},
      {"10.0.0.1.2", Zone::kDropped, false, false, ""},
      {"010.0.0.1", Zone::kDropped, false, false, ""},
      {"256.0.0.1", Zone::kDropped, false, false, ""},
      {" 10.0.0.1", Zone::kDropped, false, false, ""},
      {"10.0.0.1 ", Zone::kDropped, false, false, ""},
      {"example.com", Zone::kDropped, false, false, ""},
      {"2001:db8:::1", Zone::kDropped, false, false, ""},
      {"1:2:3:4:5:6:7:8:9", Zone::kDropped, false, false, ""},
      {"0x0a.0.0.1", Zone::kDropped, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Result<IpAddr> a = IpAddr::Parse(c.text, c.zone);
    // ASSERT stops this test at the first row whose success differs, before a failed Result could
    // be dereferenced.
    ASSERT_EQ(a.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(a.error().Text(), "ip: invalid address");
      continue;
    }
    EXPECT_EQ(a->Is4(), c.v4);
    EXPECT_EQ(a->BitLen(), c.v4 ? 32 : 128);
    // Comparing String output also checks the parse: case folding, zero-run compression and the
    // dotted tail kept only for mapped addresses.
    EXPECT_EQ(a->String(), c.out);
  }
}

TEST(IpAddr, MappedFormsConvertBothWays) {
  IpAddr v4 = *IpAddr::Parse("10.1.2.3");
  IpAddr mapped = *IpAddr::Parse("::ffff:10.1.2.3");
  // Equality compares the family flag as well as the bytes, so an IPv4 address and its mapped form
  // differ while their To16 forms match.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(IpAddr::V6(v4.To16()), mapped);
  EXPECT_EQ(mapped.To16(), v4.To16());
  // Only ::ffff:0:0/96 is the mapped range: the old compatible form and others stay IPv6.
  for (const char* other : {"::10.1.2.3", "::fffe:10.1.2.3", "1::ffff:10.1.2.3", "2001:db8::1"}) {
    IpAddr a = *IpAddr::Parse(other);
    EXPECT_EQ(a.Unmap(), a) << other;
    // For IPv6 addresses outside the mapped range, To16 returns the stored bytes unchanged.
    EXPECT_EQ(a.To16(), a.Bytes()) << other;
  }
}

TEST(IpPrefix, ParsesLengthsWithinTheFamily) {
  struct Case {
    std::string text;
    bool ok;
    int bits;
    std::string out;
  };
  // Rows with ok false carry bits 0 and out "", which the loop never reads; "/0008" fails on its
  // four digits while "/000" passes as length 0.
  const Case cases[] = {
      {"10.0.0.0/8", true, 8, "10.0.0.0/8"},
      {"10.1.2.3/8", true, 8, "10.1.2.3/8"},  // host bits are kept, ignored by Contains
      {"10.0.0.1", true, 32, "10.0.0.1"},
      {"10.0.0.1/32", true, 32, "10.0.0.1"},
      {"0.0.0.0/0", true, 0, "0.0.0.0/0"},
      {"2001:db8::/32", true, 32, "2001:db8::/32"},
      {"::1", true, 128, "::1"},
      {"::/128", true, 128, "::"},
      {"::/000", true, 0, "::/0"},
      {"10.0.0.0/33", false, 0, ""},
      {"::/129", false, 0, ""},
      {"10.0.0.0/", false, 0, ""},
      {"10.0.0.0/0008", false, 0, ""},
      {"10.0.0.0/-8", false, 0, ""},
      {"10.0.0.0/8 ", false, 0, ""},
      {"10.0.0.0/8/8", false, 0, ""},
      {"/8", false, 0, ""},
      {"10.0.0.0/8\0"s, false, 0, ""},
      {"10.0.0.0\0/8"s, false, 0, ""},
      {"any", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    Result<IpPrefix> p = ParseIpPrefix(c.text);
    ASSERT_EQ(p.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.error().Text(), "ip: invalid address");
      continue;
    }
    EXPECT_EQ(p->bits, c.bits);
    EXPECT_EQ(p->String(), c.out);
  }
  EXPECT_TRUE(ParseIpPrefix("fe80::/10").ok());
  // ParseIpPrefix splits at the slash first, so the zone stays with the address text and follows
  // the zone rule of IpAddr::Parse.
  EXPECT_TRUE(ParseIpPrefix("fe80::%eth0/10").ok());
  EXPECT_FALSE(ParseIpPrefix("fe80::%eth0/10", Zone::kRefused).ok());
}

TEST(IpPrefix, ContainsOnlyAddressesOfItsOwnFamily) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool inside;
  };
  // The /33 and /31 rows exercise the masked partial byte, and the length-0 rows cross families.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // mapped is another family until unmapped
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.6", false},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/31", "2001:db9::1", true},
      {"2001:db8::/32", "10.0.0.1", false},
      {"::/0", "10.0.0.1", true},  // length 0 holds both families
      {"0.0.0.0/0", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " / " + c.addr);
    Result<IpPrefix> p = ParseIpPrefix(c.prefix);
    Result<IpAddr> a = IpAddr::Parse(c.addr);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(p->Contains(*a), c.inside);
  }
}

TEST(IpPrefix, UnmapTurnsAMappedPrefixIntoItsIPv4Form) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The /96 row unmaps to length 0, while the /80 row is shorter than 96 and so stays IPv6.
  const Case cases[] = {
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
      {"::ffff:0.0.0.0/80", "::ffff:0.0.0.0/80"},  // wider than the mapped range
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"2001:db8::/32", "2001:db8::/32"},
  };
  for (const auto& c : cases) {
    Result<IpPrefix> p = ParseIpPrefix(c.in);
    ASSERT_TRUE(p.ok()) << c.in;
    // Comparing String output also checks that the unmapped prefix prints in IPv4 notation.
    EXPECT_EQ(p->Unmap().String(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vexa::base
