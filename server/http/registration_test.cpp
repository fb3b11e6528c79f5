/*
 * Checks the registration parsers with tables that pair an input with its expected outcome. Push
 * and activity bodies are parsed as JSON, given to the function under test, and the result is
 * turned back into one compact text, with "refused" for none. Since texts are compared, member
 * names, their order and stray members all count. The origin table goes through both the text and
 * the JSON entry point. A failing row does not stop the loop, so one run shows all failing rows.
 */
#include "server/http/registration.hpp"

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace http::registration {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT_TRUE does not end the test: a text that is not JSON is reported here, and the next line
  // must still avoid dereferencing an empty result.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The expected origins are what Node's `URL` (the WHATWG URL Standard) gives
// for each text: its "origin" when the protocol is "https:", else a refusal.
TEST(RelayOrigin, FollowsTheUrlStandardAsNodeDoes) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  // Several rows turn on how a host is normalised. Port 0443 is 443, the https default, and is
  // dropped. The last part of an IPv4 host fills the bytes left: "0x7f.1" is 127 and then 1 in
  // three bytes, and 2130706433 is 0x7f000001. A leading 0 means octal, so 0300.0250 is 192.168,
  // while 09 is no octal number. A host whose last label is numeric is read as IPv4, which is why
  // "foo.09" and "example.0x" are refused.
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com"},
      {"https://relay.example.com/", "https://relay.example.com"},
      {"https://relay.example.com/v1/x?y=1#z", "https://relay.example.com"},
      {"https://Relay.EXAMPLE.com:443/path", "https://relay.example.com"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443"},
      {"https://relay.example.com:0443", "https://relay.example.com"},
      {"https://relay.example.com:", "https://relay.example.com"},
      {"HTTPS://relay.example.com", "https://relay.example.com"},
      {"https:relay.example.com", "https://relay.example.com"},
      {"https:\\\\relay.example.com\\x", "https://relay.example.com"},
      {"https:///relay.example.com", "https://relay.example.com"},
      {"  https://relay.example.com  ", "https://relay.example.com"},
      {"https://rel\tay.exa\nmple.com", "https://relay.example.com"},
      {"https://user:pw@relay.example.com:8443/", "https://relay.example.com:8443"},
      {"https://a@b@relay.example.com", "https://relay.example.com"},
      {"https://@relay.example.com", "https://relay.example.com"},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"http://relay.example.com", std::nullopt},
      {"ftp://relay.example.com", std::nullopt},
      {"relay.example.com", std::nullopt},
      {"https://relay.example.com:65535", "https://relay.example.com:65535"},
      {"https://relay.example.com:65536", std::nullopt},
      {"https://relay.example.com:12a", std::nullopt},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"https://[2001:DB8:0:0:0:0:0:1]", "https://[2001:db8::1]"},
      {"https://[2001:db8:0:1:0:0:0:1]", "https://[2001:db8:0:1::1]"},
      {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]"},
      {"https://[::1", std::nullopt},
      {"https://127.0.0.1", "https://127.0.0.1"},
      {"https://0x7f.1", "https://127.0.0.1"},
      {"https://2130706433", "https://127.0.0.1"},
      {"https://127.1.", "https://127.0.0.1"},
      {"https://0300.0250.0.1", "https://192.168.0.1"},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://256.0.0.1", std::nullopt},
      {"https://1.2.3.09", std::nullopt},
      {"https://example.0x", std::nullopt},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example"},
      {"https://%62%75cher.example", "https://bucher.example"},
      {"https://ex%2Fample.com", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://exa%mple.com", std::nullopt},
      {"https://ex<ample.com", std::nullopt},
      {"https://-leading.example", "https://-leading.example"},
      {"https://a..b.example", "https://a..b.example"},
      {"https://ｅｘａｍｐｌｅ.com", "https://example.com"},
      {"https://ex%00ample.com", std::nullopt},
      {"https://xn--a.example", std::nullopt},
      {"https://localhost:1", "https://localhost:1"},
      {"https://0", "https://0.0.0.0"},
      {"https://1.2.3.4.", "https://1.2.3.4"},
      {"https://foo.09", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(https_origin(c.url), c.origin) << c.url;
    // The same text wrapped in a JSON value must give the same origin as the plain text.
    EXPECT_EQ(relay_origin(json::Value(c.url)), c.origin) << c.url;
  }
  // A number and null are refused, not converted to text.
  EXPECT_EQ(relay_origin(json::Value(5)), std::nullopt);
  EXPECT_EQ(relay_origin(json::Value(nullptr)), std::nullopt);
}

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

