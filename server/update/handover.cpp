/*
 * Stores the plan an update helper works from, carries out its switch forward or backward, and
 * records how the run ended. A Plan becomes JSON in to_text and comes back in from_text, so member
 * names, optional members and the name tables must agree on both sides. Switch::forward moves the
 * bundle and then turns the links; backward undoes this in reverse order and also copes with a
 * forward that stopped halfway. Verdict and run lock are files beside the plan, and a run is
 * recognised by the lock held on the file, not by the file's presence.
 */
#include "server/update/handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/write.hpp"
#include "server/update/layout.hpp"
#include "support/private_file.hpp"
#include "support/utf8.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace update::handover {

namespace handover_detail {

// In the order of the Strategy variant's alternatives: kind_name indexes it with the variant's
// index, and the switch in read_strategy counts on the same positions.
constexpr std::array<std::string_view, 4> kKindNames{"systemd", "launchd", "mac-app", "windows-task"};
// In the order of Verdict::End; end_name indexes it with the enum value and read_verdict casts the
// position back.
constexpr std::array<std::string_view, 3> kEndNames{"installed", "not-stopped", "rolled-back"};
constexpr json::Presence kPlanRequired = json::Presence::required;
constexpr json::Presence kPlanOptional = json::Presence::optional;
constexpr json::Presence kPlanDefaulted = json::Presence::defaulted;

support::Error io_error(const std::error_code& ec) { return support::Error::from(ec); }

// Drops any part below a millisecond, so a duration of 1.5 ms is written as 1 and reads back as 1
// ms.
std::uint64_t to_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Paths go into the file as their text; one that is not UTF-8 cannot.
struct PathText {
  std::string* first_bad = nullptr;
  bool ok = true;
};

// A JSON writer that remembers the first path it could not represent. Writing goes on after a bad
// path, so the caller must ask bad() at the end and throw the text away if it is set.
class PlanWriter {
 public:
  explicit PlanWriter(std::string& out) : w_(out, json::Style::pretty) {}
  json::Writer& w() { return w_; }
  void path(const fs::path& p) {
    const std::string& text = p.native();
    if (!support::valid_utf8(text) && !bad_) bad_ = fmt::format("path is not valid UTF-8: {}", support::lossy_utf8(text));
    w_.string(text);
  }
  const std::optional<std::string>& bad() const { return bad_; }

 private:
  json::Writer w_;
  std::optional<std::string> bad_;
};

json::Result<fs::path> read_path(json::Reader& r) {
  auto s = r.read_string("path string");
  if (!s) return json::fail(std::move(s.error()));
  return fs::path(std::move(*s));
}

// The returned field keeps a reference to the target, so the target must outlive the field table.
// It is assigned only after the string was read without error.
json::TextField path_field(std::string_view key, json::Presence presence, fs::path& target) {
  return json::TextField{key, presence, [&target](json::Reader& r) -> json::Result<> {
                           auto p = read_path(r);
                           if (!p) return json::fail(std::move(p.error()));
                           target = std::move(*p);
                           return {};
                         }};
}

json::Result<LinkSwitch> read_link(json::Reader& r) {
  LinkSwitch l;
  const json::TextField fields[] = {
      path_field("link", kPlanRequired, l.link),
      path_field("from", kPlanRequired, l.from),
      path_field("to", kPlanRequired, l.to),
  };
  if (auto res = json::read_record(r, "struct LinkSwitch", fields); !res) return json::fail(std::move(res.error()));
  return l;
}

json::Result<BundleSwap> read_bundle(json::Reader& r) {
  BundleSwap b;
  const json::TextField fields[] = {
      path_field("installed", kPlanRequired, b.installed),
      path_field("staged", kPlanRequired, b.staged),
      path_field("previous", kPlanRequired, b.previous),
  };
  if (auto res = json::read_record(r, "struct BundleSwap", fields); !res) return json::fail(std::move(res.error()));
  return b;
}

// A missing "links" leaves the list empty and a missing "bundle" leaves it unset, which matches
// what to_text omits.
json::Result<Switch> read_switch(json::Reader& r) {
  Switch s;
  const json::TextField fields[] = {
      json::TextField{"links", kPlanDefaulted,
                      [&s](json::Reader& e) -> json::Result<> {
                        auto v = json::read_array<LinkSwitch>(e, read_link);
                        if (!v) return json::fail(std::move(v.error()));
                        s.links = std::move(*v);
                        return {};
                      }},
      json::text_record_field("bundle", kPlanOptional, s.bundle, read_bundle),
  };
  if (auto res = json::read_record(r, "struct Switch", fields); !res) return json::fail(std::move(res.error()));
  return s;
}

json::Result<std::chrono::nanoseconds> read_ms(json::Reader& r) {
  auto v = r.read_u64();
  if (!v) return json::fail(std::move(v.error()));
  // The largest count whose nanoseconds still fit is 9,223,372,036,854 ms; anything above would
  // overflow in the conversion below.
  if (*v > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000))
    return json::fail(r.error(json::invalid_value(fmt::format("integer `{}`", *v), "milliseconds").message()));
  return std::chrono::nanoseconds(std::chrono::milliseconds(*v));
}

