/*
 * Copies the files of an earlier install into a new data folder, by two routes. One takes a fixed
 * list of names, each through a temporary file, and treats ".cncrc" in the new place as the sign
 * that it is done; the other copies a folder recursively and uses "vantrel-core.json" as that
 * sign. Both leave the originals as they are and give back the source paths copied, which can then
 * be logged. A separate probe decides whether a container folder can serve as the data folder.
 */
#include "server/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "server/config.hpp"
#include "server/logging/logging.hpp"

namespace fs = std::filesystem;

namespace paths {
namespace {

// ".cncrc" has to stay first: take_over rotates its list by one place so that the first name is
// copied last.
constexpr std::array<const char*, 5> kNames = {".cncrc", "vantrel-core.json", "vantrel-config.json",
                                               "vantrel-cert.pem", "vantrel-key.pem"};

// Reads errno when called, so it has to run before a cleanup call such as close or unlink can
// change it.
support::Error os_error(const std::string& what, const fs::path& path) {
  return support::Error::from_errno(errno).context(what + " " + path.string());
}

// Copies content and permission bits through a temporary name and a rename, so
// that the destination is either the old file or the whole new one. The
// temporary starts owner-only and is never a link someone planted.
support::Result<void> copy_whole(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return support::fail(os_error("cannot open", from));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    auto e = os_error("cannot read", from);
    ::close(in);
    return support::fail(std::move(e));
  }
  // The temporary sits beside the destination, so the rename stays on one file system. Its name is
  // fixed, "vantrel-key.pem.takeover.tmp" for the key, and the unlink below clears what an
  // interrupted run left; otherwise O_EXCL would refuse to create it.
  fs::path temporary = to;
  temporary += ".takeover.tmp";
  ::unlink(temporary.c_str());
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    auto e = os_error("cannot create", temporary);
    ::close(in);
    return support::fail(std::move(e));
  }
  auto fail_with = [&](support::Error e) -> support::Result<void> {
    ::close(in);
    ::close(out);
    ::unlink(temporary.c_str());
    return support::fail(std::move(e));
  };
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(os_error("cannot read", from));
    }
    if (n == 0) break;
    // write may take less than it was given: of 65536 bytes it may accept 40000, and the next
    // round sends the other 25536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_with(os_error("cannot write", temporary));
      }
      done += w;
    }
  }
  // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. Coming after
  // the content, it leaves the temporary owner-only while it is filled.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail_with(os_error("cannot set the mode of", temporary));
  // The content has to reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(out) != 0) return fail_with(os_error("cannot write", temporary));
  ::close(in);
  // close can still report a late write error, so it is checked before the rename. fail_with no
  // longer fits, since both descriptors are already given up.
  if (::close(out) != 0) {
    ::unlink(temporary.c_str());
    return support::fail(os_error("cannot write", temporary));
  }
  if (::rename(temporary.c_str(), to.c_str()) != 0) {
    auto e = os_error("cannot rename", temporary);
    ::unlink(temporary.c_str());
    return support::fail(std::move(e));
  }
  return {};
}

}  // namespace

TakeOver take_over_home_install(const std::optional<fs::path>& config) {
  if (config) return std::vector<fs::path>{};
  const fs::path home = config::home_folder();
  return take_over(home, home / "Library/Application Support/Vantrel");
}

TakeOver take_over(const fs::path& earlier, const fs::path& now) {
  std::error_code ec;
  auto exists = [&](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  if (exists(now / ".cncrc")) return std::vector<fs::path>{};
  if (!exists(earlier / ".cncrc")) return std::vector<fs::path>{};

  // The check above puts ".cncrc" at index 0 and keeps this list from being empty, which the
  // modulo below relies on.
  std::vector<fs::path> retained;
  for (const char* name : kNames) {
    if (exists(earlier / name)) retained.push_back(name);
  }
  fs::create_directories(now, ec);
  if (ec) return support::fail(support::Error::from(ec).context("cannot create " + now.string()));

  // ".cncrc" marks the take-over as done, so it is copied last: a take-over
  // cut short is tried again at the next start instead of leaving the new
  // folder without the identity and pairings of the earlier one. A file that
  // already exists in the new place is never copied over: the server has
  // written it since (pairings made in between), so a retry copies only what
  // is still missing.
  std::vector<fs::path> copied;
  // Starts at index 1 and wraps to 0 at the end: with three names the order is 1, 2, 0.
  for (std::size_t i = 1; i <= retained.size(); ++i) {
    const fs::path& name = retained[i % retained.size()];
    struct stat st {};
    // lstat also finds a dangling link, so whatever entry holds the name is left alone.
    if (::lstat((now / name).c_str(), &st) == 0) continue;
    if (auto r = copy_whole(earlier / name, now / name); !r) return support::fail(r.error());
    copied.push_back(earlier / name);
  }
  // In the order of the names, as they are logged.
  std::vector<fs::path> ordered;
  for (const auto& name : retained) {
    if (std::find(copied.begin(), copied.end(), earlier / name) != copied.end()) ordered.push_back(earlier / name);
  }
  return ordered;
}

void log_take_over(const TakeOver& result) {
  if (!result) {
    LOG_WARN("vantrel_core::paths", "could not take over the earlier install: {}", result.error().chain());
    return;
  }
  for (const auto& path : *result) {
    LOG_INFO("vantrel_core::paths", "took over {} from the earlier install", path.string());
  }
}

std::optional<fs::path> shared_data_dir(const std::optional<fs::path>& container) {
  if (!container || container->empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*container, ec);
  if (ec) return std::nullopt;
  // create_directories reports no error for a folder that already exists, which says nothing about
  // write access; opening a file there does.
  const fs::path probe = *container / ".vantrel-access";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  ::unlink(probe.c_str());  // a probe that stays does no harm
  return *container;
}

support::Result<void> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (fs::is_directory(source, ec)) {
    fs::create_directories(destination, ec);
    if (ec) return support::fail(support::Error::from(ec).context("cannot create " + destination.string()));
    fs::directory_iterator it(source, ec);
    if (ec) return support::fail(support::Error::from(ec).context("cannot list " + source.string()));
    // A failed increment sets ec and makes the iterator equal to end, so the check after the loop
    // tells an error from a normal finish.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (auto r = copy_tree(it->path(), destination / it->path().filename()); !r) return r;
    }
    if (ec) return support::fail(support::Error::from(ec).context("cannot list " + source.string()));
    return {};
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return support::fail(support::Error::from(ec).context("cannot copy " + source.string()));
  return {};
}

// Plain files at the top level need new_folder to exist beforehand, since copy_file creates no
// parent folders.
TakeOver take_over_server(const fs::path& old_folder, const fs::path& new_folder) {
  auto exists = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  if (exists(new_folder / "vantrel-core.json")) return std::vector<fs::path>{};
  if (!exists(old_folder / "vantrel-core.json")) return std::vector<fs::path>{};
  std::error_code ec;
  fs::directory_iterator it(old_folder, ec);
  if (ec) return support::fail(support::Error::from(ec).context("cannot list " + old_folder.string()));
  std::vector<fs::path> copied;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Compared with top-level names alone: an "update" inside another folder is copied with it.
    if (name == "driver" || name == "update" || name == "vantrel-app.lock") continue;
    if (auto r = copy_tree(old_folder / name, new_folder / name); !r) return support::fail(r.error());
    copied.push_back(old_folder / name);
  }
  if (ec) return support::fail(support::Error::from(ec).context("cannot list " + old_folder.string()));
  return copied;
}

}  // namespace paths
