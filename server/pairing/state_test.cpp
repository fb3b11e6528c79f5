/*
 * Drives the pairing state machine without timers, disk or network. Each call that depends on time
 * gets the time as an argument, and what should happen outside is appended to `effects` in order,
 * so a test can compare whole sequences. Where the service would run a timer, the test itself
 * calls `expire_pending`, `purge_pending` or `close_window`. `take` empties the list between
 * steps; details of a single effect must be read with `find` before that.
 */
#include "server/pairing/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/pairing/auth.hpp"
#include "server/timefmt.hpp"

namespace pairing_state_test {

using pairing::PairingError;
using pairing::PairingState;
using pairing::Resolution;
using pairing::WindowReason;
namespace effect = pairing::effect;

// Milliseconds, and a whole number of seconds, so T0 / 1000 gives the time in seconds for
// `auth::verify` without rounding.
constexpr std::int64_t T0 = 1'700'000'000'000;
const std::string kSecret(64, 'a');

state::Device device(std::string id, std::string fingerprint = "fp") {
  state::Device d;
  d.device_id = std::move(id);
  d.device_name = "Device " + d.device_id;
  d.issued_at = timefmt::iso(T0);
  d.fingerprint = std::move(fingerprint);
  return d;
}

// The ids are dev-0, dev-1 and so on, which the tests use as approvers. The count matters at boot:
// with 0 devices the pairing window opens without expiry, with 1 or more it stays closed unless a
// request is waiting.
state::CoreState core_with(std::size_t devices) {
  state::CoreState c;
  c.secret = kSecret;
  c.server_id = "server";
  for (std::size_t i = 0; i < devices; ++i) c.paired_devices.push_back(device("dev-" + std::to_string(i)));
  return c;
}

// The names of the effects, in order.
std::vector<std::string> names(const std::vector<pairing::Effect>& effects) {
  // Indexed by the variant's alternative number, so the names must stand in the order of the
  // alternatives of `pairing::Effect`, one for each. After a reorder there, the tests would
  // compare the wrong names.
  static const char* n[] = {"Save", "Changed", "CloseWindowAt", "ExpireAt", "PurgeAt", "Resolve", "NewRequest", "NewDevice"};
  std::vector<std::string> out;
  for (const auto& e : effects) out.emplace_back(n[e.index()]);
  return out;
}

// Clearing makes the next comparison see just the effects of the calls in between. It also ends
// the life of any reference that `find` returned.
std::vector<std::string> take(PairingState& s) {
  auto out = names(s.effects);
  s.effects.clear();
  return out;
}

// Returns the first effect of type E as a reference into the list, valid until the list is cleared
// or grows. A missing effect throws, which fails the test at once.
template <class E>
const E& find(const std::vector<pairing::Effect>& effects) {
  for (const auto& e : effects)
    if (const auto* x = std::get_if<E>(&e)) return *x;
  throw std::runtime_error("effect not found");
}

using V = std::vector<std::string>;

TEST(PairingState, FirstDeviceIsLetInAtOnceAndAnnouncedToNobody) {
  auto s = PairingState::boot(core_with(0), T0);
  EXPECT_TRUE(s.window().open);
  EXPECT_FALSE(s.window().expires_at);
  EXPECT_EQ(take(s), V({"Changed"}));
  auto out = s.request_pairing("Phone", "uuid-1", "10.0.0.2", T0 + 5);
  ASSERT_TRUE(out);
  const auto& paired = std::get<pairing::Paired>(*out);
  // Verification yields the id of the device the token was issued to, so this ties the token to
  // the record that was stored.
  EXPECT_EQ(auth::verify(kSecret, paired.token, T0 / 1000), paired.device_id);
  EXPECT_FALSE(s.window().open);
  // Save and the first Changed belong to the new device, the second Changed to the closing of the
  // window. There is no NewDevice, because no other device was paired that could be told.
  EXPECT_EQ(take(s), V({"Save", "Changed", "Changed"}));
  ASSERT_EQ(s.core().paired_devices.size(), 1u);
  EXPECT_EQ(s.core().paired_devices[0].fingerprint, PairingState::fingerprint_of("uuid-1"));
  EXPECT_EQ(s.core().paired_devices[0].issued_at, timefmt::iso(T0 + 5));
  // This is the published SHA-256 test value for "abc". It pins the fingerprint's form as
  // lower-case hex; stored fingerprints would stop matching their clients if it changed.
  EXPECT_EQ(PairingState::fingerprint_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PairingState, RequestWaitsThirtyMinutesWhenTheWindowIsClosed) {
  auto s = PairingState::boot(core_with(1), T0);
  EXPECT_FALSE(s.window().open);
  EXPECT_EQ(take(s), V{});
  auto out = s.request_pairing("Tablet", "uuid-2", std::nullopt, T0);
  ASSERT_TRUE(out);
  const auto& pending = std::get<pairing::Pending>(*out);
  const auto& stored = *s.core().pending_pairing_request;
  EXPECT_EQ(stored.request_id, pending.request_id);
  EXPECT_EQ(stored.created_at, timefmt::iso(T0));
  // 1,800,000 ms are 30 minutes, counted from the request.
  EXPECT_EQ(pending.expires_at, timefmt::iso(T0 + 1'800'000));
  EXPECT_EQ(stored.status, state::PendingStatus::waiting);
  EXPECT_EQ(find<effect::ExpireAt>(s.effects).at, T0 + 1'800'000);
  EXPECT_EQ(take(s), V({"ExpireAt", "Save", "Changed", "NewRequest"}));

  // A newer request supersedes it; the old id no longer matches.
  auto second = s.request_pairing("Laptop", "uuid-3", std::nullopt, T0 + 1);
  ASSERT_TRUE(second);
  // Must be read before the `take` below, which clears the list this reference points into.
  // `pending` lives in `out`, so it still holds the first id although the stored request has been
  // replaced.
  const auto& r = find<effect::Resolve>(s.effects);
  EXPECT_EQ(r.request_id, pending.request_id);
  EXPECT_EQ(r.resolution.kind, Resolution::Kind::Superseded);
  EXPECT_EQ(take(s), V({"Resolve", "ExpireAt", "Save", "Changed", "NewRequest"}));
  // dev-0 is paired, so the approver check passes and the refusal comes from the outdated id.
  EXPECT_EQ(s.approve(pending.request_id, "dev-0", T0 + 2).error().kind, PairingError::Kind::NoMatchingRequest);
}

TEST(PairingState, OverallRateLimitAtItsEdges) {
  auto s = PairingState::boot(core_with(1), T0);
  // No peer is given, which leaves the per-peer limit out of play. The last of the 30 comes at 29
  // * 2068 = 59,972 ms.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(s.request_pairing("n", "u" + std::to_string(i), std::nullopt, T0 + i * 2068));
  // 30 admitted within 59.972 s; the 31st at 59.999 s after the first is refused.
  EXPECT_EQ(s.request_pairing("n", "u", std::nullopt, T0 + 59'999).error().kind, PairingError::Kind::RateLimited);
  // The first request is now exactly 60 s old and no longer counts, which frees one place. This
  // request takes it, so 1 ms later 30 count again.
  EXPECT_TRUE(s.request_pairing("n", "u", std::nullopt, T0 + 60'000));
  // Missing fields come first, even when the limit would refuse too.
  EXPECT_EQ(s.request_pairing("n", "u", std::nullopt, T0 + 60'001).error().kind, PairingError::Kind::RateLimited);
  EXPECT_EQ(s.request_pairing("", "u", std::nullopt, T0 + 60'001).error().kind, PairingError::Kind::MissingFields);
  EXPECT_EQ(s.request_pairing("n", "", std::nullopt, T0 + 60'001).error().kind, PairingError::Kind::MissingFields);
}

TEST(PairingState, PerPeerLimitAtItsEdges) {
  auto s = PairingState::boot(core_with(1), T0);
  ASSERT_TRUE(s.request_pairing("n", "u", "10.0.0.1", T0));
  EXPECT_EQ(s.request_pairing("n", "u", "10.0.0.1", T0 + 9'999).error().kind, PairingError::Kind::RateLimited);
  EXPECT_TRUE(s.request_pairing("n", "u", "10.0.0.2", T0 + 9'999));  // another peer
  EXPECT_TRUE(s.request_pairing("n", "u", std::nullopt, T0 + 9'999));  // no peer: overall limit only
  // The refusal did not move the peer's time: 10 s after the admitted one is fine.
  EXPECT_TRUE(s.request_pairing("n", "u", "10.0.0.1", T0 + 10'000));
  // 9,999 ms after the request admitted at 10,000: an admitted request does restart the peer's 10
  // s.
  EXPECT_EQ(s.request_pairing("n", "u", "10.0.0.1", T0 + 19'999).error().kind, PairingError::Kind::RateLimited);
}

TEST(PairingState, PeerMemoryForgetsTheOldestOf1024) {
  auto s = PairingState::boot(core_with(1), T0);
  // Spread over time so that the overall limit never bites: 2.1 s apart.
  std::int64_t t = T0;
  // Splits the number over the last two parts, so 0 to 1023 give 1024 different peers; 1023
  // becomes 3 and 255.
  auto peer = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  // At 2.1 s apart at most 29 requests fall within 60 s, one below the overall limit of 30.
  for (int i = 0; i < 1024; ++i, t += 2'100) ASSERT_TRUE(s.request_pairing("n", "u", peer(i), t)) << i;
  // Peer 0 is refreshed and becomes the newest; peer 1 is now the oldest.
  ASSERT_TRUE(s.request_pairing("n", "u", peer(0), t));
  t += 2'100;
  ASSERT_TRUE(s.request_pairing("n", "u", "10.9.9.9", t));  // the 1025th key forgets peer 1
  // Within 10 s of its old request peer 1 would be refused, but it was forgotten.
  s = PairingState::boot(core_with(1), T0);
  t = T0;
  for (int i = 0; i < 1024; ++i, t += 2'100) ASSERT_TRUE(s.request_pairing("n", "u", peer(i), t));
  ASSERT_TRUE(s.request_pairing("n", "u", "10.9.9.9", t));  // forgets peer 0 (oldest)
  EXPECT_TRUE(s.request_pairing("n", "u", peer(0), t + 1));  // not limited any more
  // The newest of the first 1024 peers is still remembered: it asked at t - 2,100, just 4,201 ms
  // earlier. The refusal is the per-peer one, since 29 requests were admitted in the last 60 s and
  // the overall limit would let one more in.
  EXPECT_EQ(s.request_pairing("n", "u", peer(1023), t + 2'101).error().kind, PairingError::Kind::RateLimited);
}

TEST(PairingState, WindowsBoundExpiredAndReopened) {
  auto s = PairingState::boot(core_with(1), T0);
  const auto fp = PairingState::fingerprint_of("owner");
  // Bound to one fingerprint: only the client whose uuid hashes to it is let in; others have to
  // wait for approval.
  s.open_window(fp, WindowReason::LocalRequest, 60, T0);
  EXPECT_EQ(s.window().expires_at, T0 + 60'000);
  EXPECT_EQ(take(s), V({"CloseWindowAt", "Changed"}));
  // Another client waits; the bound one is let in and supersedes its own request.
  auto other = s.request_pairing("n", "stranger", std::nullopt, T0 + 1);
  ASSERT_TRUE(std::holds_alternative<pairing::Pending>(*other));
  take(s);
  auto owner = s.request_pairing("n", "owner", std::nullopt, T0 + 2);
  ASSERT_TRUE(std::holds_alternative<pairing::Paired>(*owner));
  // The first three effects add the device, the next Changed closes the used window, and the last
  // Save and Resolve drop the request that was still waiting.
  EXPECT_EQ(take(s), V({"Save", "Changed", "NewDevice", "Changed", "Save", "Resolve"}));
  EXPECT_FALSE(s.core().pending_pairing_request);

  // A window at its exact expiry lets nobody in, even before its timer ran.
  s.open_window(std::nullopt, WindowReason::Boot, 600, T0);
  EXPECT_TRUE(std::holds_alternative<pairing::Pending>(*s.request_pairing("n", "late", std::nullopt, T0 + 600'000)));
  // Whether the window is open is worked out from its expiry and the given time, not from the
  // stored flag, so a late timer does not prolong it.
  EXPECT_FALSE(pairing::window_state_of(s.window(), T0 + 600'000).open);
  const auto ws = pairing::window_state_of(s.window(), T0 + 1);
  EXPECT_TRUE(ws.open);
  // Remaining time is rounded up: 599.999 s gives 600 here, and the last 0.999 s below gives 1, so
  // an open window does not show 0.
  EXPECT_EQ(ws.remaining_seconds, 600);
  EXPECT_EQ(pairing::window_state_of(s.window(), T0 + 599'001).remaining_seconds, 1);
  EXPECT_FALSE(ws.bound_fingerprint);
  s.close_window("expired");
  EXPECT_FALSE(s.window().open);
  take(s);
  // Closing a closed window has no effects, so a close timer that fires late causes no extra
  // notification.
  s.close_window("expired");
  EXPECT_EQ(take(s), V{});
}

TEST(PairingState, ApproveAndDeny) {
  auto s = PairingState::boot(core_with(1), T0);
  // The approver is checked before the request: the id matches nothing either, yet the error is
  // about the approver.
  EXPECT_EQ(s.approve("nothing", "stranger", T0).error().kind, PairingError::Kind::ApproverNotPaired);
  EXPECT_EQ(s.deny("nothing", "dev-0", T0).error().kind, PairingError::Kind::NoMatchingRequest);
  auto id = std::get<pairing::Pending>(*s.request_pairing("Tablet", "uuid", std::nullopt, T0)).request_id;
  take(s);
  EXPECT_EQ(s.approve(id, "stranger", T0).error().kind, PairingError::Kind::ApproverNotPaired);
  auto new_id = s.approve(id, "dev-0", T0 + 10);
  ASSERT_TRUE(new_id);
  const auto& stored = *s.core().pending_pairing_request;
  EXPECT_EQ(stored.status, state::PendingStatus::approved);
  ASSERT_TRUE(stored.issued_token);
  EXPECT_EQ(auth::verify(kSecret, *stored.issued_token, T0 / 1000), *new_id);
  const auto& nd = find<effect::NewDeviceAdded>(s.effects);
  EXPECT_EQ(nd.device.approved_by, "dev-0");
  EXPECT_EQ(nd.device.device_name, "Tablet");
  const auto& resolve = find<effect::Resolve>(s.effects);
  // The token travels in the resolution and also stays in the stored request, so it can be
  // collected later.
  EXPECT_EQ(resolve.resolution, (Resolution{Resolution::Kind::Approved, *stored.issued_token}));
  const auto& purge = find<effect::PurgeAt>(s.effects);
  // Five minutes, counted from the approval and not from the request. Having no filter means the
  // purge removes the request whatever its status is.
  EXPECT_EQ(purge.at, T0 + 10 + 300'000);
  EXPECT_FALSE(purge.filter);
  // Two changes in a row: Save, Changed and NewDevice for the added device, then Save, Changed,
  // Resolve and PurgeAt for the answered request.
  EXPECT_EQ(take(s), V({"Save", "Changed", "NewDevice", "Save", "Changed", "Resolve", "PurgeAt"}));
  auto again = s.deny(id, "dev-0", T0);
  // The first answer stands. The error carries the status already reached, so the caller can tell
  // what was decided.
  EXPECT_EQ(again.error(), (PairingError{PairingError::Kind::NotWaiting, state::PendingStatus::approved}));
  s.expire_pending(id);  // approved meanwhile: nothing
  EXPECT_EQ(take(s), V{});
  s.purge_pending(id, state::PendingStatus::denied);  // filter does not match
  EXPECT_TRUE(s.core().pending_pairing_request);
  s.purge_pending(id, std::nullopt);
  EXPECT_FALSE(s.core().pending_pairing_request);
  EXPECT_EQ(take(s), V({"Save", "Changed"}));

  auto id2 = std::get<pairing::Pending>(*s.request_pairing("Other", "uuid-2", std::nullopt, T0 + 20)).request_id;
  take(s);
  ASSERT_TRUE(s.deny(id2, "dev-0", T0 + 30));
  EXPECT_EQ(s.core().pending_pairing_request->status, state::PendingStatus::denied);
  // A denied request is kept for 30 s, against 5 minutes for an approved one. The filter limits
  // this purge to a request that is still denied.
  EXPECT_EQ(find<effect::PurgeAt>(s.effects).at, T0 + 30 + 30'000);
  EXPECT_EQ(find<effect::PurgeAt>(s.effects).filter, state::PendingStatus::denied);
  EXPECT_EQ(find<effect::Resolve>(s.effects).resolution.kind, Resolution::Kind::Denied);
  EXPECT_EQ(take(s), V({"Save", "Changed", "Resolve", "PurgeAt"}));
  EXPECT_EQ(s.approve(id2, "dev-0", T0).error(), (PairingError{PairingError::Kind::NotWaiting, state::PendingStatus::denied}));

  auto id3 = std::get<pairing::Pending>(*s.request_pairing("Third", "uuid-3", std::nullopt, T0 + 40)).request_id;
  take(s);
  s.expire_pending(id3);
  EXPECT_EQ(s.core().pending_pairing_request->status, state::PendingStatus::expired);
  // There is no PurgeAt here: an expired request stays in the record until something replaces it.
  EXPECT_EQ(take(s), V({"Save", "Changed", "Resolve"}));
  // An expired request is replaced without a resolution.
  ASSERT_TRUE(s.request_pairing("Fourth", "uuid-4", std::nullopt, T0 + 50));
  EXPECT_EQ(take(s), V({"ExpireAt", "Save", "Changed", "NewRequest"}));
}

// An approved token not yet collected is not taken away by the next request.
TEST(PairingState, ApprovedTokenSurvivesUntilCollected) {
  auto s = PairingState::boot(core_with(1), T0);
  auto id = std::get<pairing::Pending>(*s.request_pairing("Tablet", "uuid", std::nullopt, T0)).request_id;
  ASSERT_TRUE(s.approve(id, "dev-0", T0 + 1));
  const auto token = *s.core().pending_pairing_request->issued_token;
  take(s);
  // The device is already paired but has not fetched its token. Replacing the request now would
  // lose the token, so other clients are turned away.
  EXPECT_EQ(s.request_pairing("Intruder", "other", "10.0.0.9", T0 + 2).error().kind, PairingError::Kind::Busy);
  EXPECT_EQ(take(s), V{});
  // The refusal recorded nothing: the same peer may ask again right after collection.
  // A device let in by an open window does not take it away either.
  s.open_window(std::nullopt, WindowReason::LocalRequest, 60, T0 + 3);
  // Entry through an open window drops a waiting request, as shown above, but it must leave an
  // approved one in place.
  ASSERT_TRUE(std::holds_alternative<pairing::Paired>(*s.request_pairing("Invited", "inv", std::nullopt, T0 + 4)));
  ASSERT_TRUE(s.core().pending_pairing_request);
  EXPECT_EQ(s.core().pending_pairing_request->issued_token, token);
  take(s);
  s.token_collected("other-id");
  EXPECT_TRUE(s.core().pending_pairing_request);
  // The token of `id` is still in the stored request; `handed_out_token` answers just for requests
  // that were collected.
  EXPECT_FALSE(s.handed_out_token("other-id"));
  // Collecting removes the request from the record, which is why it is saved, and moves the token
  // to where `handed_out_token` finds it.
  s.token_collected(id);
  EXPECT_FALSE(s.core().pending_pairing_request);
  EXPECT_EQ(take(s), V({"Save", "Changed"}));
  // A reply that carried the token may be lost: it stays readable, however
  // often it is handed out, while the next client asks in its place.
  EXPECT_EQ(s.handed_out_token(id), token);
  // Collecting again changes nothing, so a client may repeat its query without causing another
  // save.
  s.token_collected(id);
  EXPECT_EQ(take(s), V{});
  // The same peer was refused 3 ms before. It is admitted because the Busy refusal did not start
  // its 10 s.
  auto next = s.request_pairing("Next", "other", "10.0.0.9", T0 + 5);
  ASSERT_TRUE(next && std::holds_alternative<pairing::Pending>(*next));
  const auto next_id = std::get<pairing::Pending>(*next).request_id;
  ASSERT_TRUE(s.approve(next_id, "dev-0", T0 + 6));
  s.token_collected(next_id);
  // Handed-out tokens are kept per request id, so collecting the second one does not push out the
  // first.
  EXPECT_EQ(s.handed_out_token(id), token);
  ASSERT_TRUE(s.handed_out_token(next_id));
  EXPECT_NE(*s.handed_out_token(next_id), token);
  take(s);
  // Only the purge of that request (5 minutes after its approval, any status)
  // ends it; a denied request's purge of the same id does not.
  s.purge_pending(id, state::PendingStatus::denied);
  EXPECT_EQ(s.handed_out_token(id), token);
  s.purge_pending(id, std::nullopt);
  EXPECT_FALSE(s.handed_out_token(id));
  EXPECT_TRUE(s.handed_out_token(next_id));
  // Handed-out tokens have no field in the saved record, so dropping one needs neither Save nor
  // Changed.
  EXPECT_EQ(take(s), V{});
}

TEST(PairingState, RevokeRenameAndRegistrations) {
  auto core = core_with(2);
  // `push_token` and `push_environment` are separate keys that a new registration replaces with
  // the single object "push".
  core.paired_devices[0].extra.emplace("push_token", json::Value("old"));
  core.paired_devices[0].extra.emplace("push_environment", json::Value("sandbox"));
  core.paired_devices[0].extra.emplace("activity", *json::parse(R"({"start":{"ticket":"t"}})"));
  auto s = PairingState::boot(std::move(core), T0);
  EXPECT_FALSE(s.revoke("nobody", T0));
  EXPECT_EQ(take(s), V{});
  auto renamed = s.rename("dev-1", "Kitchen iPad");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->device_name, "Kitchen iPad");
  EXPECT_EQ(take(s), V({"Save", "Changed"}));
  EXPECT_FALSE(s.rename("nobody", "x"));

  ASSERT_TRUE(s.set_push_registration("dev-0", *json::parse(R"({"token":"ab"})")));
  // The pointer is used across the registration calls below, which change the device in place. It
  // must not be read after the device is revoked.
  const auto* d = s.find_device("dev-0");
  EXPECT_EQ(d->extra.count("push_token") + d->extra.count("push_environment"), 0u);
  EXPECT_EQ(json::to_compact(d->extra.at("push")), R"({"token":"ab"})");
  ASSERT_TRUE(s.set_push_registration("dev-0", std::nullopt));
  EXPECT_EQ(d->extra.count("push"), 0u);
  EXPECT_EQ(d->extra.count("activity"), 1u);
  EXPECT_FALSE(s.set_push_registration("nobody", std::nullopt));
  take(s);

  // The given parts are merged into the stored object: "start" was there and "update" is added,
  // which makes 2.
  ASSERT_TRUE(s.set_activity_registration("dev-0", {{"update", *json::parse(R"({"ticket":"u"})")}}));
  EXPECT_EQ(d->extra.at("activity").size(), 2u);
  // A part without a value is removed, and once no part is left the "activity" key goes too, so no
  // empty object is stored.
  ASSERT_TRUE(s.set_activity_registration("dev-0", {{"update", std::nullopt}, {"start", std::nullopt}}));
  EXPECT_EQ(d->extra.count("activity"), 0u);
  EXPECT_EQ(take(s), V({"Save", "Changed", "Save", "Changed"}));

  EXPECT_TRUE(s.revoke("dev-0", T0));
  EXPECT_FALSE(s.window().open);
  EXPECT_TRUE(s.revoke("dev-1", T0));
  // With the last device gone nobody could approve a request, so the window opens without expiry,
  // as at a boot with no devices. That is the extra Changed at the end of the list below.
  EXPECT_TRUE(s.window().open);
  EXPECT_FALSE(s.window().expires_at);
  EXPECT_EQ(take(s), V({"Save", "Changed", "Save", "Changed", "Changed"}));
}

TEST(PairingState, LocalAppToken) {
  auto s = PairingState::boot(core_with(0), T0);
  take(s);
  const auto a = s.local_app_token("mac-mini", T0);
  EXPECT_EQ(take(s), V({"Save", "Changed"}));
  // The local app already has its device, so this call issues another token for it. The new name
  // is ignored and nothing is saved.
  const auto b = s.local_app_token("other-name", T0 + 5'000);
  EXPECT_EQ(take(s), V{});
  ASSERT_EQ(s.core().paired_devices.size(), 1u);
  EXPECT_EQ(s.core().paired_devices[0].device_name, "mac-mini");
  EXPECT_NE(a, b);
  EXPECT_EQ(auth::verify(kSecret, a, 0), auth::verify(kSecret, b, 0));
  // The window stays open without expiry; the next client is let in and announced.
  EXPECT_TRUE(s.window().open);
  EXPECT_FALSE(s.window().expires_at);
  ASSERT_TRUE(std::holds_alternative<pairing::Paired>(*s.request_pairing("Phone", "p", std::nullopt, T0)));
  // Unlike the very first pairing, this one has a NewDevice, since the local app's device is
  // already paired.
  EXPECT_EQ(take(s), V({"Save", "Changed", "NewDevice", "Changed"}));
}

TEST(PairingState, BootDropsFinishedRequestsAndReopensForAWaitingOne) {
  auto request = [](state::PendingStatus status, std::int64_t expires) {
    state::PendingRequest p;
    p.request_id = "R";
    p.fingerprint = "F";
    p.device_name = "N";
    p.client_uuid = "U";
    p.created_at = timefmt::iso(T0);
    p.expires_at = timefmt::iso(expires);
    p.status = status;
    return p;
  };
  struct Case {
    std::size_t devices;
    state::PendingRequest request;
    bool kept;
    V effects;
    bool open;
    std::optional<std::string> bound;
  };
  // Finished or overdue requests are removed with one Save. A waiting one that is still valid is
  // kept, and its client gets a window bound to its fingerprint. With no devices the window is
  // open to everyone without expiry, so neither timer effect appears.
  const Case cases[] = {
      {1, request(state::PendingStatus::denied, T0 + 1), false, {"Save"}, false, std::nullopt},
      {1, request(state::PendingStatus::approved, T0 + 1), false, {"Save"}, false, std::nullopt},
      {1, request(state::PendingStatus::waiting, T0 - 1), false, {"Save"}, false, std::nullopt},
      {1, request(state::PendingStatus::waiting, T0 + 60'000), true, {"CloseWindowAt", "Changed", "ExpireAt"}, true, "F"},
      {0, request(state::PendingStatus::waiting, T0 + 60'000), true, {"Changed"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto core = core_with(c.devices);
    core.pending_pairing_request = c.request;
    core.pairing_window_seconds = 45;
    auto s = PairingState::boot(std::move(core), T0);
    SCOPED_TRACE(std::string(state::status_word(c.request.status)) + " devices " + std::to_string(c.devices));
    EXPECT_EQ(s.core().pending_pairing_request.has_value(), c.kept);
    EXPECT_EQ(names(s.effects), c.effects);
    EXPECT_EQ(s.window().open, c.open);
    EXPECT_EQ(s.window().bound_fingerprint, c.bound);
    // Without devices the window has no expiry and there is no ExpireAt, so `find` would throw.
    if (c.open && c.devices > 0) {
      // The reopened window lasts the stored 45 s from boot, while the request keeps its own
      // expiry at 60 s; the two run independently.
      EXPECT_EQ(s.window().expires_at, T0 + 45'000);
      EXPECT_EQ(find<effect::ExpireAt>(s.effects).at, T0 + 60'000);
    }
  }
  // A stored expiry that does not parse keeps the request waiting.
  auto core = core_with(1);
  core.pending_pairing_request = request(state::PendingStatus::waiting, 0);
  core.pending_pairing_request->expires_at = "soon";
  auto s = PairingState::boot(std::move(core), T0);
  EXPECT_TRUE(s.core().pending_pairing_request);
  // In place of the unreadable time the request gets a new term of 30 minutes from boot, so it
  // cannot wait forever.
  EXPECT_EQ(find<effect::ExpireAt>(s.effects).at, T0 + 1'800'000);
}

}  // namespace pairing_state_test