// All four members are required once "timings" is present; only when the whole member is missing
// does the plan keep the defaults of ApplyTimings.
json::Result<ApplyTimings> read_timings(json::Reader& r) {
  ApplyTimings t;
  const json::TextField fields[] = {
      json::text_record_field("stop_within", kPlanRequired, t.stop_within, read_ms),
      json::text_record_field("healthy_within", kPlanRequired, t.healthy_within, read_ms),
      json::text_record_field("stable_for", kPlanRequired, t.stable_for, read_ms),
      json::text_record_field("poll_every", kPlanRequired, t.poll_every, read_ms),
  };
  if (auto res = json::read_record(r, "struct ApplyTimings", fields); !res) return json::fail(std::move(res.error()));
  return t;
}

// Tagged by "kind", wherever it stands among the members.
json::Result<Strategy> read_strategy(json::Reader& r) {
  // Every member is collected as optional first, because which ones are required is known only
  // after the whole object, and with it the kind, has been read. A member belonging to another
  // kind is accepted and ignored.
  std::optional<std::string> kind, unit, label, name;
  std::optional<fs::path> bundle;
  std::optional<std::vector<std::string>> args;
  const json::TextField fields[] = {
      json::text_field("kind", kPlanOptional, kind),
      json::text_field("unit", kPlanOptional, unit),
      json::text_field("label", kPlanOptional, label),
      json::TextField{"bundle", kPlanOptional,
                      [&bundle](json::Reader& e) -> json::Result<> {
                        auto p = read_path(e);
                        if (!p) return json::fail(std::move(p.error()));
                        bundle = std::move(*p);
                        return {};
                      }},
      json::text_field("args", kPlanOptional, args),
      json::text_field("name", kPlanOptional, name),
  };
  if (auto res = json::read_record(r, "internally tagged enum Strategy", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (!kind) return json::fail(r.error(json::missing_field("kind").message()));
  // The table's size stands for "not found", since no valid position can equal it.
  std::size_t index = kKindNames.size();
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == *kind) index = i;
  }
  if (index == kKindNames.size()) return json::fail(r.error(json::unknown_variant(*kind, kKindNames).message()));
  auto missing = [&](std::string_view key) { return json::fail(r.error(json::missing_field(key).message())); };
  switch (index) {
    case 0:
      if (!unit) return missing("unit");
      return Strategy(strategy::Systemd{*unit});
    case 1:
      if (!label) return missing("label");
      return Strategy(strategy::Launchd{*label});
    case 2:
      if (!bundle) return missing("bundle");
      // to_text leaves out an empty argument list, so missing "args" must read back as an empty
      // one.
      return Strategy(strategy::MacApp{*bundle, args.value_or(std::vector<std::string>{})});
    default:
      if (!name) return missing("name");
      return Strategy(strategy::WindowsTask{*name});
  }
}

json::Result<std::uint16_t> read_port(json::Reader& r) {
  auto v = r.read_u64();
  if (!v) return json::fail(std::move(v.error()));
  // Checked before narrowing: 65535 is the last value accepted, and 65536 would otherwise become
  // 0.
  if (*v > 0xFFFF) return json::fail(r.error(json::invalid_value(fmt::format("integer `{}`", *v), "u16").message()));
  return static_cast<std::uint16_t>(*v);
}

// Removes a path: a link itself, a folder with everything in it.
std::error_code remove_any(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  return ec;
}

// Follows links, so a link whose target is gone counts as absent, and so does a path that cannot
// be examined.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Appends to the whole name instead of replacing the extension: "A.app" with ".partial" gives
// "A.app.partial", in the same folder.
fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace handover_detail

using namespace handover_detail;

std::string_view kind_name(const Strategy& s) { return kKindNames[s.index()]; }

