/*
 * Exercises token signing and verification, the base64url and HMAC functions beneath them, and the
 * lookup of a token in request headers, cookies and a socket.io target. Hand-made tokens come from
 * a helper that signs whatever header and claims it is given, so a malformed token can still carry
 * a correct tag and reach the check under test. Most tests are tables of input and expected result
 * run through one loop, with the input or a label printed on failure in several of them. One test
 * runs the system's Python to compare both directions with PyJWT and fails when that package is
 * absent.
 */
#include "server/pairing/auth.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "server/pairing/secure.hpp"

namespace pairing_auth_test {

// The 64 digits are used as text, so the HMAC key is 64 bytes long and not the 32 bytes they would
// decode to.
const std::string kKey = "3f5a0c6e9b1d4f7a2c8e0b3d6f9a1c4e7b0d3f6a9c2e5b8d1f4a7c0e3b6d9f2a";

// Encodes any text as it stands, so broken JSON can be made into a well-formed segment.
std::string seg(std::string_view json) { return secure::base64url(json); }

// A token with the given header and claims, signed (or not) under `key`.
std::string forge(std::string_view header, std::string_view claims, std::string_view key = kKey) {
  // The tag covers both encoded segments and the dot between them. It is computed after the header
  // and claims are chosen, so a refusal of a forged token under the right key comes from its
  // content and not from its tag.
  std::string input = seg(header) + "." + seg(claims);
  return input + "." + secure::base64url(secure::hmac_sha256(key, input));
}

// Byte for byte the header that sign writes: the layout test compares the first segment with this
// text, so member order and spacing matter.
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kClaims = R"({"deviceId":"dev-1","deviceName":"Phone","iat":1700000000})";

TEST(Base64url, StrictDecoding) {
  EXPECT_EQ(secure::base64url_decode("TWFu"), "Man");
  EXPECT_EQ(secure::base64url_decode("TWE"), "Ma");
  EXPECT_EQ(secure::base64url_decode("TQ"), "M");
  EXPECT_EQ(secure::base64url_decode(""), "");
  // The characters stand for 62, 63 and 60, which is 111110 111111 111100: the bytes fb and ff,
  // then two zero bits left over.
  EXPECT_EQ(secure::base64url_decode("-_8"), std::string("\xfb\xff", 2));
  // "TR" ends in 17, or 010001, whose low four bits belong to no byte and are not zero; "TWF"
  // leaves the two bits 01 in the same way. "T" and "TWFuT" have a length of 1 modulo 4.
  for (const char* bad : {"TQ==", "TWE=", "T", "TWFuT", "TR", "TWF", "+/8", "TW u", "TW\nu"})
    EXPECT_FALSE(secure::base64url_decode(bad)) << bad;  // padding, length, stray bits, alphabet
  // Lengths 0 to 39 reach the three possible remainders modulo 3, and the multiplier spreads the
  // values so that bytes above 0x7f occur too.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 37 + n));
    EXPECT_EQ(secure::base64url_decode(secure::base64url(bytes)), bytes);
  }
}

TEST(Hmac, KnownAnswersWithAlternatingKeys) {
  // RFC 4231 test cases 2 and 6 (a key longer than the block), twice each in
  // turn, so that a key prepared for one call never leaks into the next.
  const std::string long_key(131, '\xaa');
  // The second round puts the short key directly after the long one, an order that a single round
  // would not reach.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(secure::hex(secure::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(secure::hex(secure::hmac_sha256(long_key, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  }
}

TEST(DeviceToken, SignedTokenHasTheFixedLayoutAndVerifies) {
  // The name holds a two-byte UTF-8 letter and quotation marks: the letter must stay as raw bytes
  // in the claims while the quotes are escaped.
  const auto token = auth::sign(kKey, "dev-1", "Ph\xc3\xb6ne \"A\"", 1700000000);
  const auto first = token.find('.');
  EXPECT_EQ(token.substr(0, first), seg(kHs256));
  const auto second = token.find('.', first + 1);
  EXPECT_EQ(secure::base64url_decode(token.substr(first + 1, second - first - 1)),
            R"({"deviceId":"dev-1","deviceName":"Phöne \"A\"","iat":1700000000})");
  // Ten groups of three bytes give 40 characters and the last two bytes give 3 more.
  EXPECT_EQ(token.size() - second - 1, 43u);  // 32 bytes, unpadded
  // The clock reads 0, long before the token's iat, and the token is still accepted: iat does not
  // limit when a token is valid.
  EXPECT_EQ(auth::verify(kKey, token, 0), "dev-1");
  EXPECT_EQ(auth::verify(kKey, token, 4102444800), "dev-1");  // years later
  EXPECT_FALSE(auth::verify(kKey + "x", token, 0));
  // A long secret taken over from an earlier install works the same.
  // So does an empty one read from a hand-edited state file.
  EXPECT_EQ(auth::verify("", auth::sign("", "d", "n", 0), 0), "d");
  // An empty secret is a key like another, not a wildcard: a tag made under "x" does not match it.
  EXPECT_FALSE(auth::verify("", auth::sign("x", "d", "n", 0), 0));
  const std::string long_key(200, 'k');
  // The key is longer than the 64-byte block of SHA-256, and the iat lies before 1970.
  EXPECT_EQ(auth::verify(long_key, auth::sign(long_key, "d", "n", -5), 0), "d");
}

