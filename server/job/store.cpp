/*
 * Keeps jobs, their revisions and surface maps as JSON files in two folders, and brings the
 * current job back at start-up. A job lies in "<id>.json", its revisions in a folder "<id>" beside
 * it, and a map under its fingerprint. At start-up `open` calls `load`, which picks the newest
 * valid job and reports which programs the unread files may name; `open` then pins the job's
 * programs and decides whether the sweep may run. Ids and map names passed in are checked before a
 * path built from them is used.
 */
#include "server/job/store.hpp"

#include <cerrno>

#include "job-library/registry.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/versioned.hpp"
#include "support/private_file.hpp"
#include "support/whole_file.hpp"

namespace job {

namespace fs = std::filesystem;
using logging::Level;

namespace {

logging::Target& log() { return logging::target("job::store"); }

// A file's bytes, read whole; every failure is an error value.
support::Result<std::string> read_bytes(const fs::path& path) {
  auto bytes = support::read_whole_file(path);
  if (!bytes) return support::fail(std::move(bytes.error().error));
  return std::move(*bytes);
}

// A JSON file read whole; a parse failure is an I/O error with the parser's text.
support::Result<json::Value> read_json(const fs::path& path) {
  auto text = read_bytes(path);
  if (!text) return support::fail(std::move(text.error()));
  auto v = json::parse(*text);
  if (!v) return support::fail(v.error().to_error());
  return std::move(*v);
}

// Every text of exactly 64 characters 0-9 or a-f standing on its own in a
// damaged document: the programs it may name, whatever else is broken.
void hashes_in(std::string_view text, std::vector<std::string>& out) {
  // Lower case only, so an upper-case letter ends a run just as a quote does.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!hex(text[i])) {
      ++i;
      continue;
    }
    // The whole run is measured before its length is tested, so a run of 70 digits gives nothing
    // rather than its first 64. Going on from `j` also means that no character is scanned as the
    // start of a second run.
    std::size_t j = i;
    while (j < text.size() && hex(text[j])) ++j;
    if (j - i == 64) out.emplace_back(text.substr(i, 64));
    i = j;
  }
}

// Removes the temporaries an interrupted atomic write left in a folder.
void remove_temporaries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist yet ends here too, with nothing to remove.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // "<id>.json" + ".<pid>-<n>.tmp", or the ".tmp" of earlier builds.
    if (!name.ends_with(".tmp") || name.find(".json.") == std::string::npos || it->is_directory(type_ec)) continue;
    log().log(Level::debug, "removing {}", it->path().string());
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

support::Result<> write_job(const Job& job, const fs::path& path) {
  // The id is part of the path the caller built, so a bad one is refused before anything is
  // written.
  if (!is_job_id(job.id)) return support::fail(job.id + " is not a job id");
  return state::write_private_atomically(path, job.to_text());
}

}  // namespace

// With neither dots nor slashes allowed, an id cannot be ".." or lead into another folder, and it
// cannot be mistaken for a file name with an ending.
bool is_job_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_map_name(std::string_view name) { return programs::is_hash(name); }

