/*
 * Checks the relay protocol without reaching a relay: sealed payloads are opened again, bodies are
 * compared as exact text, and answers and registrations are read from literals. `open_sealed`
 * plays the device's part, taking apart the layout that `encrypt` builds. Only the RelayClient
 * test needs a runtime, and both of its URLs are turned down before a connection is tried.
 */
#include "server/push/relay.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <set>

#include "json/value.hpp"
#include "server/push/base64.hpp"
#include "server/runtime/testing.hpp"

namespace push {
namespace {

// Padded standard Base64 of 32 bytes, the one form `encrypt` accepts. The refused keys further
// down are variations on it.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Opens what `encrypt` sealed, as a device would: nonce, ciphertext, tag.
std::optional<std::string> open_sealed(std::string_view key, std::string_view sealed) {
  auto raw = base64::decode(sealed, base64::Padding::required);
  auto k = base64::decode(key, base64::Padding::required);
  // 28 is the 12-byte nonce plus the 16-byte tag. Anything shorter cannot hold both, and the
  // unsigned subtraction below would wrap around.
  if (!raw || !k || raw->size() < 28) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  const std::size_t n = raw->size() - 28;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The chain stops at the first failing step. The tag has to be set before the final call, which
  // compares it; a wrong key or a changed byte shows up there and nowhere earlier.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()),
                               bytes) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + 12,
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(bytes + 12 + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  // Reached whether or not the opening worked, so the context is freed in both cases.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST(Encrypt, SealsWithTheDeviceKeyAndAFreshNonceEachTime) {
  const std::string plaintext = R"({"title":"A","body":"B \u25B6","event":"completed"})";
  std::set<std::string> nonces;
  for (int i = 0; i < 50; ++i) {
    auto sealed = encrypt(kKey, plaintext);
    ASSERT_TRUE(sealed);
    auto raw = base64::decode(*sealed, base64::Padding::required);
    ASSERT_TRUE(raw);
    // The ciphertext is as long as the plaintext, so nonce and tag account for all the extra
    // bytes.
    EXPECT_EQ(raw->size(), plaintext.size() + 28);
    nonces.insert(raw->substr(0, 12));
    EXPECT_EQ(open_sealed(kKey, *sealed), plaintext);
  }
  // A set drops duplicates, so 50 entries after 50 rounds means that no nonce came twice.
  EXPECT_EQ(nonces.size(), 50u);
  // A different key does not open it.
  auto sealed = encrypt(kKey, plaintext);
  // This key has the right form and length too, so the refusal comes from the tag check.
  EXPECT_EQ(open_sealed("HwECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", *sealed), std::nullopt);
  auto empty = encrypt(kKey, "");
  ASSERT_TRUE(empty);
  // Nonce and tag alone make 28 bytes, which is ten Base64 groups of four characters.
  EXPECT_EQ(empty->size(), 40u);
}

// The 31-byte and 34-byte keys are padded correctly, so it takes the length check to refuse them.
// The one with trailing bits differs from a good key only in bits that belong to no byte; a
// lenient decoder would accept it.
TEST(Encrypt, RefusesKeysThatAreNotCanonicalBase64OfThirtyTwoBytes) {
  for (std::string_view key : {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",     // no padding
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=",    // URL-safe
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd_h8=",
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",    // 31 bytes
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==",  // 34 bytes
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=",    // trailing bits
                               ""})
    EXPECT_EQ(encrypt(key, "x"), std::nullopt) << key;
}

// Comparing whole strings pins the key order, which comparing parsed objects would miss. The
// accented letter is expected as it is, not as an escape.
TEST(RelayBodies, KeepTheirKeyOrderAndLeaveOutWhatIsAbsent) {
  const Ticket t{"https://r.example", "tk\u00e9"};
  EXPECT_EQ(push_body(t, "CT", std::nullopt), "{\"ticket\":\"tk\u00e9\",\"ciphertext\":\"CT\"}");
  EXPECT_EQ(push_body(t, "CT", std::string("piece")), R"({"ticket":"tk)" "\u00e9" R"(","ciphertext":"CT","collapseId":"piece"})");

  // Apart from the ticket and progress everything is left at its default, so the expected text
  // also fixes those: an update, running, with the spindle.
  ActivitySend plain;
  plain.ticket = t;
  plain.message.content_state.progress = 1.0;
  EXPECT_EQ(activity_body(plain),
            "{\"ticket\":\"tk\u00e9\",\"event\":\"update\",\"contentState\":{\"phase\":\"running\",\"progress\":1.0,"
            "\"estimatedEnd\":null,\"reason\":null,\"tool\":\"spindle\"}}");
  ActivitySend full = plain;
  full.message.event = ActivityEvent::end;
  full.message.content_state = ContentState{Phase::paused, 0.667, 1700000000, "Tool change", Tool::laser, 2, 4};
  // A false flag must still be written; only an absent one is left out.
  full.message.urgent = false;
  full.message.stale_date = 1700000300;
  full.message.dismissal_date = 1700000900;
  EXPECT_EQ(activity_body(full),
            "{\"ticket\":\"tk\u00e9\",\"event\":\"end\",\"contentState\":{\"phase\":\"paused\",\"progress\":0.667,"
            "\"estimatedEnd\":1700000000,\"reason\":\"Tool change\",\"tool\":\"laser\",\"piece\":2,\"pieceCount\":4},"
            "\"urgent\":false,\"staleDate\":1700000300,\"dismissalDate\":1700000900}");
  // JSON has no NaN, and null keeps the body readable for a parser.
  ActivitySend nan = plain;
  nan.message.content_state.progress = std::nan("");
  EXPECT_NE(activity_body(nan).find("\"progress\":null"), std::string::npos);
}

TEST(RelayAnswer, TakesTheReasonThenTheErrorThenNothing) {
  // A "reason" of the wrong type gives way to "error". An array that merely contains the word is
  // no object, so it gives nothing, like plain text or an empty body.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"reason":"Unregistered","error":"x"})", "Unregistered"},
      {R"({"reason":5,"error":"BadTicket"})", "BadTicket"},
      {R"({"error":5})", ""},
      {R"(["reason"])", ""},
      {"plain text", ""},
      {"", ""},
  };
  for (const auto& [body, text] : cases) EXPECT_EQ(answer_text(body), text) << body;
}

TEST(Ticket, ComesOnlyFromStringRelayUrlAndTicket) {
  // The spaces and the trailing slash come through untouched, since reading a registration does
  // not tidy the URL.
  EXPECT_EQ(Ticket::from_registration(json::Value{{"relayUrl", " https://x/ "}, {"ticket", "t"}}),
            (Ticket{" https://x/ ", "t"}));
  EXPECT_EQ(Ticket::from_registration(json::Value{{"relayUrl", "https://x"}}), std::nullopt);
  EXPECT_EQ(Ticket::from_registration(json::Value{{"relayUrl", "https://x"}, {"ticket", 1}}), std::nullopt);
  // A registration without the relay members gives no ticket, even though it holds a token of its
  // own.
  EXPECT_EQ(Ticket::from_registration(json::Value{{"token", "ab"}, {"environment", "sandbox"}}), std::nullopt);
  EXPECT_EQ(Ticket::from_registration(json::Value("https://x")), std::nullopt);
}

TEST(RelayClient, NeverContactsARelayThatIsNotHttpsAndNamesBadUrls) {
  auto runtime = rt::testing::make_runtime();
  RelayClient client = RelayClient::make_default();
  // Well formed, so it gets past parsing and is stopped by the scheme check. Status 0 marks an
  // answer that came from the client itself.
  auto plain = runtime->block_on(client.send("http://127.0.0.1:9", "/v1/push", "{}"));
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.text.find("not https"), std::string::npos) << plain.text;
  // The space in the host makes the parse fail, before the scheme is looked at. Only the presence
  // of a text is checked, as part of the wording comes from the URL library.
  auto bad = runtime->block_on(client.send("https://exa mple", "/v1/push", "{}"));
  EXPECT_EQ(bad.status, 0);
  EXPECT_FALSE(bad.text.empty());
}

}  // namespace
}  // namespace push