// Writes the members in a fixed order and leaves out what is empty or unset. The check for bad
// paths comes last, so an error is returned in place of the finished text, never along with it.
support::Result<std::string> Plan::to_text() const {
  std::string out;
  PlanWriter pw(out);
  auto& w = pw.w();
  w.begin_object();
  w.key("from_version");
  w.string(from_version);
  w.key("to_version");
  w.string(to_version);
  w.key("expected_core_version");
  w.string(expected_core_version);
  w.key("switch");
  w.begin_object();
  if (!switch_.links.empty()) {
    w.key("links");
    w.begin_array();
    for (const auto& l : switch_.links) {
      w.begin_object();
      w.key("link");
      pw.path(l.link);
      w.key("from");
      pw.path(l.from);
      w.key("to");
      pw.path(l.to);
      w.end_object();
    }
    w.end_array();
  }
  if (switch_.bundle) {
    w.key("bundle");
    w.begin_object();
    w.key("installed");
    pw.path(switch_.bundle->installed);
    w.key("staged");
    pw.path(switch_.bundle->staged);
    w.key("previous");
    pw.path(switch_.bundle->previous);
    w.end_object();
  }
  w.end_object();
  w.key("strategy");
  w.begin_object();
  w.key("kind");
  w.string(kind_name(strategy));
  if (const auto* s = std::get_if<strategy::Systemd>(&strategy)) {
    w.key("unit");
    w.string(s->unit);
  } else if (const auto* l = std::get_if<strategy::Launchd>(&strategy)) {
    w.key("label");
    w.string(l->label);
  } else if (const auto* m = std::get_if<strategy::MacApp>(&strategy)) {
    w.key("bundle");
    pw.path(m->bundle);
    if (!m->args.empty()) {
      w.key("args");
      w.begin_array();
      for (const auto& a : m->args) w.string(a);
      w.end_array();
    }
  } else {
    // The last alternative is fetched with std::get, so a fifth kind added to the variant without
    // its own branch would throw here.
    w.key("name");
    w.string(std::get<strategy::WindowsTask>(strategy).name);
  }
  w.end_object();
  w.key("pid");
  w.unsigned_number(pid);
  w.key("health_port");
  w.unsigned_number(health_port);
  w.key("settings_file");
  pw.path(settings_file);
  if (log_file) {
    w.key("log_file");
    pw.path(*log_file);
  }
  w.key("timings");
  w.begin_object();
  w.key("stop_within");
  w.unsigned_number(to_ms(timings.stop_within));
  w.key("healthy_within");
  w.unsigned_number(to_ms(timings.healthy_within));
  w.key("stable_for");
  w.unsigned_number(to_ms(timings.stable_for));
  w.key("poll_every");
  w.unsigned_number(to_ms(timings.poll_every));
  w.end_object();
  w.end_object();
  if (pw.bad()) return support::fail(support::Error(*pw.bad()));
  return out;
}

// Parses straight into a fresh Plan through the field table. The Plan is returned only if both the
// record and the check of the text's end succeed, so a caller never sees a half-filled one.
support::Result<Plan> Plan::from_text(std::string_view text) {
  Plan p;
  json::Reader r(text);
  const json::TextField fields[] = {
      json::text_field("from_version", kPlanRequired, p.from_version),
      json::text_field("to_version", kPlanRequired, p.to_version),
      json::text_field("expected_core_version", kPlanRequired, p.expected_core_version),
      json::text_record_field("switch", kPlanRequired, p.switch_, read_switch),
      json::text_record_field("strategy", kPlanRequired, p.strategy, read_strategy),
      json::text_field("pid", kPlanRequired, p.pid),
      json::text_record_field("health_port", kPlanRequired, p.health_port, read_port),
      path_field("settings_file", kPlanRequired, p.settings_file),
      json::TextField{"log_file", kPlanOptional,
                      [&p](json::Reader& e) -> json::Result<> {
                        // An explicit null is taken like a missing member: the plan has no log
                        // file.
                        auto null = e.read_null();
                        if (!null) return json::fail(std::move(null.error()));
                        if (*null) {
                          p.log_file.reset();
                          return {};
                        }
                        auto v = read_path(e);
                        if (!v) return json::fail(std::move(v.error()));
                        p.log_file = std::move(*v);
                        return {};
                      }},
      json::text_record_field("timings", kPlanDefaulted, p.timings, read_timings),
  };
  auto fail = [&r](json::Error e) { return support::fail(support::Error(r.locate(std::move(e)).text())); };
  if (auto res = json::read_record(r, "struct Plan", fields, json::Forms::object_only); !res)
    return fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return fail(std::move(f.error()));
  return p;
}

support::Result<Plan> Plan::read(const fs::path& path) {
  auto bytes = support::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error().error);
  return from_text(*bytes);
}

