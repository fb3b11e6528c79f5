/*
 * Checks how the announcement is built, from the machine name to the bytes of the TXT record,
 * without a network or a pairing service. Most tests run a table of cases and name the failing one
 * in the output. The pairing state is passed as plain values, so windows, ends and device counts
 * can be combined freely. Error texts are compared word for word, so rewording one in the code
 * means changing it here too.
 */
#include "server/discovery/record.hpp"

#include <gtest/gtest.h>

namespace {

// For "a.local.local." the last dot goes first, then the suffix twice, leaving "a".
// "studio.localhost" and "my.local.shop.local" show that ".local" is dropped just at the very end,
// not inside a name.
TEST(MachineName, DropsTrailingDotsThenEveryLocalSuffix) {
  struct Case {
    const char* host;
    const char* name;
  };
  const Case cases[] = {
      {"a.local.local.", "a"},
      {"Mac.LOCAL", "Mac.LOCAL"},  // the suffix test is case-sensitive
      {"a..local", "a."},          // dots go only before the suffixes
      {"studio.local.", "studio"},
      {"studio...", "studio"},
      {"studio.localhost", "studio.localhost"},
      {"my.local.shop.local", "my.local.shop"},
      {".local", ""},
      {"", ""},
      {"Vantrel-shop", "Vantrel-shop"},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery::machine_name(c.host), c.name) << c.host;
}

// The label is expected unescaped and the full name escaped, from the same machine name. The
// prefix test is case-sensitive, so "vantrel-shop" gets a second prefix. Backslashes are doubled
// in these literals: "Vantrel-a\\.b" is a name with a single backslash before the dot.
TEST(InstanceName, IsPrefixedOnceAndEscapedInTheFullName) {
  struct Case {
    const char* machine;
    const char* label;
    const char* full_name;
  };
  const Case cases[] = {
      {"studio", "Vantrel-studio", "Vantrel-studio._vantrel._tcp.local."},
      {"Vantrel-shop", "Vantrel-shop", "Vantrel-shop._vantrel._tcp.local."},
      {"vantrel-shop", "Vantrel-vantrel-shop", "Vantrel-vantrel-shop._vantrel._tcp.local."},
      {"a.b", "Vantrel-a.b", "Vantrel-a\\.b._vantrel._tcp.local."},
      {"back\\slash", "Vantrel-back\\slash", "Vantrel-back\\\\slash._vantrel._tcp.local."},
      {"a.\\.", "Vantrel-a.\\.", "Vantrel-a\\.\\\\\\.._vantrel._tcp.local."},
      {"tab\there", "Vantrel-tab\there", "Vantrel-tab\\009here._vantrel._tcp.local."},
      {"Café", "Vantrel-Café", "Vantrel-Café._vantrel._tcp.local."},  // UTF-8 stays as it is
      {"", "Vantrel-", "Vantrel-._vantrel._tcp.local."},
  };
  for (const auto& c : cases) {
    // The other facts keep their defaults. Empty values are allowed in the TXT record, so
    // service_info still succeeds, even for an empty machine name.
    discovery::Facts facts;
    facts.machine_name = c.machine;
    auto info = discovery::service_info(facts, false, std::nullopt, 0, std::nullopt);
    ASSERT_TRUE(info.has_value()) << info.error().chain();
    EXPECT_EQ(info->label, c.label);
    EXPECT_EQ(info->full_name, c.full_name);
  }
}

// The tls flag decides whether a fingerprint is set, and from that follow both the scheme and the
// tls_fingerprint property. The fingerprint has no "sha256:" in front, as txt adds it. The
// platform stays at its default, "mac".
discovery::Facts shop_facts(bool tls) {
  discovery::Facts f;
  f.machine_name = "shop";
  f.version = "0.6.0";
  f.controller = "Grbl";
  f.server_id = "6f1c1f7e-2a35-4f7e-9b1a-000000000001";
  if (tls) f.tls_fingerprint = std::string(64, 'a');
  f.port = 8000;
  f.pairing_at_boot = true;
  return f;
}

// The lists are compared whole, so a property that is missing, added or moved fails the test; this
// also shows that "update" is absent without an install. An open window without an end has the
// same empty expiry as a closed one, and pairing_open tells them apart.
TEST(TxtProperties, CarryTheFactsAndThePairingStateInOrder) {
  using P = discovery::Properties;
  struct Case {
    const char* what;
    bool tls;
    bool open;
    // Milliseconds since the Unix epoch: 1'700'000'000'123 is 2023-11-14T22:13:20 and 123 ms.
    std::optional<std::int64_t> expires;
    std::size_t paired;
    std::optional<std::string> install;
    P want;
  };
  const std::string fp = "sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"TLS, window open with an end",
       true,
       true,
       1'700'000'000'123,
       2,
       std::nullopt,
       {{"version", "0.6.0"},
        {"protocol", "cncjs-socketio"},
        {"controller", "Grbl"},
        {"server_id", "6f1c1f7e-2a35-4f7e-9b1a-000000000001"},
        {"pairing_open", "true"},
        {"paired_count", "2"},
        {"pairing_window_expires_at", "2023-11-14T22:13:20.123Z"},
        {"scheme", "https"},
        {"tls_fingerprint", fp},
        {"platform", "mac"},
        {"pairing_at_boot", "true"}}},
      {"plain HTTP, window closed, installing",
       false,
       false,
       std::nullopt,
       0,
       std::string("installing"),
       {{"version", "0.6.0"},
        {"protocol", "cncjs-socketio"},
        {"controller", "Grbl"},
        {"server_id", "6f1c1f7e-2a35-4f7e-9b1a-000000000001"},
        {"pairing_open", "false"},
        {"paired_count", "0"},
        {"pairing_window_expires_at", ""},
        {"scheme", "http"},
        {"tls_fingerprint", ""},
        {"platform", "mac"},
        {"pairing_at_boot", "true"},
        {"update", "installing"}}},
      {"window open until a device pairs",
       true,
       true,
       std::nullopt,
       0,
       std::nullopt,
       {{"version", "0.6.0"},
        {"protocol", "cncjs-socketio"},
        {"controller", "Grbl"},
        {"server_id", "6f1c1f7e-2a35-4f7e-9b1a-000000000001"},
        {"pairing_open", "true"},
        {"paired_count", "0"},
        {"pairing_window_expires_at", ""},
        {"scheme", "https"},
        {"tls_fingerprint", fp},
        {"platform", "mac"},
        {"pairing_at_boot", "true"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(discovery::txt(shop_facts(c.tls), c.open, c.expires, c.paired, c.install), c.want);
  }
  // An end left over from a closed window is not announced.
  auto closed = discovery::txt(shop_facts(true), false, 1'700'000'000'123, 1, std::nullopt);
  // Index 6 is the expiry, the seventh property; inserting one before it means changing this
  // number.
  EXPECT_EQ(closed[6], (std::pair<std::string, std::string>{"pairing_window_expires_at", ""}));
}

TEST(TxtRecord, IsLengthPrefixedAndRefusesWhatCannotBeCarried) {
  auto record = discovery::txt_record({{"version", "0.6.0"}, {"tls_fingerprint", ""}});
  ASSERT_TRUE(record.has_value());
  // 31 bytes: 1 + 13 for the version and 1 + 16 for the fingerprint, whose "=" stays although the
  // value is empty.
  EXPECT_EQ(*record, std::string("\x0dversion=0.6.0\x10tls_fingerprint=", 31));

  struct Case {
    const char* what;
    std::string key;
    std::string value;
    const char* error;  // none: accepted
  };
  // "controller" and its "=" take 11 bytes, so a value of 244 just fits in 255 and one of 245 does
  // not. A "=" is refused in a key but accepted in a value, since the first "=" ends the key.
  const Case cases[] = {
      {"255 bytes in all", "controller", std::string(255 - 11, 'x'), nullptr},
      {"256 bytes in all", "controller", std::string(256 - 11, 'x'), 
       "the TXT property \"controller\" takes 256 bytes with its value, more than 255"},
      {"a key with =", "a=b", "c", "the TXT key \"a=b\" is not printable ASCII without \"=\""},
      {"a key beyond ASCII", "caf\xc3\xa9", "c", "the TXT key \"caf\xc3\xa9\" is not printable ASCII without \"=\""},
      {"a key with a control byte", "a\nb", "c", "the TXT key \"a\nb\" is not printable ASCII without \"=\""},
      {"an empty key", "", "c", "the TXT key \"\" is not printable ASCII without \"=\""},
      {"a value with = and UTF-8", "controller", "a=b caf\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A good property goes first, so a refusal shows that one bad property rejects the whole
    // record.
    auto r = discovery::txt_record({{"version", "0.6.0"}, {c.key, c.value}});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().chain(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      // 14 is the version property with its length byte; the second adds its own length byte, key,
      // "=" and value.
      EXPECT_EQ(r->size(), 14 + 1 + c.key.size() + 1 + c.value.size());
    }
  }
  // A controller text too long to carry makes the whole record invalid.
  auto f = shop_facts(true);
  // 300 bytes after the 11 of "controller=" make the 311 in the message, which service_info passes
  // on as txt_record wrote it.
  f.controller = std::string(300, 'G');
  auto info = discovery::service_info(f, false, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().chain(), "the TXT property \"controller\" takes 311 bytes with its value, more than 255");
}

}  // namespace
