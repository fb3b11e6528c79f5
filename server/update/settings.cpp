/*
 * Holds the update settings in memory and moves them to and from JSON. to_text and from_text are
 * the two directions and must agree on keys and names; SettingsFile puts them on disk, with load
 * falling back to defaults and save merging failures found in the file before replacing it. Times
 * pass through parse_hhmm and window_of on the way in and hhmm on the way out. Only load keeps a
 * copy of a file that does not parse, so it has to run before a save overwrites that file. The
 * last two functions read request bodies and touch no stored settings.
 */
#include "server/update/settings.hpp"

#include <array>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/write.hpp"
#include "server/logging/logging.hpp"
#include "support/private_file.hpp"
#include "support/whole_file.hpp"
#include "server/versioned.hpp"

namespace update {

namespace settings_detail {
// The position in each table is the enumerator's value: names are looked up by it, and parsed
// positions are cast back. Reordering an enum or its table alone would give settings the wrong
// meaning, and a new enumerator needs its name here or the lookup runs past the end.
constexpr std::array<std::string_view, 2> kChannelNames{"stable", "beta"};
constexpr std::array<std::string_view, 3> kPolicyNames{"auto", "ask", "off"};
constexpr json::Presence kSettingsRequired = json::Presence::required;
constexpr json::Presence kSettingsOptional = json::Presence::optional;
constexpr json::Presence kSettingsDefaulted = json::Presence::defaulted;
}  // namespace settings_detail

std::string_view channel_name(Channel channel) {
  return settings_detail::kChannelNames[static_cast<std::size_t>(channel)];
}

}  // namespace update

namespace update::settings {

using namespace settings_detail;

std::string_view policy_name(Policy policy) { return kPolicyNames[static_cast<std::size_t>(policy)]; }

// Compares whole strings with case, so "Auto" is refused. The match's index becomes the Policy:
// "off" is at 2, Policy::off.
std::expected<Policy, std::string> policy_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kPolicyNames.size(); ++i) {
    if (kPolicyNames[i] == text) return static_cast<Policy>(i);
  }
  return std::unexpected(fmt::format("unknown policy {}", text));
}

// The end minute is outside. 02:00 to 05:00 is 120 to 300, so 120 is in and 300 is not. 23:00 to
// 01:00 is 1380 to 60 and takes the second return: 1410 and 30 are in, 60 and 720 are not.
bool Window::contains(std::uint16_t minute) const {
  if (start < end) return start <= minute && minute < end;
  return minute >= start || minute < end;
}

std::expected<std::uint16_t, std::string> parse_hhmm(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("{} is not a time of day (HH:MM)", text)); };
  // The length test comes first, so the fixed indexes below stay inside the text. A second colon,
  // as in "12::4", passes here and fails the digit test.
  if (text.size() != 5 || text.find(':') != 2) return bad();
  for (std::size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return bad();
  }
  // "09:05" gives 9 and 5, so 9 * 60 + 5 = 545. "24:00" is refused, which keeps the result at 1439
  // or less.
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return bad();
  return static_cast<std::uint16_t>(hours * 60 + minutes);
}

// Undoes parse_hhmm for 0 to 1439: 545 gives 9 and 5, padded to "09:05". The padding matters,
// since parse_hhmm takes only five characters.
std::string hhmm(std::uint16_t minute) { return fmt::format("{:02}:{:02}", minute / 60, minute % 60); }

std::expected<Window, std::string> window_of(std::string_view start, std::string_view end) {
  auto s = parse_hhmm(start);
  if (!s) return std::unexpected(std::move(s.error()));
  auto e = parse_hhmm(end);
  if (!e) return std::unexpected(std::move(e.error()));
  // With equal ends Window::contains would take its over-midnight branch and accept every minute
  // of the day, so such a window must not get through.
  if (*s == *e) return std::unexpected(std::string("the window must not be empty"));
  return Window{*s, *e};
}

bool Settings::has_failed(std::string_view version) const {
  for (const auto& f : failed) {
    if (f.version == version) return true;
  }
  return false;
}

void Settings::record_failure(std::string version, std::string reason, std::string at) {
  // Erasing the old entry first keeps one entry per version and lets the push below make it the
  // newest. The version is moved from only after this comparison is done.
  std::erase_if(failed, [&](const Failure& f) { return f.version == version; });
  failed.push_back(Failure{std::move(version), std::move(reason), std::move(at)});
  // The oldest are in front: with eleven entries, end - 10 is the second one, so just the first
  // goes.
  if (failed.size() > kMaxFailures) failed.erase(failed.begin(), failed.end() - kMaxFailures);
}

