/*
 * Checks the line shown to the user for a reply of the pairing-window route, without any server:
 * each case builds a reply by hand and passes it to `pairing_line`. The status decides between a
 * line and a refusal, and only then does the body choose the wording.
 */
#include "server/local/pair.hpp"

#include <gtest/gtest.h>

namespace {

// Expected for every successful reply whose body gives no usable number of seconds.
constexpr const char* kUntil = "Pairing window open until a device pairs: pair it from the app now.";

TEST(PairingLine, TellsTheWindowFromTheAnswer) {
  struct Case {
    const char* body;
    const char* line;
  };
  // Only a JSON integer that fits a signed 64-bit value counts as seconds: 9223372036854775807 is
  // printed, one more falls back to `kUntil`, and so do 120.0 and the text "120". Zero is a real
  // count, not a missing one.
  const Case cases[] = {
      {R"({"status":"ok","window":{"open":true,"expiresAt":1,"remainingSeconds":120,"restrictedToFingerprint":null}})",
       "Pairing window open for 120 s: pair the new device from the app now."},
      {R"({"window":{"remainingSeconds":9223372036854775807}})",
       "Pairing window open for 9223372036854775807 s: pair the new device from the app now."},
      {R"({"window":{"remainingSeconds":0}})", "Pairing window open for 0 s: pair the new device from the app now."},
      {R"({"window":{"open":true,"expiresAt":null,"remainingSeconds":null}})", kUntil},
      {R"({"window":{"remainingSeconds":90.5}})", kUntil},
      {R"({"window":{"remainingSeconds":120.0}})", kUntil},
      {R"({"window":{"remainingSeconds":"120"}})", kUntil},
      {R"({"window":{"remainingSeconds":9223372036854775808}})", kUntil},
      {R"({"window":{}})", kUntil},
      {R"({"window":[120]})", kUntil},
      {R"({"status":"ok"})", kUntil},
      {R"([{"window":{"remainingSeconds":120}}])", kUntil},
      {"not json", kUntil},
      {"", kUntil},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto line = local::pairing_line({200, c.body});
    ASSERT_TRUE(line.has_value()) << line.error().chain();
    EXPECT_EQ(*line, c.line);
  }
  // 299 is the last code of the success range, so together with 200 it covers both ends.
  auto other_2xx = local::pairing_line({299, R"({"window":{"remainingSeconds":5}})"});
  ASSERT_TRUE(other_2xx.has_value());
  EXPECT_EQ(*other_2xx, "Pairing window open for 5 s: pair the new device from the app now.");
}

TEST(PairingLine, AnyOtherStatusIsARefusalWithoutTheBody) {
  struct Case {
    unsigned status;
    const char* error;
  };
  // 199 and 300 lie just outside the success range; 199 and 599 also have no standard phrase.
  const Case cases[] = {
      {403, "the server refused: 403 Forbidden"},
      {404, "the server refused: 404 Not Found"},
      {500, "the server refused: 500 Internal Server Error"},
      {300, "the server refused: 300 Multiple Choices"},
      {199, "the server refused: 199 <unknown status code>"},
      {599, "the server refused: 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // The body holds a valid 120 seconds, so a reading that looked at it before the status would
    // fail here.
    auto line = local::pairing_line({c.status, R"({"error":"loopback only","window":{"remainingSeconds":120}})"});
    ASSERT_FALSE(line.has_value()) << c.status;
    EXPECT_EQ(line.error().chain(), c.error);
  }
}

}  // namespace
