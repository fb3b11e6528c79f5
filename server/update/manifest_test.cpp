/*
 * Tests signature checking, manifest reading, the choice of updates and the version order.
 * TestSigner makes a fresh key pair for each object, so the signed cases run against real Ed25519
 * signatures without stored keys. entry_json and manifest_text build the JSON texts, which the
 * tests then bend in one place per case. Most refusals are checked by their error text, which ties
 * these tests to the wording produced by the update code.
 */
#include "server/update/manifest.hpp"

#include <sodium.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "server/push/base64.hpp"


namespace update::manifest {
namespace {

struct TestSigner {
  keys::PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
  TestSigner() {
    // sodium_init returns 0 the first time and 1 when the library is already initialised, so a
    // second TestSigner in the same process still passes; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk);
  }
  // Gives the bare 64-byte signature, R in the first half and S in the second, which the tests cut
  // up and alter. The length pointer may be null because a detached signature has a fixed size.
  std::string raw(std::string_view bytes) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return sig;
  }
  std::string sign(std::string_view bytes) const { return push::base64::encode(raw(bytes)); }
  std::string id() const { return keys::key_id(pk); }
  // Doubled braces are fmt's escape for a single one. The id and the base64 text go in without
  // JSON escaping, as neither contains quotes or backslashes.
  std::string sig_file(std::string_view manifest) const {
    return fmt::format(R"({{"key_id":"{}","signature":"{}"}})", id(), sign(manifest));
  }
};

// Expects at least 64 hex digits, two for each byte: i = 1 reads the characters at 2 and 3.
keys::PublicKey key_from_hex(std::string_view hex) {
  keys::PublicKey k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

// S + L, little-endian: the same scalar modulo the group order, written non-canonically.
std::string add_group_order(std::string s) {
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast to unsigned char keeps bytes from 0x80 up from turning negative. As an example,
    // 0xff + 0xed is 0x1ec, which stores 0xec and carries 1. A canonical S is below L, so the sum
    // stays below 2^254 and no carry is lost after the last byte.
    unsigned sum = static_cast<unsigned char>(s[i]) + L[i] + carry;
    s[i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return s;
}

TEST(UpdateKeys, VerifiesStrictlyAndNamesEachFault) {
  TestSigner signer;
  TestSigner other;
  // The signer's key comes second, so a lookup that merely tried the first key would fail the good
  // case.
  const std::vector<keys::PublicKey> trusted{other.pk, signer.pk};
  const std::string msg = "release bytes";
  const std::string good = signer.raw(msg);
  std::string upper_id = signer.id();
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 bytes encode to 88 base64 characters ending in two padding signs, so this leaves 86.
  std::string unpadded = push::base64::encode(good);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // A point is encoded as its y coordinate, little-endian, so 1 followed by 31 zero bytes is the
  // identity, y = 1.
  const std::string identity(1, '\x01');
  std::string small_r = identity + std::string(31, '\0') + std::string(32, '\0');
  // The first 32 bytes spell 2^255 - 18, which is p + 1 and reduces to y = 1: the identity again,
  // but in an encoding that is not the canonical one.
  std::string noncanonical_r = std::string(1, '\xee') + std::string(30, '\xff') + std::string(1, '\x7f') + std::string(32, '\0');
  // R stays as signed and only S changes, so a check that reduced S modulo L would accept this
  // signature.
  std::string big_s = good.substr(0, 32) + add_group_order(good.substr(32));
  struct Case {
    const char* what;
    std::string id;
    std::string signature;
    std::string message;
    const char* error;  // empty: verifies
  } cases[] = {
      {"good", signer.id(), push::base64::encode(good), msg, ""},
      {"key id in capitals", upper_id, push::base64::encode(good), msg, ""},
      {"other message", signer.id(), push::base64::encode(good), msg + ".", "bad signature"},
      {"made by another key", signer.id(), other.sign(msg), msg, "bad signature"},
      {"unknown key", std::string(64, 'a'), push::base64::encode(good), msg,
       "signed by unknown key aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"padding missing", signer.id(), unpadded, msg, "bad signature"},
      {"not base64", signer.id(), "!!!!", msg, "bad signature"},
      {"63 bytes", signer.id(), push::base64::encode(good.substr(0, 63)), msg, "bad signature"},
      {"65 bytes", signer.id(), push::base64::encode(good + "x"), msg, "bad signature"},
      {"S not canonical (S + L)", signer.id(), push::base64::encode(big_s), msg, "bad signature"},
      {"R of small order, S zero", signer.id(), push::base64::encode(small_r), msg, "bad signature"},
      {"R encoded non-canonically", signer.id(), push::base64::encode(noncanonical_r), msg, "bad signature"},
  };
  for (const auto& c : cases) {
    auto r = keys::verify(trusted, c.id, c.signature, c.message);
    if (!*c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // ASSERT rather than EXPECT, because error() on the next line may be called only when there
      // is no value.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
}

TEST(UpdateKeys, RefusesTrustedKeysOfSmallOrderOrNotOnTheCurve) {
  // With a key of small order a forged signature (R of small order, S = 0)
  // passes a lax check for any message; the key itself must be refused.
  const char* bad_keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity (order 1)
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, other sign
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1: not canonical
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: not on the curve
  };
  const std::string small_r = std::string(1, '\x01') + std::string(63, '\0');
  for (const char* hex : bad_keys) {
    const auto key = key_from_hex(hex);
    const std::vector<keys::PublicKey> trusted{key};
    // The id is computed from the bad key itself, so the lookup finds it and the refusal concerns
    // the key, not an unknown id.
    auto r = keys::verify(trusted, keys::key_id(key), push::base64::encode(small_r), "any");
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().text(), "malformed: trusted key is invalid") << hex;
  }
}

TEST(UpdateKeys, BuiltInKeysAreValidPoints) {
  for (const auto& k : keys::builtin()) {
    // libsodium returns 1 here only for a canonical encoding of a point on the curve, in the main
    // subgroup and not of small order.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(k.data()), 1) << keys::key_id(k);
    EXPECT_EQ(keys::key_id(k).size(), 64u);
  }
}

// extra lands just before the closing brace, so a text that is not empty must start with a comma,
// as in ,"arch":["x"].
std::string entry_json(const char* version, const char* extra = "") {
  return fmt::format(
      R"({{"version":"{}","url":"https://127.0.0.1/x","sha256":"{}","size":3,"key_id":"k","signature":"s"{}}})",
      version, std::string(64, 'a'), extra);
}

// schema is inserted without quotes, so a caller can pass a number or, with its own quotes, a JSON
// string.
std::string manifest_text(const std::string& platforms, const char* schema = "1") {
  return fmt::format(
      R"({{"schema":{},"channel":"stable","version":"1.4.0","protocol":2,"published_at":"2026-01-01","notes":{{"en":"Fixes"}},"platforms":{}}})",
      schema, platforms);
}

TEST(UpdateManifest, VerifiesThenReads) {
  TestSigner signer;
  const std::vector<keys::PublicKey> trusted{signer.pk};
  // "zz" is no known platform and has no components; the manifest must verify all the same.
  const std::string good = manifest_text(fmt::format(R"({{"macos-x64":{{"app":{},"driver":{}}},"zz":{{}}}})",
                                                     entry_json("1.4.0", R"(,"arch":["x"])"), entry_json("1.4.0+2")));
  auto m = verify_manifest(good, signer.sig_file(good), trusted);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->channel, Channel::stable);
  EXPECT_EQ(m->notes.at("en"), "Fixes");
  const ComponentEntry* app = m->entry(Platform::macos_x64, Component::app);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->size, 3u);
  EXPECT_EQ(app->extra.at("arch"), json::Value::array({"x"}));
  // These two lookups cover both ways to get null: the platform is missing, or the platform is
  // there without the component.
  EXPECT_EQ(m->entry(Platform::linux_x64, Component::app), nullptr);
  EXPECT_EQ(m->entry(Platform::macos_x64, Component::core), nullptr);

  std::string flipped = good;
  // Index 10 is the schema digit in {"schema":1, and flipping its lowest bit turns 1 into 0. The
  // expected error is still "bad signature", which shows that the signature is checked before the
  // schema.
  flipped[10] ^= 1;
  const std::string schema2 = R"({"schema":2,"channel":"stable"})";
  const std::string schema_text = manifest_text("{}", "\"1\"");
  const std::string bad_entry_version =
      manifest_text(fmt::format(R"({{"linux-x64":{{"core":{}}},"macos-x64":{{"app":{}}}}})", entry_json("1.04.0"),
                                entry_json("1.4.0")));
  // This text is an argument to fmt and not a format string, so its braces are single.
  const std::string no_size = manifest_text(
      R"({"macos-x64":{"app":{"version":"1.4.0","url":"u","sha256":"s","key_id":"k","signature":"s"}}})");
  // The second call builds the same text just to find the position. With no platforms, the release
  // version is the only "1.4.0" in it.
  const std::string bad_version = manifest_text("{}").replace(manifest_text("{}").find("1.4.0"), 5, "v1.4.0");
  struct Case {
    const char* what;
    std::string manifest;
    std::string signature;
    const char* error;  // the text begins with it
  } cases[] = {
      {"signature file with an extra member", good,
       fmt::format(R"({{"note":1,"key_id":"{}","signature":"{}"}})", signer.id(), signer.sign(good)), ""},
      {"signature file without key_id", good, fmt::format(R"({{"signature":"{}"}})", signer.sign(good)),
       "malformed: manifest signature: missing field `key_id`"},
      {"signature file not JSON", good, "nope", "malformed: manifest signature: "},
      {"one byte flipped", flipped, signer.sig_file(good), "bad signature"},
      {"schema 2 without platforms", schema2, signer.sig_file(schema2),
       "unsupported manifest schema 2 (this build reads 1)"},
      {"schema as text", schema_text, signer.sig_file(schema_text), "malformed: manifest: invalid type: string"},
      {"a bad entry version of another platform", bad_entry_version, signer.sig_file(bad_entry_version),
       "malformed: version 1.04.0 is not semver"},
      {"entry without size", no_size, signer.sig_file(no_size), "malformed: manifest: missing field `size`"},
      {"release version not semver", bad_version, signer.sig_file(bad_version),
       "malformed: version v1.4.0 is not semver"},
  };
  for (const auto& c : cases) {
    auto r = verify_manifest(c.manifest, c.signature, trusted);
    if (!*c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // Only the beginning is compared, so the JSON reader may add details after it.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << ": " << r.error().text();
  }
}

TEST(UpdateManifest, OffersOnlyNewerInstalledComponents) {
  // Built by hand without a signature, since components_to_update works on any Manifest.
  Manifest m;
  auto& p = m.platforms["macos-x64"];
  p["core"].version = "1.2.0";
  p["app"].version = "1.4.0";
  p["installer"].version = "2.0.0";
  p["driver"].version = "1.4.0-rc.1";
  // One case each: core is equal, app is older than the offer, driver is already past the offered
  // pre-release, and installer is older but excluded.
  InstalledList installed{{Component::core, "1.2.0"},
                          {Component::app, "1.3.0"},
                          {Component::driver, "1.4.0"},
                          {Component::installer, "0.1.0"}};
  auto offered = components_to_update(m, Platform::macos_x64, installed);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].first, Component::app);

  // p still refers into m, so the next call sees this version. Build metadata ranks above none in
  // compare, so 1.4.0+build.2 counts as newer than 1.4.0.
  p["driver"].version = "1.4.0+build.2";
  offered = components_to_update(m, Platform::macos_x64, installed);
  ASSERT_EQ(offered->size(), 2u);
  EXPECT_EQ((*offered)[1].first, Component::driver);
  // Not installed: never offered.
  EXPECT_EQ(components_to_update(m, Platform::macos_x64, {{Component::app, "1.3.0"}})->size(), 1u);
  // Core has a manifest entry, so its unreadable version is parsed and fails the whole call,
  // although app and driver could be offered.
  installed[0].second = "x";
  EXPECT_EQ(components_to_update(m, Platform::macos_x64, installed).error().text(),
            "malformed: version x is not semver");
}

TEST(UpdateManifest, ComponentNames) {
  EXPECT_EQ(component_from_str("driver").value(), Component::driver);
  EXPECT_EQ(component_from_str("Core").error().text(), "malformed: unknown component Core");
  EXPECT_EQ(platform_name(Platform::macos_x64), "macos-x64");
}

// A plain integer can be negated, which the check with swapped arguments needs.
int order_sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// The version order against a table that npm's semver agrees with (the e2e
// test update_version_order checks the same file with it), plus build metadata,
// which semver ignores and this order ranks.
TEST(UpdateManifest, VersionOrderFollowsTheTable) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/server/update/testdata/version-order.txt");
  ASSERT_TRUE(in);
  std::string a, op, b;
  int rows = 0;
  // Rows are three words split by whitespace; reading stops at the first incomplete one.
  while (in >> a >> op >> b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    ASSERT_TRUE(va && vb) << a << " " << b;
    const int c = order_sign(compare(*va, *vb));
    // An operator other than < and > counts as equality.
    const int want = op == "<" ? -1 : (op == ">" ? 1 : 0);
    EXPECT_EQ(c, want) << a << " " << op << " " << b;
    EXPECT_EQ(order_sign(compare(*vb, *va)), -c) << b << " vs " << a;
    ++rows;
  }
  // Keeps the test from passing on an empty or badly cut table, where the loop would check little
  // or nothing.
  EXPECT_GT(rows, 20);
  struct Build {
    const char* lower;
    const char* higher;
  } builds[] = {{"1.4.0", "1.4.0+1"},   {"1.4.0+1", "1.4.0+2"},     {"1.4.0+2", "1.4.0+10"},
                {"1.4.0+1", "1.4.0+01"}, {"1.4.0+9", "1.4.0+a"},      {"1.4.0+a", "1.4.0+a.1"},
                {"1.4.0+a", "1.4.0+b"},  {"1.4.0-rc.1+9", "1.4.0-rc.2"}, {"1.4.0+zz", "1.4.1"}};
  for (const auto& c : builds) {
    EXPECT_EQ(order_sign(compare(*parse_version(c.lower), *parse_version(c.higher))), -1) << c.lower << " < " << c.higher;
  }
}

}  // namespace

}  // namespace update::manifest