std::optional<Job> JobStore::load(Unread* unread) const {
  Unread ignored_unread;
  Unread& left = unread ? *unread : ignored_unread;
  versioned::remove_backups(jobs_);
  remove_temporaries(jobs_);
  std::error_code ec;
  fs::directory_iterator it(jobs_, ec);
  if (ec) {
    // A folder that is not there yet holds no job; one that cannot be read
    // may hold any, and so may name any program.
    if (ec != std::errc::no_such_file_or_directory) {
      left.unknown = true;
      log().log(Level::warn, "cannot list the jobs in {}: {}", jobs_.string(), support::Error::from(ec).message());
    }
    return std::nullopt;
  }
  std::vector<Job> valid;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) {
      std::error_code type_ec;
      // A folder named like a job id holds revisions, and an interrupted `keep_revision` may have
      // left temporaries in it.
      if (is_job_id(name) && it->is_directory(type_ec)) remove_temporaries(it->path());
      continue;
    }
    // Cuts the five characters of ".json": "a1.json" gives "a1". A file called just ".json" gives
    // an empty stem, which is not a job id.
    std::string stem = name.substr(0, name.size() - 5);
    if (!is_job_id(stem)) continue;
    std::string reason;
    auto bytes = read_bytes(it->path());
    if (!bytes) {
      reason = bytes.error().chain();
      // Without the bytes there are no hashes to look for, so the file may name any program.
      left.unknown = true;
    } else if (auto doc = json::parse(*bytes); !doc) {
      reason = doc.error().to_error().chain();
      hashes_in(*bytes, left.programs);
    } else {
      // The version is looked at before the schema reads the document, so that a newer format is
      // set aside rather than reported as damaged. A version that is missing or not an unsigned
      // number falls through to `read_job`.
      auto v = doc->is_object() ? doc->find("version") : doc->end();
      if (doc->is_object() && v != doc->end() && v->is_number_unsigned() && v->get<std::uint64_t>() > 1) {
        const auto n = v->get<std::uint64_t>();
        // The new name no longer ends in ".json", so later loads pass over it: "a1.json" of
        // version 3 becomes "a1.v3.newer".
        fs::path aside = jobs_ / (stem + ".v" + std::to_string(n) + ".newer");
        std::error_code ignored;
        fs::rename(it->path(), aside, ignored);
        reason = "it is version " + std::to_string(n) + ", newer than this server's; kept as " + aside.string();
      } else if (auto job = job_library::schema::read_job(std::move(*doc)); !job) {
        reason = job.error().message();
        // `read_job` was given the parsed document to take, so the search uses the raw bytes,
        // which are still whole.
        hashes_in(*bytes, left.programs);
      } else if (job->id != stem) {
        reason = "its id is " + job->id;
        hashes_in(*bytes, left.programs);
      } else {
        valid.push_back(std::move(*job));
      }
    }
    if (!reason.empty()) log().log(Level::warn, "cannot read the job {}: {}", stem, reason);
  }
  // The listing broke off partway. The jobs not reached may name any program, so the sweep has to
  // be held back.
  if (ec) {
    left.unknown = true;
    log().log(Level::warn, "cannot list the jobs in {}: {}", jobs_.string(), support::Error::from(ec).message());
  }
  if (valid.empty()) return std::nullopt;
  // The latest job ends up last. Of three jobs, 0 and 1 are removed with their revisions and 2 is
  // returned; jobs with equal times keep the order of the listing.
  std::stable_sort(valid.begin(), valid.end(), [](const Job& a, const Job& b) { return a.updated_at < b.updated_at; });
  for (std::size_t i = 0; i + 1 < valid.size(); ++i) {
    log().log(Level::info, "forgetting the job {}, replaced by a later one", valid[i].id);
    remove(valid[i].id);
  }
  return std::move(valid.back());
}

support::Result<> JobStore::save(const Job& job) const { return write_job(job, jobs_ / (job.id + ".json")); }

// Each revision number has its own file, so keeping the same number again goes to the same path.
support::Result<> JobStore::keep_revision(const Job& job) const {
  return write_job(job, jobs_ / job.id / (std::to_string(job.revision) + ".json"));
}

// A bad id, a missing file and a damaged document all give nothing; the caller cannot tell them
// apart.
std::optional<Job> JobStore::revision(std::string_view id, std::uint64_t revision) const {
  if (!is_job_id(id)) return std::nullopt;
  auto doc = read_json(jobs_ / std::string(id) / (std::to_string(revision) + ".json"));
  if (!doc) return std::nullopt;
  auto job = job_library::schema::read_job(std::move(*doc));
  if (!job) return std::nullopt;
  return std::move(*job);
}

void JobStore::remove(std::string_view id) const {
  // An empty id would make the second path the jobs folder itself, and `remove_all` would take
  // every job with it.
  if (!is_job_id(id)) return;
  std::error_code ec;
  // The job file goes first. If the work stops in between, only a folder of revisions remains,
  // which `load` does not take for a job.
  fs::remove(jobs_ / (std::string(id) + ".json"), ec);
  fs::remove_all(jobs_ / std::string(id), ec);
}

// Reads every revision kept for the job and gathers the maps their recipes name. A map named by
// two revisions is listed twice.
std::vector<std::string> JobStore::maps_of_revisions(std::string_view id) const {
  std::vector<std::string> out;
  // A name that could leave the folder has no revisions here.
  if (!is_job_id(id)) return out;
  std::error_code ec;
  fs::directory_iterator it(jobs_ / std::string(id), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto doc = read_json(it->path());
    if (!doc) continue;
    auto job = job_library::schema::read_job(std::move(*doc));
    if (!job) continue;
    for (auto& m : store::maps_of_recipe(job->recipe)) out.push_back(std::move(m));
  }
  return out;
}

