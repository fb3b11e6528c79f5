/*
 * Keeps finished runs on disk, one record file per run in "jobs" beside an "index.json" that lists
 * the records. Opening a store clears leftovers, converts old files, loads or rebuilds the list,
 * and marks the programs its entries need as kept. Saving maps the trace to source lines, decides
 * which programs stay, writes the record file, prunes old entries and writes the index last.
 * records_mutex_ guards the list, which stays sorted oldest first, and saving_mutex_ guards the
 * maps of runs still being saved. Lookups copy an entry under the lock and read files after
 * letting it go.
 */
#include "server/history/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "job-library/provenance.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/history/convert.hpp"
#include "server/job/store.hpp"
#include "server/logging/logging.hpp"
#include "server/programs/reader.hpp"
#include "server/versioned.hpp"
#include "support/private_file.hpp"

namespace history::store {

namespace fs = std::filesystem;
using logging::Level;

namespace {

logging::Target& log() { return logging::target("history::store"); }

support::Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::fail(support::Error::from_errno(errno));
  std::string out;
  // The last read usually comes up short and fails, yet gcount() still tells how many bytes
  // arrived, so the loop takes that part too.
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) out.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return support::fail(support::Error::from_errno(EIO));
  return out;
}

// The record of a record file for the index. The record comes before the
// trace, which may be megabytes: the first block read usually holds the whole
// record and the rest of the file is never read. A file whose first block does
// not hold a readable record is read whole, under the strict reader.
std::optional<JobRecord> read_record_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(65536, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (auto head = read_record_head(bytes)) return head;
  // A file shorter than the first block has reached its end already and `bytes` holds all of it.
  // Otherwise the rest is appended to the block, not read from the beginning again.
  if (!in.eof()) {
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
  }
  auto record = read_record_of(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Orders by start and then by id, so entries with the same start have a fixed order. Ids compare
// as text: "1000-10" comes before "1000-2".
bool before(const JobRecord& a, const JobRecord& b) {
  if (a.started_at != b.started_at) return a.started_at < b.started_at;
  return a.id < b.id;
}

void sort_records(std::vector<JobRecord>& list) { std::stable_sort(list.begin(), list.end(), before); }

// The programs an entry keeps: the one sent, and the job's source when kept.
std::vector<std::string> kept_by(const JobRecord& r) {
  std::vector<std::string> out;
  if (r.program_kept) out.push_back(r.program_hash);
  // When the source is the very program that was sent, it is listed once, so pruning does not
  // subtract or release it twice.
  if (r.source && r.source->kept && r.source->sha256 != r.program_hash) out.push_back(r.source->sha256);
  return out;
}

// A file that cannot be examined counts as 0 bytes, so a missing record file does not stop the
// size accounting.
std::uint64_t size_on_disk(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Temporaries of atomic writes that a crash left behind; only this store writes here.
void sweep_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().ends_with(".tmp")) continue;
    log().log(Level::debug, "removing {}", it->path().string());
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// Whether the file begins the way this store writes a record file of version
// 2 or later: {"version":N, with N at least 2. Such a file is left alone
// without reading the rest, so that a start does not parse every trace.
bool written_as_version_2_or_later(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[32] = {};
  in.read(head, sizeof head);
  std::string_view text(head, static_cast<std::size_t>(in.gcount()));
  constexpr std::string_view start = R"({"version":)";
  if (!text.starts_with(start)) return false;
  text.remove_prefix(start.size());
  // At most nine digits are taken, which always fit into the result of stoul(). The character
  // after them must end the number, so a longer number is refused instead of being cut short.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits == text.size() || (text[digits] != ',' && text[digits] != '}')) return false;
  if (digits > 1 && text[0] == '0') return false;
  return std::stoul(std::string(text.substr(0, digits))) >= 2;
}

}  // namespace

// Ids become file names, so only ASCII letters, digits and hyphens pass. Without dots and slashes
// an id cannot point to another folder. Ids made by keep_job() fit, including the hyphen before a
// repeat number or a negative start.
bool is_entry_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Does not check the id itself: callers pass one that passed is_entry_id() or that keep_job() made
// from numbers.
fs::path record_path(const fs::path& history, std::string_view id) {
  return history / "jobs" / (std::string(id) + ".json");
}

// Brings version 1 record files to version 2 in place. A file that fails is noted with its reason
// and the loop goes on, so one unreadable file does not hold up the others.
Conversion HistoryStore::convert(const fs::path& jobs) {
  Conversion out;
  versioned::remove_backups(jobs);
  std::error_code ec;
  fs::directory_iterator it(jobs, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The length check leaves out a file named just ".json", whose id would be empty.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (!is_entry_id(id)) continue;
    if (written_as_version_2_or_later(it->path())) continue;
    auto bytes = read_whole(it->path());
    if (!bytes) {
      out.failed.emplace_back(id, bytes.error().chain());
      continue;
    }
    auto doc = json::parse(*bytes);
    if (!doc) {
      out.failed.emplace_back(id, doc.error().text());
      continue;
    }
    // A missing version, or one that is not a whole number of at least 0, counts as 1, and 0 is
    // raised to 1.
    std::uint64_t old = 1;
    if (doc->is_object()) {
      auto v = doc->find("version");
      if (v != doc->end() && v->is_number_unsigned()) old = std::max<std::uint64_t>(1, v->get<std::uint64_t>());
      else if (v != doc->end() && v->is_number_integer() && v->get<std::int64_t>() >= 0)
        old = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(v->get<std::int64_t>()));
    }
    // Reached by newer files laid out differently, for example with a space after the colon, which
    // the quick look at the first bytes does not recognise.
    if (old >= 2) continue;
    auto converted = version_1_to_2(std::move(*doc));
    if (!converted) {
      out.failed.emplace_back(id, converted.error());
      continue;
    }
    std::string text = json::to_compact(*converted);
    fs::path backup = versioned::backup_path(it->path(), old);
    // The original bytes go to the backup before the file is replaced. If the backup cannot be
    // written, the file is left as it is.
    if (auto r = state::write_private_atomically(backup, *bytes); !r) {
      out.failed.emplace_back(id, r.error().chain());
      continue;
    }
    if (auto r = state::write_private_atomically(it->path(), text); !r) {
      out.failed.emplace_back(id, r.error().chain());
      continue;
    }
    out.converted.emplace_back(id, old);
  }
  // A directory is listed in no particular order; sorting makes the result the same each time.
  std::sort(out.converted.begin(), out.converted.end());
  std::sort(out.failed.begin(), out.failed.end());
  return out;
}

