// Remote identity and the registry's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/remote_registry.h"
#include "net/address.h"

namespace kotu_native {
namespace {

kotu::net::Address6 Addr(const std::string& text, std::uint16_t port = 0) {
  kotu::net::Address6 a;
  EXPECT_TRUE(kotu::net::ParseAddress(text, a)) << text;
  kotu::net::SetPort(a, port);
  return a;
}

std::string Text(const kotu::net::Address6& a) {
  char t[65];
  EXPECT_TRUE(kotu::net::FormatAddress(a.bytes, t, sizeof t));
  return t;
}

TEST(RemoteKey, HalvesAreLittleEndian) {
  struct Case {
    const char* address;
    std::uint64_t first, second;
  } cases[] = {
      {"2001:db8::1", 0x00000000B80D0120ull, 0x0100000000000000ull},
      {"fe80::1", 0x00000000000080FEull, 0x0100000000000000ull},
      {"::ffff:192.168.1.20", 0, 0x1401A8C0FFFF0000ull},
  };
  for (const auto& c : cases) {
    RemoteKey key = RemoteKey::FromAddress(Addr(c.address));
    EXPECT_EQ(key.first, c.first) << c.address;
    EXPECT_EQ(key.second, c.second) << c.address;
  }
}

// Keys order by `first`, then by `second`, both as unsigned integers. In
// every pair here both halves differ and point opposite ways, so only that
// order (never `second` first, never a signed or byte-wise compare) passes.
TEST(RemoteKey, OrdersByFirstThenSecondAsUnsigned) {
  struct Case {
    RemoteKey lower, higher;
  } cases[] = {
      {{0x1, 0xFFFFFFFFFFFFFFFFull}, {0x2, 0x0}},
      {{0x00000000000080FEull, 0x0200000000000000ull}, {0x00000000B80D0120ull, 0x0100000000000000ull}},
      {{0x0, 0x1401A8C0FFFF0000ull}, {0x00000000000080FEull, 0x0100000000000000ull}},
      {{0x7FFFFFFFFFFFFFFFull, 0x9}, {0x8000000000000000ull, 0x1}},  // the sign bit of `first` counts
      {{0x5, 0x7FFFFFFFFFFFFFFFull}, {0x5, 0x8000000000000000ull}},  // and of `second`
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.lower.first << "/" << c.lower.second << " < " << c.higher.first
                                    << "/" << c.higher.second);
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_TRUE(c.lower != c.higher);
  }
  // Equal only when both halves are.
  EXPECT_EQ((RemoteKey{3, 4}), (RemoteKey{3, 4}));
  EXPECT_NE((RemoteKey{3, 4}), (RemoteKey{3, 5}));
  EXPECT_NE((RemoteKey{3, 4}), (RemoteKey{2, 4}));
}

TEST(RemoteKey, PortFlowAndScopeAreNotPartOfIdentity) {
  auto a = Addr("2001:db8::1", 1802);
  auto b = Addr("2001:db8::1", 555);
  b.flowinfo = 7;
  b.scope_id = 3;
  EXPECT_EQ(RemoteKey::FromAddress(a), RemoteKey::FromAddress(b));
  EXPECT_NE(RemoteKey::FromAddress(a), RemoteKey::FromAddress(Addr("2001:db8::2")));
}

std::vector<std::string> IterationOrder(const std::vector<std::string>& addresses) {
  RemoteRegistry r;
  for (const auto& text : addresses) {
    auto a = Addr(text);
    r.insert(RemoteKey::FromAddress(a), a);
  }
  std::vector<std::string> order;
  for (const auto& [key, address] : r) order.push_back(Text(address));
  return order;
}

TEST(RemoteRegistry, IteratesInLittleEndianKeyOrder) {
  // The last address byte is the most significant byte of `second`.
  EXPECT_EQ(IterationOrder({"::ffff:192.168.1.20", "::ffff:192.168.2.1", "::ffff:192.168.1.3"}),
            (std::vector<std::string>{"::ffff:192.168.2.1", "::ffff:192.168.1.3", "::ffff:192.168.1.20"}));
  // fe80::1 comes first although its text sorts after 2001:db8::1.
  EXPECT_EQ(IterationOrder({"2001:db8::1", "fe80::1"}), (std::vector<std::string>{"fe80::1", "2001:db8::1"}));
  // Both halves differ: `first` decides. fe80::2 (first 0x80FE, second
  // 0x02 << 56) before 2001:db8::1 (first 0xB80D0120, second 0x01 << 56);
  // an IPv4-mapped address (first 0) before both, whatever its `second`.
  EXPECT_EQ(IterationOrder({"2001:db8::1", "::ffff:192.168.1.20", "fe80::2"}),
            (std::vector<std::string>{"::ffff:192.168.1.20", "fe80::2", "2001:db8::1"}));
  // Equal `first`: `second` decides, its most significant byte being the
  // last address byte: 2001:db8::1:0 (0x01 << 40), 2001:db8::100 (0x01 << 48),
  // 2001:db8::2 (0x02 << 56).
  EXPECT_EQ(IterationOrder({"2001:db8::2", "2001:db8::100", "2001:db8::1:0"}),
            (std::vector<std::string>{"2001:db8::1:0", "2001:db8::100", "2001:db8::2"}));
}

TEST(RemoteRegistry, InsertFindEraseAndInsertAgain) {
  RemoteRegistry r;
  auto a = Addr("2001:db8::1", 1802);
  const RemoteKey key = RemoteKey::FromAddress(a);
  r.insert(key, a);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_NE(r.find(key), nullptr);
  EXPECT_EQ(kotu::net::PortOf(*r.find(key)), 1802);

  auto other_port = Addr("2001:db8::1", 9999);
  r.insert(key, other_port);  // an existing entry stays as it is
  EXPECT_EQ(kotu::net::PortOf(*r.find(key)), 1802);

  r.erase(key);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.find(key), nullptr);
  r.insert(key, a);
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace kotu_native