std::string to_text(const Settings& s) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("channel");
  w.string(channel_name(s.channel));
  w.key("policy");
  w.string(policy_name(s.policy));
  w.key("window");
  w.begin_object();
  w.key("start");
  w.string(hhmm(s.window.start));
  w.key("end");
  w.string(hhmm(s.window.end));
  w.end_object();
  w.key("quiet_minutes");
  w.unsigned_number(s.quiet_minutes);
  // last_check, failed and installing are left out when empty, so from_text has to accept a file
  // without them.
  if (s.last_check) {
    w.key("last_check");
    w.string(*s.last_check);
  }
  if (!s.failed.empty()) {
    w.key("failed");
    w.begin_array();
    for (const auto& f : s.failed) {
      w.begin_object();
      w.key("version");
      w.string(f.version);
      w.key("reason");
      w.string(f.reason);
      w.key("at");
      w.string(f.at);
      w.end_object();
    }
    w.end_array();
  }
  if (s.installing) {
    w.key("installing");
    w.begin_object();
    w.key("from");
    w.string(s.installing->from);
    w.key("to");
    w.string(s.installing->to);
    w.end_object();
  }
  w.end_object();
  return out;
}

namespace settings_detail {

// Reads the times as text and sends them through window_of, so a file cannot bring in an equal or
// out-of-range window. Such a window fails the whole parse, and load then gives defaults for every
// setting, not just this one. This settings_detail is nested in update::settings and is not the
// one holding the name tables.
json::Result<Window> read_window(json::Reader& r) {
  std::string start, end;
  const json::TextField fields[] = {
      json::text_field("start", kSettingsRequired, start),
      json::text_field("end", kSettingsRequired, end),
  };
  if (auto res = json::read_record(r, "struct WindowText", fields); !res) return json::fail(std::move(res.error()));
  auto w = window_of(start, end);
  if (!w) return json::fail(r.error(std::move(w.error())));
  return *w;
}

json::Result<Failure> read_failure(json::Reader& r) {
  Failure f;
  const json::TextField fields[] = {
      json::text_field("version", kSettingsRequired, f.version),
      json::text_field("reason", kSettingsRequired, f.reason),
      json::text_field("at", kSettingsRequired, f.at),
  };
  if (auto res = json::read_record(r, "struct Failure", fields); !res) return json::fail(std::move(res.error()));
  return f;
}

// A null is a valid value meaning no pending install, so it is tested for before the record is
// read; an object needs both versions.
json::Result<std::optional<PendingInstall>> read_pending(json::Reader& r) {
  auto null = r.read_null();
  if (!null) return json::fail(std::move(null.error()));
  if (*null) return std::optional<PendingInstall>();
  PendingInstall p;
  const json::TextField fields[] = {
      json::text_field("from", kSettingsRequired, p.from),
      json::text_field("to", kSettingsRequired, p.to),
  };
  if (auto res = json::read_record(r, "struct PendingInstall", fields); !res)
    return json::fail(std::move(res.error()));
  return std::optional<PendingInstall>(std::move(p));
}

}  // namespace settings_detail

using namespace settings::settings_detail;