TEST(DeviceToken, ForgedTokensAreRefused) {
  const auto good = forge(kHs256, kClaims);
  // The unaltered token must pass first; otherwise the refusals below would prove nothing about
  // the change made in each case.
  ASSERT_EQ(auth::verify(kKey, good, 1700000000), "dev-1");
  const auto tag_at = good.rfind('.');
  std::string wrong_tag = good;
  // Alters the fifth character of the tag, which still decodes to 32 bytes, so the comparison
  // itself must refuse it. The last character would be a poor choice: two of its six bits are
  // unused, and setting them fails in the decoder instead.
  wrong_tag[tag_at + 5] = wrong_tag[tag_at + 5] == 'A' ? 'B' : 'A';
  const std::string input = seg(kHs256) + "." + seg(kClaims);
  // The correct tag for the unaltered input, used by the cases that change only how a segment is
  // encoded or how long the tag is.
  const auto tag = secure::hmac_sha256(kKey, input);
  struct Case {
    const char* why;
    std::string token;
    // The cases below leave this default in place, so an exp of 1700000000 has just been reached
    // and an nbf of 1700000001 is one second away.
    std::int64_t now = 1700000000;
  };
  // Cases built by forge under the test key carry a matching tag, which leaves the header or
  // claims as the reason for refusal. The 31-byte and 33-byte tags agree with the correct one over
  // their common length, so comparing a prefix would wrongly accept them.
  const std::vector<Case> cases = {
      {"wrong tag", wrong_tag},
      {"other key", forge(kHs256, kClaims, "another")},
      {"claims changed", seg(kHs256) + "." + seg(R"({"deviceId":"dev-2","deviceName":"Phone","iat":1700000000})") +
                             good.substr(tag_at)},
      {"alg none unsigned", seg(R"({"alg":"none"})") + "." + seg(kClaims) + "."},
      {"alg none signed", forge(R"({"alg":"none"})", kClaims)},
      {"alg lower case", forge(R"({"alg":"hs256"})", kClaims)},
      {"alg HS512", forge(R"({"alg":"HS512","typ":"JWT"})", kClaims)},
      {"alg twice", forge(R"({"alg":"HS256","alg":"HS256"})", kClaims)},
      {"alg missing", forge(R"({"typ":"JWT"})", kClaims)},
      {"alg not text", forge(R"({"alg":256})", kClaims)},
      {"header not an object", forge(R"(["HS256"])", kClaims)},
      {"header trailing", forge(R"({"alg":"HS256"} x)", kClaims)},
      {"padded header", seg(kHs256) + "==." + seg(kClaims) + "." + secure::base64url(tag)},
      {"padded tag", input + "." + secure::base64url(tag) + "="},
      {"standard alphabet", input + "." + [&] {
         // Rewrites the tag in the standard base64 alphabet, whose two differing characters the
         // strict decoder must refuse.
         auto t = secure::base64url(tag);
         for (auto& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
         // A tag that happens to hold neither character would come out unchanged and be valid, so
         // a plus sign is added to keep the case meaningful.
         return t + (t.find_first_of("+/") == std::string::npos ? "+" : "");
       }()},
      {"tag of 31 bytes", input + "." + secure::base64url(std::span(tag.data(), 31))},
      {"tag of 33 bytes", input + "." + secure::base64url(std::string(reinterpret_cast<const char*>(tag.data()), 32) + "x")},
      {"empty header", "." + seg(kClaims) + "." + secure::base64url(tag)},
      {"empty claims", forge(kHs256, "")},
      {"empty tag", input + "."},
      {"two segments", input},
      {"four segments", good + ".x"},
      {"claims not JSON", forge(kHs256, "{deviceId:1}")},
      {"claims not an object", forge(kHs256, R"(["dev-1"])")},
      {"expired", forge(kHs256, R"({"deviceId":"dev-1","exp":1700000000})")},
      {"long expired", forge(kHs256, R"({"deviceId":"dev-1","exp":-9223372036854775808})")},
      {"not yet valid", forge(kHs256, R"({"deviceId":"dev-1","nbf":1700000001})")},
      {"device id empty", forge(kHs256, R"({"deviceId":"","deviceName":"x"})")},
      {"device id number", forge(kHs256, R"({"deviceId":7})")},
      {"device id missing", forge(kHs256, R"({"deviceName":"x"})")},
  };
  for (const auto& c : cases) EXPECT_FALSE(auth::verify(kKey, c.token, c.now)) << c.why;
}

TEST(DeviceToken, TimeClaimsAtTheirEdges) {
  struct Case {
    std::string claims;
    bool accepted;
  };
  // The clock is 1000 for each case. Reaching exp refuses and reaching nbf accepts, so 1000 is
  // refused as exp but accepted as nbf. The values 1e2, 999.5 and "5" would all be in the past if
  // they were read as times; acceptance shows that they are ignored.
  const Case cases[] = {
      {R"({"deviceId":"d","exp":1001})", true},
      {R"({"deviceId":"d","exp":1000})", false},
      {R"({"deviceId":"d","nbf":1000})", true},
      {R"({"deviceId":"d","nbf":1001})", false},
      {R"({"deviceId":"d","exp":1e2})", true},     // not an integer: ignored
      {R"({"deviceId":"d","exp":999.5})", true},   // a fraction: ignored
      {R"({"deviceId":"d","exp":"5"})", true},
      {R"({"deviceId":"d","exp":9223372036854775808})", true},  // beyond 64 bits: ignored
      {R"({"deviceId":"d","nbf":9223372036854775807})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::verify(kKey, forge(kHs256, c.claims), 1000).has_value(), c.accepted) << c.claims;
  // Other header members, in any order, are ignored.
  EXPECT_EQ(auth::verify(kKey, forge(R"({"typ":"other","alg":"HS256","kid":"k1"})", kClaims), 0), "dev-1");
}

// Runs a shell command and returns its standard output without trailing line ends. The exit status
// is dropped and a failed start gives an empty string, so a caller that needs output must check
// for it.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  // Longer output arrives in pieces of up to 511 characters, which are joined in order.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// An independent JWT implementation agrees in both directions.
TEST(DeviceToken, AgreesWithPyJwt) {
  // The system's Python, where the Debian package python3-jwt lives.
  const std::string have = run("/usr/bin/python3 -c 'import jwt; print(jwt.__version__)' 2>/dev/null");
  ASSERT_FALSE(have.empty()) << "python3-jwt is not installed (scripts/ensure-deps installs it)";
  // The apostrophe in the name cannot break the shell quoting below: it reaches the command only
  // inside a base64url segment, and the key is plain hexadecimal digits.
  const auto ours = auth::sign(kKey, "0c7f4a4e-3c1b-4d7e-9a51-2f8b6c0d9e11", "Ann's phone", 1700000123);
  // PyJWT checks the signature before it returns the claims, and sorted keys make the printed text
  // comparable as a whole.
  const std::string decoded = run("/usr/bin/python3 -c 'import jwt,sys,json; print(json.dumps(jwt.decode(sys.argv[1], sys.argv[2], "
                                  "algorithms=[\"HS256\"]), sort_keys=True))' '" + ours + "' '" + kKey + "'");
  EXPECT_EQ(decoded, R"({"deviceId": "0c7f4a4e-3c1b-4d7e-9a51-2f8b6c0d9e11", "deviceName": "Ann's phone", "iat": 1700000123})");
  // A token that sign did not write, so verify must not depend on the exact bytes of its own
  // layout.
  const std::string theirs = run(
      "/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({\"deviceId\": \"0c7f4a4e-3c1b-4d7e-9a51-2f8b6c0d9e11\", "
      "\"deviceName\": \"Tablet\", \"iat\": 1700000123}, sys.argv[1], algorithm=\"HS256\"))' '" + kKey + "'");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(auth::verify(kKey, theirs, 1700000200), "0c7f4a4e-3c1b-4d7e-9a51-2f8b6c0d9e11");
  // Its exp lies 100 seconds before the time passed to verify below.
  const std::string expired = run(
      "/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({\"deviceId\": \"x\", \"exp\": 1700000100}, sys.argv[1], "
      "algorithm=\"HS256\"))' '" + kKey + "'");
  EXPECT_FALSE(auth::verify(kKey, expired, 1700000200));
  // Signed with the right key but another algorithm, so the key alone must not be enough.
  const std::string hs512 = run(
      "/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({\"deviceId\": \"x\"}, sys.argv[1], algorithm=\"HS512\"))' '" +
      kKey + "'");
  EXPECT_FALSE(auth::verify(kKey, hs512, 0));
}

// The header lines are views of the characters passed in, so the arguments must outlive the
// result; the string literals used here do. Taking C strings also ends a value at its first NUL.
std::vector<auth::HeaderLine> headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<auth::HeaderLine> out;
  for (auto [n, v] : list) out.push_back({n, v});
  return out;
}

TEST(RequestToken, AuthorizationHeaderThenCookie) {
  struct Case {
    std::vector<auth::HeaderLine> headers;
    std::optional<std::string> token;
  };
  // A Bearer header without a token, with another scheme, without a separator or with non-ASCII
  // bytes falls back to the cookie. The first Authorization header decides: a Bearer one after a
  // Basic one is not used. The order of Cookie and Authorization does not matter.
  const Case cases[] = {
      {headers({{"Authorization", "Bearer    tok   "}}), "tok"},
      {headers({{"authorization", "bearer\ttok"}}), "tok"},
      {headers({{"AUTHORIZATION", "BeArEr tok"}}), "tok"},
      {headers({{"Authorization", "Bearer"}, {"Cookie", "auth_token=c"}}), "c"},
      {headers({{"Authorization", "Bearer   "}, {"Cookie", "auth_token=c"}}), "c"},
      {headers({{"Authorization", "Basic tok"}, {"Cookie", "auth_token=c"}}), "c"},
      {headers({{"Authorization", "Bearertok"}, {"Cookie", "auth_token=c"}}), "c"},
      {headers({{"Authorization", "Bearer t\xc3\xb6k"}, {"Cookie", "auth_token=c"}}), "c"},
      {headers({{"Authorization", "Basic x"}, {"Authorization", "Bearer second"}}), std::nullopt},
      {headers({{"Cookie", "auth_token=c"}, {"Authorization", "Bearer h"}}), "h"},
      {headers({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::request_token(c.headers), c.token);
}

TEST(RequestToken, Cookies) {
  struct Case {
    std::vector<auth::HeaderLine> headers;
    std::optional<std::string> value;
  };
  // Blanks around name and value are dropped, %20 is decoded, and a plus sign stays a plus sign. A
  // pair without "=" is passed over, and so is a value with raw non-ASCII bytes, while "x=y" shows
  // the split at the first "=". The byte %ff is not valid UTF-8 and becomes U+FFFD; %zz is no
  // escape and stays as written.
  const Case cases[] = {
      {headers({{"Cookie", "a=1;  auth_token =  to%20ken+x ; b=2"}}), "to ken+x"},
      {headers({{"Cookie", "auth_token="}}), ""},
      {headers({{"Cookie", "AUTH_TOKEN=x"}}), std::nullopt},
      {headers({{"Cookie", "a=1"}, {"cookie", "auth_token=second"}}), "second"},
      {headers({{"Cookie", "auth_token"}, {"Cookie", "auth_token=x=y"}}), "x=y"},
      {headers({{"Cookie", "auth_token=\xc3\xa9"}, {"Cookie", "auth_token=plain"}}), "plain"},
      {headers({{"Cookie", "auth_token=%ff%zz"}}), "\xef\xbf\xbd%zz"},
      {headers({{"Cookie", "auth_token=first; auth_token=second"}}), "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::cookie(c.headers, "auth_token"), c.value);
}

TEST(SocketToken, QueryThenCookie) {
  // The cookie is present in every case of the table, so a fallback shows up as its value instead
  // of as no token.
  const auto cookie = headers({{"Cookie", "auth_token=from-cookie"}});
  struct Case {
    const char* target;
    std::optional<std::string> token;
  };
  // Unlike in a cookie, a plus sign in the query means a space, so a literal one is sent as %2B.
  // Parameter names are decoded before they are compared, which is why to%6Ben matches, and their
  // case counts.
  const Case cases[] = {
      {"/socket.io/?EIO=4&transport=polling&token=a+b%2Bc", "a b+c"},
      {"/socket.io/?token=&token=second", "from-cookie"},
      {"/socket.io/?Token=x", "from-cookie"},
      {"/socket.io/?&&token", "from-cookie"},
      {"/socket.io/?to%6Ben=enc", "enc"},
      {"/socket.io/", "from-cookie"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::socket_token(c.target, cookie), c.token) << c.target;
  // With no matching parameter and no headers, neither source has a token.
  EXPECT_EQ(auth::socket_token("/socket.io/?x=1", {}), std::nullopt);
}

}  // namespace pairing_auth_test
