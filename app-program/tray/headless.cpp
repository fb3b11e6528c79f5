/*
 * Plays the part of a menu bar with a folder: calls that change what a user would see update the
 * members and rewrite a JSON state file, and input comes back as text lines on a FIFO.
 * read_input() turns those lines into queued clicks and counted dismissals; pump() calls it for
 * the main loop, and modal() repeats it until an alert is dismissed. Nothing here locks the
 * members, so one thread at a time may use an object. The object owns the FIFO's descriptor, which
 * passes on when it is moved. The environment functions choose the folder and the languages.
 */
#include "tray/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/logging.hpp"
#include "tray/icon.hpp"
#include "tray/quit.hpp"
#include "support/private_file.hpp"
#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace tray::headless {

namespace headless_detail {

constexpr const char* kHeadlessLog = "vantrel_core::tray::headless";

// The casts matter because std::isspace is undefined for a negative char, which a byte of UTF-8
// text can be. The result is a copy, so read_input() may erase the buffer the text came from.
std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> read_text(const fs::path& path) {
  auto text = support::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// These ids are both written to the state file and accepted after "click ", so a change here
// changes what readers and writers of the folder must use.
const char* item_id(desktop::Item item) {
  switch (item) {
    case desktop::Item::Status: return "status";
    case desktop::Item::Restart: return "restart";
    case desktop::Item::Pairing: return "pair";
    case desktop::Item::Logs: return "logs";
    case desktop::Item::Login: return "login";
    case desktop::Item::Quit: return "quit";
  }
  return "status";
}

// Status is left out of the list, as that entry is no command: "click status" finds nothing and is
// logged like an unknown name.
std::optional<desktop::Item> item_named(std::string_view name) {
  for (auto item : {desktop::Item::Restart, desktop::Item::Pairing, desktop::Item::Logs, desktop::Item::Login,
                    desktop::Item::Quit}) {
    if (name == item_id(item)) return item;
  }
  return std::nullopt;
}

// The desktop's own files (its state and icon) are made anew at every start
// and read by whoever watches the desktop: a reader must find a whole file,
// so each is replaced by a rename, but nothing of them needs to survive a
// power cut. Waiting for the disk, four syncs per change, held up the redraw
// on the main thread by up to a second on a busy machine.
support::Result<> replace_file(const fs::path& path, std::string_view bytes) {
  // The temporary file lies beside its target, so the rename stays within one file system and
  // replaces the old file in one step.
  fs::path tmp = path;
  tmp += ".tmp";
  // A leftover of that name, or a link planted there, is never opened.
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if the name has come back since the unlink, and O_NOFOLLOW keeps it
  // from going through a link.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context(tmp.string()));
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from the count done. A result
  // of 0 sets no errno and is reported as EIO, which also keeps the loop from spinning.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the close and the unlink, since either may overwrite errno.
      auto e = support::Error::from_errno(n < 0 ? errno : EIO).context(tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return support::fail(std::move(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = support::Error::from_errno(errno).context(path.string());
    ::unlink(tmp.c_str());
    return support::fail(std::move(e));
  }
  return {};
}

}  // namespace headless_detail

std::optional<fs::path> folder_from_environment() {
  const char* value = std::getenv(kFolderVariable);
  // A variable set to the empty string counts as unset, so it never gives an empty path.
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

// Needs both variables: the container variable only switches this on, its text is not used, and
// the place comes from the folder variable.
std::optional<fs::path> container_from_environment() {
  const char* value = std::getenv(kContainerVariable);
  if (!value || !*value) return std::nullopt;
  auto folder = folder_from_environment();
  if (!folder) return std::nullopt;
  return *folder / "container";
}

std::vector<std::string> preferred_languages(const char* language, const char* lang) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name) {
    // Without a "." or "@" the search gives npos and substr keeps the whole name.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return;
    out.emplace_back(name);
  };
  if (language) {
    // With "de:fr" the first round adds "de" and cuts the list to "fr"; the second finds no colon,
    // adds "fr" and ends. Empty pieces, as in "::", are dropped by add. A language named in both
    // variables is kept twice.
    std::string_view list = language;
    for (;;) {
      const auto colon = list.find(':');
      add(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  if (lang) add(lang);
  return out;
}

std::vector<std::string> preferred_languages_from_environment() {
  return preferred_languages(std::getenv("LANGUAGE"), std::getenv("LANG"));
}

Headless::Headless(fs::path folder, int fifo, bool in_bundle)
    : folder_(std::move(folder)), fifo_(fifo), in_bundle_(in_bundle) {}

Headless::Headless(Headless&& other) noexcept
    : folder_(std::move(other.folder_)), fifo_(other.fifo_), in_bundle_(other.in_bundle_),
      partial_(std::move(other.partial_)), clicks_(std::move(other.clicks_)), dismissals_(other.dismissals_),
      view_(std::move(other.view_)), removed_(other.removed_), alerts_(std::move(other.alerts_)),
      revealed_(std::move(other.revealed_)), login_calls_(std::move(other.login_calls_)),
      shown_tooltips_(std::move(other.shown_tooltips_)), writes_(other.writes_) {
  // Without this the destructor of the moved-from object would close the descriptor that now
  // belongs to this one.
  other.fifo_ = -1;
}

Headless& Headless::operator=(Headless&& other) noexcept {
  // Assigning an object to itself must do nothing, since the next step would close the very
  // descriptor it is about to keep.
  if (this != &other) {
    if (fifo_ >= 0) ::close(fifo_);
    folder_ = std::move(other.folder_);
    fifo_ = other.fifo_;
    other.fifo_ = -1;
    in_bundle_ = other.in_bundle_;
    partial_ = std::move(other.partial_);
    clicks_ = std::move(other.clicks_);
    dismissals_ = other.dismissals_;
    view_ = std::move(other.view_);
    removed_ = other.removed_;
    alerts_ = std::move(other.alerts_);
    revealed_ = std::move(other.revealed_);
    login_calls_ = std::move(other.login_calls_);
    shown_tooltips_ = std::move(other.shown_tooltips_);
    writes_ = other.writes_;
  }
  return *this;
}

Headless::~Headless() {
  if (fifo_ >= 0) ::close(fifo_);
}

support::Result<Headless> Headless::open(const fs::path& folder, bool in_bundle) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return support::fail(support::Error::from(ec).context("creating " + folder.string()));
  const fs::path input = folder / "input";
  struct stat st {};
  // lstat looks at the name itself, so a link called "input" is refused even when it leads to a
  // FIFO.
  if (::lstat(input.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) return support::fail(input.string() + " is not a FIFO");
  } else if (::mkfifo(input.c_str(), 0600) != 0 && errno != EEXIST) {
    return support::fail(support::Error::from_errno(errno).context("cannot make " + input.string()));
  }
  // Open for reading and writing: the open never waits for a writer, and the
  // FIFO never reads as ended when a writer closes it.
  const int fd = ::open(input.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return support::fail(support::Error::from_errno(errno).context("cannot open " + input.string()));
  return Headless(folder, fd, in_bundle);
}

// A timeout of -1 waits until input or a signal comes. The result tells about this call alone,
// while dismissals_ counts on across calls until modal() resets it.
bool Headless::read_input(int timeout_ms) {
  bool dismissed = false;
  pollfd p{fifo_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return false;  // nothing, or a signal came
  char buffer[4096];
  // The descriptor does not block, so the loop takes what is there and ends when read() fails with
  // EAGAIN.
  for (;;) {
    const ssize_t n = ::read(fifo_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial_.append(buffer, static_cast<std::size_t>(n));
  }
  // Only whole lines are handled; the rest stays in partial_. If "click re" arrives first and
  // "start" with its newline later, the second call sees the full "click restart".
  for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
    const std::string line = headless_detail::trimmed(std::string_view(partial_).substr(0, end));
    partial_.erase(0, end + 1);
    if (line == "dismiss") {
      ++dismissals_;
      dismissed = true;
    } else if (line.starts_with("click ")) {
      auto item = headless_detail::item_named(headless_detail::trimmed(std::string_view(line).substr(6)));
      if (item) {
        clicks_.push_back(*item);
      } else {
        LOG_WARN(headless_detail::kHeadlessLog, "no menu item {}", line.substr(6));
      }
    } else if (!line.empty()) {
      LOG_WARN(headless_detail::kHeadlessLog, "cannot read the input line {}", line);
    }
  }
  return dismissed;
}

void Headless::write_state() {
  json::Value state = json::Value::object();
  // The count rises with every write, so a reader can tell a fresh state from an earlier one with
  // the same content.
  state["writes"] = ++writes_;
  state["statusItem"] = view_.has_value() && !removed_;
  state["tooltip"] = view_ ? json::Value(view_->tooltip) : json::Value(nullptr);
  json::Value menu = json::Value::array();
  if (view_) {
    for (const auto& e : view_->menu) {
      json::Value entry = json::Value::object();
      if (e.kind == desktop::MenuEntry::Kind::Separator) {
        entry["kind"] = "separator";
      } else {
        entry["kind"] = e.kind == desktop::MenuEntry::Kind::Check ? "check" : "plain";
        entry["id"] = headless_detail::item_id(e.item);
        entry["text"] = e.text;
        entry["enabled"] = e.enabled;
        entry["checked"] = e.checked;
      }
      // Removing the status item keeps the last view, so its entries stay in the file and are
      // marked as not visible.
      entry["visible"] = !removed_;
      menu.push_back(std::move(entry));
    }
  }
  state["menu"] = std::move(menu);
  json::Value alerts = json::Value::array();
  for (const auto& a : alerts_) alerts.push_back(json::Value{{"style", a.style}, {"text", a.text}});
  state["alerts"] = std::move(alerts);
  json::Value revealed = json::Value::array();
  for (const auto& r : revealed_) revealed.push_back(r);
  state["revealed"] = std::move(revealed);
  json::Value calls = json::Value::array();
  for (bool c : login_calls_) calls.push_back(c);
  state["loginItemCalls"] = std::move(calls);
  json::Value tooltips = json::Value::array();
  for (const auto& t : shown_tooltips_) tooltips.push_back(t);
  state["shownTooltips"] = std::move(tooltips);
  // The icon first: whoever reads a new state finds its icon in place.
  if (view_ && !view_->icon.empty()) {
    auto png = encode_png(view_->icon, kIconSize);
    if (png) {
      if (auto w = headless_detail::replace_file(folder_ / "icon.png", *png); !w)
        LOG_WARN(headless_detail::kHeadlessLog, "cannot write the icon: {}", w.error().chain());
    }
  }
  if (auto w = headless_detail::replace_file(folder_ / "state.json", json::to_pretty(state)); !w)
    LOG_WARN(headless_detail::kHeadlessLog, "cannot write the state: {}", w.error().chain());
}

support::Result<bool> Headless::set_login_item(bool enable) {
  // Noted before the outcome is known, so attempts that fail are listed too.
  login_calls_.push_back(enable);
  if (auto failure = headless_detail::read_text(folder_ / "login-item-fails")) {
    write_state();
    return support::fail("could not change the login item: " + headless_detail::trimmed(*failure));
  }
  auto w = state::write_private_atomically(folder_ / "login-item", enable ? "enabled" : "disabled");
  // The state is written before the result is looked at, so the call shows up whether or not the
  // file could be saved.
  write_state();
  if (!w) return support::fail(std::move(w.error()).context("could not change the login item"));
  return enable;
}

// A file that is missing or cannot be read counts as not enabled.
bool Headless::login_item_enabled() const {
  auto text = headless_detail::read_text(folder_ / "login-item");
  return text && headless_detail::trimmed(*text) == "enabled";
}

support::Result<std::vector<std::uint8_t>> Headless::icon(desktop::ServerState state) {
  return icon_pixels(state);
}

bool Headless::pump(std::chrono::milliseconds timeout) {
  (void)read_input(static_cast<int>(timeout.count()));
  // False tells the caller to stop, because a quit request was taken. The wait above ends early
  // when input arrives, so the timeout is an upper bound.
  return !take_quit_request();
}

// Blocks the caller until a "dismiss" line is read. The alert is written out before the wait, so a
// watcher can see what to dismiss; clicks that arrive meanwhile are queued for next_click().
void Headless::modal(std::string_view style, std::string_view text) {
  alerts_.push_back({std::string(style), std::string(text)});
  write_state();
  // A dismissal that came before the alert was shown closes nothing.
  dismissals_ = 0;
  while (dismissals_ == 0) (void)read_input(-1);
  // Takes off the one dismissal that ended the wait. Any others read along with it are cleared
  // when the next alert opens.
  --dismissals_;
  alerts_.pop_back();
  write_state();
}

void Headless::warn(std::string_view text) { modal("warning", text); }

void Headless::alert_before_launch(std::string_view text) { modal("informational", text); }

void Headless::reveal(const fs::path& path) {
  revealed_.push_back(path.string());
  write_state();
}

support::Result<void> Headless::show(const desktop::StatusView& view) {
  // Checked before any member changes, so a refused view leaves the shown one in place. With 44
  // pixels a side and 4 bytes each, the size must be 7744.
  if (view.icon.size() != static_cast<std::size_t>(kIconSize) * kIconSize * 4)
    return support::fail("the status item's icon must be 44 x 44 RGBA");
  view_ = view;
  removed_ = false;
  // The tooltips shown so far, in order, so that a reader that looks late
  // still sees the states the item went through.
  if (shown_tooltips_.size() < 64) shown_tooltips_.push_back(view.tooltip);
  write_state();
  return {};
}

// Gives clicks in the order they were read, one per call; an empty result means none is waiting.
std::optional<desktop::Item> Headless::next_click() {
  if (clicks_.empty()) return std::nullopt;
  auto item = clicks_.front();
  clicks_.pop_front();
  return item;
}

void Headless::remove_status_item() {
  removed_ = true;
  write_state();
}

}  // namespace tray::headless