json::Result<Settings> from_text(std::string_view text) {
  // Starts with the defaults, so a setting that no reader below assigns keeps its default value.
  Settings s;
  json::Reader r(text);
  const json::TextField fields[] = {
      json::TextField{"channel", kSettingsDefaulted,
                      [&s](json::Reader& e) -> json::Result<> {
                        auto v = e.read_enum(kChannelNames);
                        if (!v) return json::fail(std::move(v.error()));
                        s.channel = static_cast<Channel>(*v);
                        return {};
                      }},
      json::TextField{"policy", kSettingsDefaulted,
                      [&s](json::Reader& e) -> json::Result<> {
                        auto v = e.read_enum(kPolicyNames);
                        if (!v) return json::fail(std::move(v.error()));
                        s.policy = static_cast<Policy>(*v);
                        return {};
                      }},
      json::TextField{"window", kSettingsDefaulted,
                      [&s](json::Reader& e) -> json::Result<> {
                        auto v = read_window(e);
                        if (!v) return json::fail(std::move(v.error()));
                        s.window = *v;
                        return {};
                      }},
      json::text_field("quiet_minutes", kSettingsDefaulted, s.quiet_minutes),
      json::text_field("last_check", kSettingsOptional, s.last_check),
      json::TextField{"failed", kSettingsDefaulted,
                      [&s](json::Reader& e) -> json::Result<> {
                        // Takes the list at the length the file has; the limit of kMaxFailures is
                        // applied in Settings::record_failure and merge_failures.
                        auto v = json::read_array<Failure>(e, read_failure);
                        if (!v) return json::fail(std::move(v.error()));
                        s.failed = std::move(*v);
                        return {};
                      }},
      json::TextField{"installing", kSettingsOptional,
                      [&s](json::Reader& e) -> json::Result<> {
                        auto v = read_pending(e);
                        if (!v) return json::fail(std::move(v.error()));
                        s.installing = std::move(*v);
                        return {};
                      }},
  };
  if (auto res = json::read_record(r, "struct Settings", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  // Checked after the record, so that a good object followed by other text is refused as a whole.
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return s;
}

std::filesystem::path SettingsFile::backup() const { return versioned::backup_path(path_, 0); }

Settings SettingsFile::load() const {
  auto bytes = support::read_whole_file(path_);
  if (!bytes) return Settings{};
  auto parsed = from_text(*bytes);
  if (parsed) return std::move(*parsed);
  // Keep what the file held before a save replaces it with the defaults.
  const auto kept = backup();
  // Writes the raw bytes, not a re-encoded form, so the copy holds just what was read. If this
  // fails, the defaults are still returned and the warning carries both errors.
  if (auto copied = state::write_private_atomically(kept, *bytes); !copied) {
    LOG_WARN("vantrel_core::update::settings",
             "{} is unreadable, using the default update settings: {}; it could not be kept as {}: {}",
             path_.string(), parsed.error().text(), kept.string(), copied.error().chain());
  } else {
    LOG_WARN("vantrel_core::update::settings",
             "{} is unreadable, using the default update settings: {}; it is kept as {}", path_.string(),
             parsed.error().text(), kept.string());
  }
  return Settings{};
}

void merge_failures(Settings& settings, const std::vector<Failure>& on_disk) {
  // The helper of a hand-over records a failure in the file while this
  // process holds its own copy: a version failed there and not known here
  // goes in before the ones this process knows, which are newer to it.
  std::vector<Failure> merged;
  for (const auto& f : on_disk) {
    // For a version known to both sides the entry in settings wins, and the reason and time on
    // disk are dropped.
    if (!settings.has_failed(f.version)) merged.push_back(f);
  }
  if (merged.empty()) return;
  merged.insert(merged.end(), settings.failed.begin(), settings.failed.end());
  // Cuts from the front, so entries from disk go first: five new from disk and eight own make 13,
  // and the three removed all come from disk.
  if (merged.size() > kMaxFailures) merged.erase(merged.begin(), merged.end() - kMaxFailures);
  settings.failed = std::move(merged);
}

support::Result<> SettingsFile::save(Settings& settings) const {
  // Read again just before writing, to pick up failures added since the caller loaded. Only
  // failures are merged; the other settings on disk give way to the caller's. The caller's object
  // receives the merged list too. A file that is absent or does not parse adds nothing and does
  // not stop the save.
  if (auto bytes = support::read_whole_file(path_)) {
    if (auto disk = from_text(*bytes)) merge_failures(settings, disk->failed);
  }
  return state::write_private_atomically(path_, to_text(settings));
}

// save merges with the same file again, which does not undo the change. With ten failures on file,
// a new eleventh pushes out the oldest; save finds that one on disk, puts it in front, and the cut
// to ten removes it again.
support::Result<> SettingsFile::record_failure(std::string version, std::string reason, std::string at) const {
  Settings s = load();
  s.record_failure(std::move(version), std::move(reason), std::move(at));
  return save(s);
}

// Checks the shape of the body only: policy, channel and times stay plain text, so an unknown
// policy or a time like "25:00" passes here and is left for the caller to check.
json::Result<SettingsChange> read_settings_change(std::string_view body) {
  SettingsChange c;
  json::Reader r(body);
  const json::TextField fields[] = {
      json::text_field("policy", kSettingsOptional, c.policy),
      json::text_field("channel", kSettingsOptional, c.channel),
      json::TextField{"window", kSettingsOptional,
                      [&c](json::Reader& e) -> json::Result<> {
                        auto null = e.read_null();
                        if (!null) return json::fail(std::move(null.error()));
                        if (*null) return {};
                        // Filled apart and moved into the result only when both times were read,
                        // so a window in the change is complete.
                        WindowChange w;
                        const json::TextField inner[] = {
                            json::text_field("start", kSettingsRequired, w.start),
                            json::text_field("end", kSettingsRequired, w.end),
                        };
                        if (auto res = json::read_record(e, "struct WindowChange", inner); !res) return res;
                        c.window = std::move(w);
                        return {};
                      }},
  };
  if (auto res = json::read_record(r, "struct SettingsChange", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return c;
}

json::Result<InstallRequest> read_install_request(std::string_view body) {
  InstallRequest q;
  json::Reader r(body);
  // The constant is named from the global namespace because settings_detail alone would mean the
  // nested one here, which does not have it. The list starts empty, so a body that supplies none
  // accepts no blockers.
  const json::TextField fields[] = {
      json::text_field("acknowledge", ::update::settings_detail::kSettingsDefaulted, q.acknowledge),
  };
  if (auto res = json::read_record(r, "struct InstallRequest", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return q;
}

}  // namespace update::settings
