#pragma once
// The job history: an index of every recorded run and one record file per run
// with its trace and the job that ran. It keeps the programs of its entries in
// the program store, stays within 1000 entries and 256 MiB by forgetting the
// oldest, converts version-1 record files at start and rebuilds a missing or
// broken index from the record files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/history/record.hpp"
#include "server/history/recorder.hpp"
#include "server/programs/store.hpp"
#include "support/error.hpp"

namespace history::store {

inline constexpr std::uint64_t default_max_bytes = 268'435'456;
inline constexpr std::size_t default_max_records = 1000;

// An id read from outside: 1 to 80 ASCII letters, digits or "-".
bool is_entry_id(std::string_view id);

std::filesystem::path record_path(const std::filesystem::path& history, std::string_view id);

// How the store writes its record files and its index: the atomic owner-only
// write, unless a test puts a failing disk in its place.
using WriteFile = std::function<support::Result<>(const std::filesystem::path&, std::string_view)>;

struct Conversion {
  std::vector<std::pair<std::string, std::uint64_t>> converted;  // (id, old version)
  std::vector<std::pair<std::string, std::string>> failed;      // (id, reason)
};

class HistoryStore {
 public:
  static std::shared_ptr<HistoryStore> open(const std::filesystem::path& data,
                                            std::shared_ptr<programs::ProgramStore> programs,
                                            std::uint64_t max_bytes = default_max_bytes,
                                            std::size_t max_records = default_max_records,
                                            WriteFile write = nullptr);

  static Conversion convert(const std::filesystem::path& jobs);
  static std::vector<JobRecord> load_index(const std::filesystem::path& history);
  static std::vector<JobRecord> rebuild_index(const std::filesystem::path& history);
  static support::Result<> save_index(const std::filesystem::path& history, const std::vector<JobRecord>& list);

  // Marks the maps of a run about to be saved, so a map collection in between keeps them.
  void saving(const FinishedJob& run);
  support::Result<JobRecord> save(FinishedJob run);
  support::Result<JobRecord> keep_job(FinishedJob run);

  std::set<std::string> maps();
  std::vector<JobRecord> list();
  std::optional<JobRecord> record(std::string_view id);
  support::Result<std::optional<RanJob>> ran(std::string_view id);
  support::Result<std::optional<std::pair<RanJob, programs::PinRef>>> source(std::string_view id);
  support::Result<std::optional<std::pair<JobRecord, programs::PinRef>>> program(std::string_view id);

  const std::filesystem::path& dir() const { return dir_; }

  HistoryStore(std::filesystem::path dir, std::shared_ptr<programs::ProgramStore> programs, std::uint64_t max_bytes,
               std::size_t max_records, std::vector<JobRecord> records, WriteFile write = nullptr);

 private:
  std::vector<std::string> maps_of_run(const FinishedJob& run) const;
  // Under records_mutex_; the entry `saved` is never forgotten.
  void prune_except(const std::string& saved);
  support::Result<> write_index();  // under records_mutex_

  std::filesystem::path dir_;
  std::shared_ptr<programs::ProgramStore> programs_;
  std::uint64_t max_bytes_;
  std::size_t max_records_;
  WriteFile write_;
  std::mutex records_mutex_;
  std::vector<JobRecord> records_;
  std::mutex saving_mutex_;
  std::vector<std::string> saving_maps_;
};

}  // namespace history::store

namespace history {
using store::HistoryStore;
}