std::optional<SurfaceMap> JobStore::map(std::string_view name) const {
  if (!is_map_name(name)) return std::nullopt;
  auto doc = read_json(maps_ / (std::string(name) + ".json"));
  if (!doc) return std::nullopt;
  auto map = SurfaceMap::read(*doc);
  if (!map) return std::nullopt;
  return std::move(*map);
}

// Only looks for the file. `map` may still return nothing for the same name if the content cannot
// be read as a map.
bool JobStore::has_map(std::string_view name) const {
  if (!is_map_name(name)) return false;
  std::error_code ec;
  return fs::exists(maps_ / (std::string(name) + ".json"), ec);
}

support::Result<std::string> JobStore::put_map(const SurfaceMap& map) const {
  std::string name = map.fingerprint();
  fs::path path = maps_ / (name + ".json");
  std::error_code ec;
  // The name is the map's fingerprint, so a file already there is taken to hold this same map and
  // is not written again.
  if (fs::exists(path, ec)) return name;
  if (auto r = state::write_private_atomically(path, map.to_bytes()); !r) return support::fail(std::move(r.error()));
  return name;
}

// Removes each map whose name is not in `in_use`, and leftover temporaries. The set must also hold
// the maps of kept revisions, as given by `maps_of_revisions`, or going back to a revision would
// find its map gone.
support::Result<> JobStore::collect_maps(const std::set<std::string, std::less<>>& in_use) const {
  std::error_code ec;
  fs::directory_iterator it(maps_, ec);
  if (ec) return support::fail(support::Error::from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    bool drop = false;
    if (name.ends_with(".json"))
      drop = !in_use.contains(std::string_view(name).substr(0, name.size() - 5));
    else if (name.ends_with(".tmp"))
      drop = true;
    if (!drop) continue;
    log().log(Level::debug, "removing the surface map {}", it->path().string());
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
  return {};
}

OpenResult open(const fs::path& data, const std::shared_ptr<programs::ProgramStore>& programs) {
  OpenResult out;
  out.opened.store = std::make_shared<JobStore>(data);
  JobStore::Unread unread;
  auto job = out.opened.store->load(&unread);
  // A job file that stays on disk unread keeps the programs it may name, so
  // that it can come back once repaired; one that could not be read at all
  // may name any program, and the sweep leaves them all.
  for (const auto& hash : unread.programs) programs->keep(hash);
  out.sweep_programs = !unread.unknown;
  if (!job) return out;
  // There are three outcomes: an error, which says nothing about whether the program exists;
  // success with nothing in it, when the program is gone; and success with a pin.
  auto source = programs->pin(job->source.sha256);
  if (!source) {
    // The program may well be there: a full file table or a failing disk
    // must not cost the user the job and all its revisions.
    log().log(Level::warn, "cannot pin the program of the job {}: {}", job->id, source.error().chain());
    // Until the next start nothing sweeps that program away from the job.
    programs->keep(job->source.sha256);
    out.error = source.error().context("cannot pin the program of the job " + job->id);
    return out;
  }
  // The pin call worked and found no program, so the job cannot come back and is removed with its
  // revisions.
  if (!*source) {
    log().log(Level::warn, "forgetting the job {}: its program is no longer kept", job->id);
    out.opened.store->remove(job->id);
    return out;
  }
  // The product is optional: if the run names none, or it cannot be pinned, the job still comes
  // back with `product` left empty.
  if (job->run && job->run->is_object()) {
    auto p = job->run->find("product");
    if (p != job->run->end() && p->is_string()) {
      auto product = programs->pin(p->get<std::string>());
      if (product && *product) out.opened.product = std::move(**product);
    }
  }
  log().log(Level::info, "the job {} ({}, revision {}) is back", job->id, job->name, job->revision);
  out.opened.source = std::move(**source);
  // Moved last, since the log line and the product lookup above still read the job.
  out.opened.job = std::move(*job);
  return out;
}

namespace store {

std::vector<std::string> maps_of_recipe(const job_library::schema::Recipe& recipe) {
  std::vector<std::string> out;
  auto ops = job_library::registry::operations(recipe);
  // A recipe the registry cannot turn into operations names no maps here.
  if (!ops) return out;
  // Operations of other kinds give a null pointer and are passed over, as is an empty map name.
  // Repeated names stay in the list.
  for (const auto& op : *ops)
    if (const auto* m = op.surface_map(); m && !m->map.empty()) out.push_back(m->map);
  return out;
}

}  // namespace store

}  // namespace job