// The text is complete before the file is touched, so a plan with an unusable path leaves an
// existing file as it was.
support::Result<> Plan::write(const fs::path& path) const {
  auto text = to_text();
  if (!text) return std::unexpected(text.error());
  return state::write_private_atomically(path, *text);
}

// Copies a folder recursively and stops at the first error, leaving what was copied so far;
// move_or_copy therefore copies to a side name first. The source must be a folder.
support::Result<> copy_tree(const fs::path& source, const fs::path& destination) {
  // Fails when the destination already exists, so a copy never mixes with older contents.
  if (::mkdir(destination.c_str(), 0777) != 0) return support::fail(support::Error::from_errno(errno));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return support::fail(support::Error::from_errno(errno));
  // mkdir's mode is cut by the umask; chmod sets the source folder's exact bits.
  if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return support::fail(support::Error::from_errno(errno));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return support::fail(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::fail(io_error(ec));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    // Looks at the entry itself without following it. Otherwise a link to a folder would be copied
    // as a folder, and a link to a parent would recurse without end.
    const auto status = it->symlink_status(ec);
    if (ec) return support::fail(io_error(ec));
    if (fs::is_symlink(status)) {
      // The link's target text is kept as it is, so a relative link inside the tree points into
      // the copy.
      const auto target = fs::read_symlink(from, ec);
      if (ec) return support::fail(io_error(ec));
      fs::create_symlink(target, to, ec);
      if (ec) return support::fail(io_error(ec));
    } else if (fs::is_directory(status)) {
      if (auto r = copy_tree(from, to); !r) return r;
    } else {
      fs::copy_file(from, to, fs::copy_options::none, ec);
      if (ec) return support::fail(io_error(ec));
      fs::permissions(to, fs::status(from).permissions(), ec);
      if (ec) return support::fail(io_error(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so its error
  // can only be seen here.
  if (ec) return support::fail(io_error(ec));
  return {};
}

// Renames where it can. Across file systems it copies to a ".partial" neighbour and renames that,
// so the destination name never shows a half-copied tree.
support::Result<> move_or_copy(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::rename(source, destination, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return support::fail(io_error(ec));
  const fs::path partial = with_suffix(destination, ".partial");
  std::error_code probe;
  // symlink_status also finds a dangling link left under the partial name, which a following test
  // would miss and mkdir would then trip over.
  if (fs::symlink_status(partial, probe).type() != fs::file_type::not_found) {
    if (auto rm = remove_any(partial)) return support::fail(io_error(rm));
  }
  if (auto c = copy_tree(source, partial); !c) return c;
  fs::rename(partial, destination, ec);
  if (ec) return support::fail(io_error(ec));
  // The source goes last, once the destination is complete; an error here is reported although the
  // destination is already in place.
  if (auto rm = remove_any(source)) return support::fail(io_error(rm));
  return {};
}

// Frees the "previous" place, moves the installed bundle there, moves the staged one in, then
// turns the links in list order. It stops at the first error and undoes nothing itself; that is
// left to backward.
support::Result<> Switch::forward() const {
  if (bundle) {
    // A bundle kept from an earlier update would make the rename fail, as a folder cannot replace
    // one that is not empty.
    if (exists_following(bundle->previous)) {
      if (auto ec = remove_any(bundle->previous)) return support::fail(io_error(ec));
    }
    if (bundle->previous.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(bundle->previous.parent_path(), ec);
      if (ec) return support::fail(io_error(ec));
    }
    if (auto m = move_or_copy(bundle->installed, bundle->previous); !m) return m;
    if (auto m = move_or_copy(bundle->staged, bundle->installed); !m) return m;
  }
  for (const auto& l : links) {
    if (auto s = link::switch_to(l.link, l.to.string()); !s) return s;
  }
  return {};
}

// Carries on after errors to restore as much as possible, and reports the first one. A link that
// forward never reached is simply pointed at its "from" again.
support::Result<> Switch::backward() const {
  std::optional<support::Error> first;
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    if (auto s = link::switch_to(it->link, it->from.string()); !s && !first) first = s.error();
  }
  // Without a previous bundle there is nothing to put back, so the installed one must not be moved
  // away.
  if (bundle && exists_following(bundle->previous)) {
    bool ok = true;
    // After a complete forward the new bundle sits here and returns to the staged place. If
    // forward stopped between its two moves, nothing is installed, the staged bundle is still
    // where it was, and both stay untouched.
    if (exists_following(bundle->installed)) {
      if (exists_following(bundle->staged)) {
        if (auto ec = remove_any(bundle->staged)) {
          if (!first) first = io_error(ec);
          ok = false;
        }
      }
      if (ok) {
        if (auto m = move_or_copy(bundle->installed, bundle->staged); !m) {
          if (!first) first = m.error();
          ok = false;
        }
      }
    }
    // Skipped if the new bundle could not be cleared away, since the installed name is then still
    // taken.
    if (ok) {
      if (auto m = move_or_copy(bundle->previous, bundle->installed); !m && !first) first = m.error();
    }
  }
  if (first) return support::fail(std::move(*first));
  return {};
}

// Puts a copy of the program, under its own file name, into the helper folder, creating the folder
// if needed, and returns the copy's path.
support::Result<fs::path> prepare_helper(const fs::path& program, const fs::path& helper_folder) {
  std::error_code ec;
  fs::create_directories(helper_folder, ec);
  if (ec) return support::fail(io_error(ec));
  const fs::path name = program.filename();
  // A path ending in a slash has an empty file name, and "." or ".." would name a folder instead
  // of a file in the helper folder.
  if (name.empty() || name == ".." || name == ".") return support::fail(support::Error("the program has no name"));
  const fs::path copy = helper_folder / name;
  if (auto r = layout::install_file(program, copy); !r) return std::unexpected(r.error());
  return copy;
}

std::expected<void, std::string> Handover::install_core(const fs::path&) const {
  return std::unexpected(std::string("installing a new core is not supported on this platform yet; drivers are"));
}

std::string_view end_name(Verdict::End end) { return kEndNames[static_cast<std::size_t>(end)]; }

// For a bare file name the parent is empty and the result is relative to the working folder, like
// the plan itself.
fs::path verdict_path(const fs::path& plan_file) { return plan_file.parent_path() / kVerdictFile; }

// An empty reason is left out; read_verdict treats the member as defaulted, so it comes back
// empty.
support::Result<> write_verdict(const fs::path& path, const Verdict& v) {
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.key("outcome");
  w.string(end_name(v.end));
  w.key("from_version");
  w.string(v.from_version);
  w.key("to_version");
  w.string(v.to_version);
  if (!v.reason.empty()) {
    w.key("reason");
    w.string(v.reason);
  }
  w.key("at");
  w.string(v.at);
  w.end_object();
  return state::write_private_atomically(path, out);
}

support::Result<Verdict> read_verdict(const fs::path& path) {
  auto bytes = support::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error().error);
  Verdict v;
  json::Reader r(*bytes);
  const json::TextField fields[] = {
      json::TextField{"outcome", kPlanRequired,
                      [&v](json::Reader& e) -> json::Result<> {
                        auto i = e.read_variant(kEndNames);
                        if (!i) return json::fail(std::move(i.error()));
                        // read_variant gives a position in kEndNames, so the cast is right only
                        // while that table follows the enum.
                        v.end = static_cast<Verdict::End>(*i);
                        return {};
                      }},
      json::text_field("from_version", kPlanRequired, v.from_version),
      json::text_field("to_version", kPlanRequired, v.to_version),
      json::text_field("reason", kPlanDefaulted, v.reason),
      json::text_field("at", kPlanRequired, v.at),
  };
  if (auto res = json::read_record(r, "struct Verdict", fields, json::Forms::object_only); !res)
    return support::fail(support::Error(r.locate(std::move(res.error())).text()));
  if (auto f = r.finish(); !f) return support::fail(support::Error(f.error().text()));
  return v;
}

}  // namespace update::handover

namespace update::handover {

fs::path run_lock_path(const fs::path& plan_file) { return plan_file.parent_path() / kRunLockFile; }

// Takes an exclusive lock without waiting: a second helper gets an error at once instead of
// queueing behind the first. The file is created if missing and its contents do not matter.
support::Result<RunLock> RunLock::take(const fs::path& path) {
  // Never inherited: the servers this run starts must not hold it after it ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context(path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return support::fail(fmt::format("another update helper holds {}", path.string()));
    return support::fail(support::Error::from_errno(e).context(path.string()));
  }
  return RunLock(fd);
}

// Closing the descriptor releases the lock. The file itself stays, which does no harm because
// run_lock_held asks for the lock and not for the file.
RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks by trying to take the lock itself. It opens without O_CREAT, so asking leaves no file
// behind.
bool run_lock_held(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // no run ever took it
  // Only EWOULDBLOCK means that another holder exists; any other failure of flock answers false.
  // errno has to be read before the close.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // a lock taken here goes with the descriptor
  return held;
}

}  // namespace update::handover