namespace {

// The records of the files in "jobs" with a ".json" extension, passing over
// files whose stem is in `skip` (named by the index already) and records whose
// id could not name a file of this folder.
std::vector<JobRecord> read_records(const fs::path& history, const std::set<std::string, std::less<>>& skip) {
  std::vector<JobRecord> out;
  std::error_code ec;
  fs::directory_iterator it(history / "jobs", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    // Checking the file's stem first spares opening files the index already names.
    if (skip.contains(std::string_view(name).substr(0, dot))) continue;
    auto record = read_record_file(it->path());
    if (!record) continue;
    // The id names a file when the entry is pruned: one that could reach
    // outside the folder is never taken.
    if (!is_entry_id(record->id)) {
      log().log(Level::warn, "the job history's file {} names the job \"{}\", which is not an id; it is passed over",
                it->path().string(), record->id);
      continue;
    }
    // The stem and the id inside may differ: a copy named "1000-copy.json" can still hold the id
    // "1000". This second check keeps such a copy from adding an entry the index already has.
    if (skip.contains(record->id)) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::vector<JobRecord> HistoryStore::rebuild_index(const fs::path& history) {
  auto out = read_records(history, {});
  sort_records(out);
  return out;
}

namespace {

// The index as "index.json" holds it, or, when that cannot be read, the list
// rebuilt from the record files (`rebuilt` then tells so).
std::vector<JobRecord> load_or_rebuild(const fs::path& history, bool& rebuilt) {
  rebuilt = false;
  auto bytes = read_whole(history / "index.json");
  if (bytes) {
    auto list = read_index(*bytes);
    if (list) {
      std::erase_if(*list, [](const JobRecord& r) {
        if (is_entry_id(r.id)) return false;
        log().log(Level::warn, "the job history's index names the job \"{}\", which is not an id; it is passed over",
                  r.id);
        return true;
      });
      return std::move(*list);
    }
  }
  auto list = HistoryStore::rebuild_index(history);
  // An empty result does not count as rebuilt, so opening a new, empty history does not write an
  // index for that reason.
  rebuilt = !list.empty();
  if (rebuilt) log().log(Level::warn, "rebuilt the job history's index from {} jobs", list.size());
  return list;
}

}  // namespace

// Reads without writing: a list that had to be rebuilt is returned but not stored.
std::vector<JobRecord> HistoryStore::load_index(const fs::path& history) {
  bool rebuilt = false;
  return load_or_rebuild(history, rebuilt);
}

support::Result<> HistoryStore::save_index(const fs::path& history, const std::vector<JobRecord>& list) {
  return state::write_private_atomically(history / "index.json", index_text(list));
}

// An empty `write` selects the atomic private writer. Record files and the index written by the
// store object go through write_, while the static functions call the private writer directly.
HistoryStore::HistoryStore(fs::path dir, std::shared_ptr<programs::ProgramStore> programs, std::uint64_t max_bytes,
                           std::size_t max_records, std::vector<JobRecord> records, WriteFile write)
    : dir_(std::move(dir)),
      programs_(std::move(programs)),
      max_bytes_(max_bytes),
      max_records_(max_records),
      write_(write ? std::move(write) : WriteFile(state::write_private_atomically)),
      records_(std::move(records)) {}

// The caller holds records_mutex_, since the whole list is turned into text here.
support::Result<> HistoryStore::write_index() { return write_(dir_ / "index.json", index_text(records_)); }

std::shared_ptr<HistoryStore> HistoryStore::open(const fs::path& data, std::shared_ptr<programs::ProgramStore> programs,
                                                 std::uint64_t max_bytes, std::size_t max_records,
                                                 WriteFile write) {
  fs::path dir = data / "history";
  // Leftovers go first, before conversion writes files of its own into these folders.
  sweep_temporaries(dir);
  sweep_temporaries(dir / "jobs");
  Conversion conversion = convert(dir / "jobs");
  for (const auto& [id, reason] : conversion.failed)
    log().log(Level::warn, "the job {} of the history stays as it was: {}", id, reason);
  const bool converted = !conversion.converted.empty();
  // A rebuilt index is written back, so that the next start reads the index
  // instead of every record file again.
  bool rebuilt = false;
  // After a conversion the list comes from the record files, as the old index does not reflect
  // what was converted. That reads every file, so the search for missing entries below is needed
  // only when nothing was converted.
  std::vector<JobRecord> list = converted ? rebuild_index(dir) : load_or_rebuild(dir, rebuilt);

  // A run whose record file was written but whose index write failed is
  // still a finished run: every record file on disk has its entry. Only the
  // files the index does not name are read.
  bool added = false;
  if (!converted) {
    std::set<std::string, std::less<>> known;
    for (const auto& r : list) known.insert(r.id);
    for (auto& r : read_records(dir, known)) {
      log().log(Level::info, "the job {} of the history was missing from its index", r.id);
      list.push_back(std::move(r));
      added = true;
    }
    if (added) sort_records(list);
  }

  // Programs are marked before the store exists, because keep_job() asks is_kept() when deciding,
  // and pruning later releases what no entry needs. This must also stay above the call that moves
  // `programs` away.
  for (const auto& entry : list)
    for (const auto& hash : kept_by(entry)) programs->keep(hash);
  auto store = std::make_shared<HistoryStore>(dir, std::move(programs), max_bytes, max_records, std::move(list),
                                              std::move(write));
  if (converted) log().log(Level::info, "converted {} jobs of the history", conversion.converted.size());
  if (converted || added || rebuilt) {
    std::lock_guard hold(store->records_mutex_);
    // A failed index write is only logged: the list in memory is complete and the store can be
    // used.
    if (auto r = store->write_index(); !r)
      log().log(Level::warn, "cannot write the job history's index: {}", r.error().chain());
  }
  return store;
}

std::vector<std::string> HistoryStore::maps_of_run(const FinishedJob& run) const {
  if (!run.job) return {};
  return job::store::maps_of_recipe(run.job->first.recipe);
}

// Announces a run's maps before save() is called for it, so that maps() names them while the run
// has no entry yet. The list may hold a map more than once: two runs using the same map add it
// twice, and each save() takes one away.
void HistoryStore::saving(const FinishedJob& run) {
  auto maps = maps_of_run(run);
  std::lock_guard hold(saving_mutex_);
  saving_maps_.insert(saving_maps_.end(), maps.begin(), maps.end());
}

support::Result<JobRecord> HistoryStore::save(FinishedJob run) {
  // Taken before the run is moved into keep_job(), which leaves nothing to read them from.
  auto maps = maps_of_run(run);
  auto result = keep_job(std::move(run));
  // The announced maps are taken back whether keep_job() succeeded or failed. One occurrence goes
  // per map, so another run waiting with the same map keeps its own.
  std::lock_guard hold(saving_mutex_);
  for (const auto& m : maps) {
    auto it = std::find(saving_maps_.begin(), saving_maps_.end(), m);
    if (it != saving_maps_.end()) saving_maps_.erase(it);
  }
  return result;
}

// Does the work of save(): settles what ran, maps the trace, then stores the entry under the lock.
// A run without a program is refused, as its hash identifies what was sent.
support::Result<JobRecord> HistoryStore::keep_job(FinishedJob run) {
  JobRecord record = std::move(run.record);
  programs::PinRef sent = std::move(run.program);
  if (!sent) return support::fail("the run has no program");
  record.program_hash = sent->hash();

  RanJob job;
  programs::PinRef source_pin;
  // The job counts only if its product is exactly the program that was sent. Otherwise it is
  // dropped and the run is recorded as a plain program, which is then its own source.
  if (run.job && run.job->first.product.checksum == record.program_hash) {
    job = std::move(run.job->first);
    source_pin = std::move(run.job->second);
  } else {
    run.job.reset();
    job = RanJob::as_sent(record);
    source_pin = sent;
  }
  JobTrace trace = std::move(run.trace);

  {
    std::optional<job_library::provenance::Locator> locator;
    std::string missing;
    // A recipe with operations yields a product whose lines differ from its source, so its
    // provenance file is needed. Without operations the locator works from the program alone.
    if (!job.recipe.operations.empty()) {
      fs::path runs = programs_->runs_path(record.program_hash);
      std::error_code ec;
      if (!fs::exists(runs, ec))
        missing = "its provenance is not beside it";
      else
        locator.emplace(programs::file_opener(sent->path()), programs::file_opener(runs));
    } else {
      locator.emplace(programs::file_opener(sent->path()), std::nullopt);
    }
    if (locator) {
      // A mapping that fails does not fail the save: in_source_lines() leaves the trace in sent
      // lines, and the entry is written with that. The record's own stopped_line stays a sent line
      // in either case.
      auto mapped = recorder::in_source_lines(trace, record.stopped_line, *locator);
      if (mapped)
        job.stopped_at = *mapped;
      else
        missing = mapped.error().chain();
    }
    if (!missing.empty()) log().log(Level::warn, "the job's trace stays in the sender's lines: {}", missing);
  }

  // Locked only now, so that reading the program and its provenance does not hold up list() or
  // record().
  std::lock_guard hold(records_mutex_);
  std::error_code ec;
  fs::create_directories(dir_ / "jobs", ec);
  if (ec) return support::fail(support::Error::from(ec));

  // A program is kept if it takes at most a quarter of the space, so that one large program does
  // not push out most of the history. With a limit of 400 bytes, one of 100 is kept and one of 101
  // is not, unless it is kept already.
  const std::uint64_t quarter = max_bytes_ / 4;
  auto decide = [&](const std::string& hash) {
    return programs_->is_kept(hash) || programs_->size_of(hash) <= quarter;
  };
  const bool product_kept = decide(record.program_hash);
  const std::string& source_hash = source_pin ? source_pin->hash() : record.program_hash;
  const bool source_kept = source_hash == record.program_hash ? product_kept : decide(source_hash);
  record.program_kept = product_kept;
  record.source = KeptSource{source_hash, source_kept};
  record.maps = job::store::maps_of_recipe(job.recipe);
  if (product_kept) programs_->keep(record.program_hash);
  if (source_kept) programs_->keep(source_hash);
  // The pins go only after keep() was called for what stays. source_hash may refer into its pin,
  // so it must not be used below this point.
  sent.reset();
  source_pin.reset();

  std::string base = std::to_string(record.started_at);
  auto taken = [&](const std::string& id) {
    return std::any_of(records_.begin(), records_.end(), [&](const JobRecord& r) { return r.id == id; });
  };
  std::string id = base;
  // Runs can share a start time: the first at 1000 gets the id "1000", the next "1000-1", then
  // "1000-2".
  for (std::uint64_t n = 1; taken(id); ++n) id = base + "-" + std::to_string(n);
  record.id = id;

  // The record file is written before the index. If the index write fails, the error is returned,
  // but the file is there and the next open() adds its entry again.
  if (auto r = write_(record_path(dir_, id), record_file_text(record, trace, job)); !r)
    return support::fail(std::move(r.error()));
  records_.push_back(record);
  sort_records(records_);
  // Pruned before the index is written, so that the index does not name entries just removed.
  prune_except(id);
  if (auto r = write_index(); !r) return support::fail(std::move(r.error()));
  return record;
}

// Removes entries until both the count and the total size are within their limits, or one entry is
// left. The caller holds records_mutex_ and has sorted the list.
void HistoryStore::prune_except(const std::string& saved) {
  if (records_.size() <= 1) return;
  std::uint64_t total = 0;
  // A set, because entries can share a program, whose size counts once.
  std::set<std::string> programs;
  for (const auto& r : records_) {
    total += size_on_disk(record_path(dir_, r.id));
    for (auto& h : kept_by(r)) programs.insert(std::move(h));
  }
  for (const auto& h : programs) total += programs_->size_of(h);
  // Stops at 0: files are measured again on removal and may have grown since the total was taken,
  // and an unsigned total would wrap round.
  auto sub = [&total](std::uint64_t n) { total = n > total ? 0 : total - n; };

  // The oldest entries go first, but never the run just saved: it stays even
  // when a clock put its start before the others.
  while ((records_.size() > max_records_ || total > max_bytes_) && records_.size() > 1) {
    auto victim = records_.begin();
    // The loop runs only with more than one entry, so there is always a next one to take.
    if (victim->id == saved) ++victim;
    JobRecord gone = std::move(*victim);
    records_.erase(victim);
    fs::path file = record_path(dir_, gone.id);
    // Measured before the unlink, as a removed file would count as 0 and the total would not go
    // down.
    sub(size_on_disk(file));
    ::unlink(file.c_str());
    for (const auto& h : kept_by(gone)) {
      // `gone` has left the list already, so this asks whether another entry needs the program.
      // With a limit of 100, two entries with files of 20 and a shared program of 70 total 110.
      // Dropping one gives 90 and the program stays.
      bool still = std::any_of(records_.begin(), records_.end(), [&](const JobRecord& r) {
        auto k = kept_by(r);
        return std::find(k.begin(), k.end(), h) != k.end();
      });
      if (still) continue;
      sub(programs_->size_of(h));
      programs_->release(h);
    }
    log().log(Level::debug, "forgot the job {} of {}", gone.id, gone.name);
  }
}

std::set<std::string> HistoryStore::maps() {
  std::set<std::string> out;
  {
    std::lock_guard hold(records_mutex_);
    for (const auto& r : records_) out.insert(r.maps.begin(), r.maps.end());
  }
  std::lock_guard hold(saving_mutex_);
  out.insert(saving_maps_.begin(), saving_maps_.end());
  return out;
}

// Newest first: the stored order reversed, as a copy the caller can use without the lock.
std::vector<JobRecord> HistoryStore::list() {
  std::lock_guard hold(records_mutex_);
  return {records_.rbegin(), records_.rend()};
}

std::optional<JobRecord> HistoryStore::record(std::string_view id) {
  std::lock_guard hold(records_mutex_);
  for (const auto& r : records_)
    if (r.id == id) return r;
  return std::nullopt;
}

support::Result<std::optional<RanJob>> HistoryStore::ran(std::string_view id) {
  // Checked before a path is built from the id, which comes from the caller.
  if (!is_entry_id(id)) return std::optional<RanJob>();
  if (!record(id)) return std::optional<RanJob>();
  fs::path path = record_path(dir_, id);
  auto bytes = read_whole(path);
  if (!bytes) {
    std::error_code ec;
    // The lock is not held while reading, so pruning may remove the file after the lookup. A file
    // that is gone means no such job; one that exists but cannot be read is an error.
    if (!fs::exists(path, ec)) return std::optional<RanJob>();
    return support::fail(std::move(bytes.error()));
  }
  auto ran = read_ran_of(*bytes);
  if (!ran) return support::fail(ran.error().to_error());
  if (ran->job) return std::optional<RanJob>(std::move(*ran->job));
  // A record file without a job is described as a program sent as it was, the same form keep_job()
  // uses for such runs.
  return std::optional<RanJob>(RanJob::as_sent(ran->record));
}

support::Result<std::optional<std::pair<RanJob, programs::PinRef>>> HistoryStore::source(std::string_view id) {
  using None = std::optional<std::pair<RanJob, programs::PinRef>>;
  auto entry = record(id);
  if (!entry) return None();
  // An entry without source details falls back to the program that was sent.
  const bool kept = entry->source ? entry->source->kept : entry->program_kept;
  const std::string hash = entry->source ? entry->source->sha256 : entry->program_hash;
  if (!kept) return None();
  auto job = ran(id);
  if (!job) return support::fail(std::move(job.error()));
  if (!*job) return None();
  // The entry and the record file are read separately; if they disagree about the source, none is
  // returned instead of pairing the job with another program.
  if ((*job)->source.sha256 != hash) return None();
  auto pin = programs_->pin(hash);
  // A failed pin is passed on as an error, while a pin without a program means that there is none
  // to give.
  if (!pin) return support::fail(std::move(pin.error()));
  if (!*pin) return None();
  return None(std::pair(std::move(**job), std::move(**pin)));
}

support::Result<std::optional<std::pair<JobRecord, programs::PinRef>>> HistoryStore::program(std::string_view id) {
  using None = std::optional<std::pair<JobRecord, programs::PinRef>>;
  auto entry = record(id);
  // An entry can outlive its program, for example when that was too large to keep; the answer is
  // then none, not an error.
  if (!entry || !entry->program_kept) return None();
  auto pin = programs_->pin(entry->program_hash);
  if (!pin) return support::fail(std::move(pin.error()));
  if (!*pin) return None();
  return None(std::pair(std::move(*entry), std::move(**pin)));
}

}  // namespace history::store