std::string stored_push(std::string_view body) {
  auto got = parse_push_registration(parse(body));
  // An accepted value is written as JSON, where even a string would carry quotes, so the bare word
  // cannot be mistaken for a stored value.
  return got ? json::to_compact(*got) : "refused";
}

TEST(PushRegistration, StoresTheRelayFormAndTheLegacyForm) {
  struct Case {
    std::string body;
    std::string stored;
  };
  const std::string key(kKey);
  // 32 bytes are 256 bits: 42 characters of 6 bits and a 43rd with the last 4, so this is the
  // whole key without its "=". The stored form has the padding again. The 43rd character, "8", is
  // 111100 and ends in two unused zero bits; "9" is 111101, which is why the key ending in "h9="
  // is refused.
  const std::string unpadded = key.substr(0, 43);
  // The longest ticket accepted; the row that appends an "x" has 1025 characters and is refused.
  const std::string t1024(1024, 't');
  // Each of these characters takes two bytes in UTF-8, so the text has 1024 characters but 2048
  // bytes. That it is accepted shows that the limit does not count bytes.
  std::string two_byte_1024;
  for (int i = 0; i < 1024; ++i) two_byte_1024 += "\xc3\xa9";
  // Upper case, so that the rows show the token being stored in lower case. Cut to 32 and 31
  // characters it gives the shortest accepted length and one below; the rows of "a" do the same at
  // 200 and 201. The row of 31 "a" and a "g" has an allowed length, so only the letter can refuse
  // it.
  const std::string hex64 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  // A relay of null, 0 or "" counts as absent and the token is read; {}, [], true, 1 and "x"
  // choose the relay form, so a good token beside them does not help. "Sandbox" with a capital,
  // like a missing environment, is stored as "production". Events that are not an object, or give
  // no usable switch, are left out without refusing the body.
  const Case cases[] = {
      {R"({"relay":{"url":"https://Relay.example.com:443/v1/?q#f","ticket":"T 1"},"key":")" + key + "\"}",
       R"({"key":")" + key + R"(","relayUrl":"https://relay.example.com","ticket":"T 1"})"},
      {R"({"relay":{"url":"https://relay.example.com:8443","ticket":"t"},"key":")" + unpadded + "\"}",
       R"({"key":")" + key + R"(","relayUrl":"https://relay.example.com:8443","ticket":"t"})"},
      {R"({"relay":{"url":"https://r.example","ticket":")" + t1024 + R"("},"key":")" + key + "\"}",
       R"({"key":")" + key + R"(","relayUrl":"https://r.example","ticket":")" + t1024 + "\"}"},
      {R"({"relay":{"url":"https://r.example","ticket":")" + two_byte_1024 + R"("},"key":")" + key + "\"}",
       R"({"key":")" + key + R"(","relayUrl":"https://r.example","ticket":")" + two_byte_1024 + "\"}"},
      {R"({"relay":{"url":"https://r.example","ticket":")" + t1024 + R"(x"},"key":")" + key + "\"}", "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":""},"key":")" + key + "\"}", "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":7},"key":")" + key + "\"}", "refused"},
      {R"({"relay":{"url":"http://r.example","ticket":"t"},"key":")" + key + "\"}", "refused"},
      {R"({"relay":{"url":5,"ticket":"t"},"key":")" + key + "\"}", "refused"},
      {R"({"relay":{"ticket":"t"},"key":")" + key + "\"}", "refused"},
      // Keys: 31 and 33 bytes, URL-safe letters, white space, padding that is
      // half there, non-zero trailing bits, no key.
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd_h8="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMU FRYXGBkaGxwdHh8="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9="})",
       "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"}})", "refused"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":32})", "refused"},
      // The relay member decides the form.
      {R"({"relay":{},"token":")" + hex64 + "\"}", "refused"},
      {R"({"relay":true,"token":")" + hex64 + "\"}", "refused"},
      {R"({"relay":1,"token":")" + hex64 + "\"}", "refused"},
      {R"({"relay":"x","token":")" + hex64 + "\"}", "refused"},
      {R"({"relay":[],"token":")" + hex64 + "\"}", "refused"},
      {R"({"relay":false})", "refused"},
      {R"({"relay":null,"token":"  )" + hex64 + R"( ","environment":"sandbox"})",
       R"({"environment":"sandbox","token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})"},
      {R"({"relay":0,"token":")" + hex64.substr(0, 32) + R"(","environment":"Sandbox"})",
       R"({"environment":"production","token":"0123456789abcdef0123456789abcdef"})"},
      {R"({"relay":"","token":")" + hex64.substr(0, 32) + "\"}",
       R"({"environment":"production","token":"0123456789abcdef0123456789abcdef"})"},
      {R"({"token":")" + hex64.substr(0, 31) + "\"}", "refused"},
      {R"({"token":")" + std::string(201, 'a') + "\"}", "refused"},
      {R"({"token":")" + std::string(200, 'a') + "\"}",
       R"({"environment":"production","token":")" + std::string(200, 'a') + "\"}"},
      {R"({"token":")" + std::string(31, 'a') + "g\"}", "refused"},
      {R"({"token":5})", "refused"},
      {R"({})", "refused"},
      {R"([1])", "refused"},
      {R"("text")", "refused"},
      // Event switches: only the four names with booleans.
      {R"({"token":")" + hex64.substr(0, 32) + R"(","events":{"alarm":false,"paused":"no","other":true,"update":true}})",
       R"({"environment":"production","events":{"alarm":false,"update":true},"token":"0123456789abcdef0123456789abcdef"})"},
      {R"({"token":")" + hex64.substr(0, 32) + R"(","events":{}})",
       R"({"environment":"production","token":"0123456789abcdef0123456789abcdef"})"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":")" + key + R"(","events":[false]})",
       R"({"key":")" + key + R"(","relayUrl":"https://r.example","ticket":"t"})"},
      {R"({"relay":{"url":"https://r.example","ticket":"t"},"key":")" + key + R"(","events":{"completed":false}})",
       R"({"events":{"completed":false},"key":")" + key + R"(","relayUrl":"https://r.example","ticket":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_push(c.body), c.stored) << c.body;
}

// Keeps the order in which the parser returned the changes, so that order is tested too. An
// accepted body without changes would give an empty text, which the rows expecting "refused" for
// {} and {"other":1} would catch.
std::string changes(std::string_view body) {
  auto got = parse_activity_registration(parse(body));
  if (!got) return "refused";
  std::string out;
  // The test is on the optional, not on the JSON inside it: an empty optional means removal.
  for (const auto& [name, value] : *got) out += name + "=" + (value ? json::to_compact(*value) : "remove") + ";";
  return out;
}

TEST(ActivityRegistration, TakesStartAndUpdateOrRefusesTheWholeBody) {
  struct Case {
    std::string body;
    std::string changes;
  };
  // Null removes a registration, but false, {} and a bare URL text are refused. The second row
  // names update first and still expects start first. One bad half refuses everything, as in the
  // row with a good start and an "http" update. Unknown members are ignored, yet are not enough
  // alone.
  const Case cases[] = {
      {R"({"start":null})", "start=remove;"},
      {R"({"update":null,"start":null})", "start=remove;update=remove;"},
      {R"({"update":{"url":"https://r.example:8443/a/b?c","ticket":"u"},"other":1})",
       R"(update={"relayUrl":"https://r.example:8443","ticket":"u"};)"},
      {R"({"start":{"url":"https://r.example","ticket":"s"},"update":{"url":"https://r.example","ticket":"u"}})",
       R"(start={"relayUrl":"https://r.example","ticket":"s"};update={"relayUrl":"https://r.example","ticket":"u"};)"},
      {R"({"start":{"url":"https://r.example","ticket":"s"},"update":{"url":"http://r.example","ticket":"u"}})",
       "refused"},
      {R"({"start":{"url":"https://r.example","ticket":""}})", "refused"},
      {R"({"start":{}})", "refused"},
      {R"({"start":false})", "refused"},
      {R"({"update":"https://r.example"})", "refused"},
      {R"({})", "refused"},
      {R"({"other":1})", "refused"},
      {R"(null)", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(changes(c.body), c.changes) << c.body;
}

}  // namespace
}  // namespace http::registration
