#pragma once
// The job store: the server's current job with its kept revisions, and the
// surface maps recipes name, each under its fingerprint. It holds nothing in
// memory; every document goes through the atomic owner-only write.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "job-library/schema.hpp"
#include "job-library/surface_map.hpp"
#include "server/programs/store.hpp"
#include "support/error.hpp"

namespace job {

using job_library::schema::Job;
using job_library::surface_map::SurfaceMap;

// 1 to 64 characters A-Z, a-z, 0-9 or "-".
bool is_job_id(std::string_view id);
// Exactly 64 characters 0-9 or a-f.
bool is_map_name(std::string_view name);

class JobStore {
 public:
  explicit JobStore(const std::filesystem::path& data) : jobs_(data / "jobs"), maps_(data / "surface-maps") {}

  // What the job files that stay on disk unread may still refer to.
  struct Unread {
    std::vector<std::string> programs;  // hashes named in damaged documents
    bool unknown = false;               // a file or the folder could not be read at all
  };
  // The newest valid job; every other valid job is removed, unreadable files
  // stay, files of a newer version are set aside, leftover temporaries of an
  // interrupted save go.
  std::optional<Job> load(Unread* unread = nullptr) const;
  support::Result<> save(const Job& job) const;
  support::Result<> keep_revision(const Job& job) const;
  std::optional<Job> revision(std::string_view id, std::uint64_t revision) const;
  void remove(std::string_view id) const;
  std::vector<std::string> maps_of_revisions(std::string_view id) const;

  std::optional<SurfaceMap> map(std::string_view name) const;
  bool has_map(std::string_view name) const;
  support::Result<std::string> put_map(const SurfaceMap& map) const;
  support::Result<> collect_maps(const std::set<std::string, std::less<>>& in_use) const;

  const std::filesystem::path& jobs_dir() const { return jobs_; }
  const std::filesystem::path& maps_dir() const { return maps_; }

 private:
  std::filesystem::path jobs_;
  std::filesystem::path maps_;
};

struct Opened {
  std::shared_ptr<JobStore> store;
  std::optional<Job> job;
  programs::PinRef source;   // set when a job is back
  programs::PinRef product;  // may be empty
};

// Start-up: loads the current job and pins its programs. A job whose source
// program is gone is forgotten; on any other error pinning it the job stays
// on disk and the error is returned beside the store.
struct OpenResult {
  Opened opened;
  std::optional<support::Error> error;
  // False when a job file could not be read: the start-up sweep must leave
  // the stored programs alone, since that job may name any of them.
  bool sweep_programs = true;
};
OpenResult open(const std::filesystem::path& data, const std::shared_ptr<programs::ProgramStore>& programs);

namespace store {
// The names of the maps a recipe's surfaceMap operations refer to, in order.
std::vector<std::string> maps_of_recipe(const job_library::schema::Recipe& recipe);
}  // namespace store

}  // namespace job
