/*
 * Exercises the job history against a real folder, where the list in memory, index.json, the
 * record files and the program files have to agree. The fixture gives each test an empty folder
 * and a program store; run() makes a finished run, and save() turns it into an entry. A restart is
 * imitated by opening a new program store and then a history on the same folder. Where a test also
 * sweeps with collect(), it does so after the history is open, because the history's entries tell
 * the program store what to keep.
 */
#include "server/history/store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/forked_child.hpp"
#include "support/private_file.hpp"

namespace history::store {
namespace {

namespace fs = std::filesystem;

using testing_child::write_file;

class HistoryStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("history");
    programs_ = programs::ProgramStore::open(data_);
  }

  FinishedJob run(std::string_view program, std::int64_t started_at) {
    auto pin = programs_->store_text(program);
    EXPECT_TRUE(pin);
    RunStart start;
    start.name = "run " + std::to_string(started_at);
    start.port = "sim";
    start.machine = "m";
    start.program = *pin;
    start.started_at = started_at;
    JobRecorder rec(std::move(start));
    rec.observe(started_at + 10, 1, "Run", {100, 100, 100});
    rec.observe(started_at + 20, 2, "", {});
    return std::move(rec).finish(started_at + 30, std::nullopt, 0, std::nullopt);
  }

  // Shares programs_ with the fixture, so a test can ask the same program store what the history
  // keeps or released. Small limits bring pruning within reach of a few saves.
  std::shared_ptr<HistoryStore> open(std::uint64_t max_bytes = default_max_bytes,
                                     std::size_t max_records = default_max_records) {
    return HistoryStore::open(data_, programs_, max_bytes, max_records);
  }

  fs::path data_;
  std::shared_ptr<programs::ProgramStore> programs_;
};

TEST_F(HistoryStoreTest, FirstSaveWritesRecordFileAndIndexAndKeepsTheProgram) {
  auto history = open();
  auto saved = history->save(run("G0\nG1 X1\n", 1000));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->id, "1000");
  EXPECT_TRUE(saved->program_kept);
  ASSERT_TRUE(saved->source);
  EXPECT_EQ(saved->source->sha256, saved->program_hash);
  EXPECT_TRUE(saved->maps.empty());
  EXPECT_EQ(saved->outcome, JobOutcome::stopped);
  EXPECT_EQ(saved->stopped_line, 2u);
  // The program stays although its pin went.
  EXPECT_TRUE(fs::exists(programs_->path(saved->program_hash)));
  auto index = read_index(testing_child::read_file(data_ / "history" / "index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, std::vector<JobRecord>{*saved});
  auto text = testing_child::read_file(record_path(history->dir(), "1000"));
  // The record stands before the trace, which lets a rebuild take an entry from the start of a
  // long file.
  EXPECT_TRUE(text.starts_with(R"({"version":2,"record":{"id":"1000")")) << text;
  // A plain program run is mapped to its own lines.
  EXPECT_NE(text.find(R"("lineConvention":"source")"), std::string::npos);
  auto ran = history->ran("1000");
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->stopped_at, (StoppedAt{1, 2, 2}));
  auto source = history->source("1000");
  ASSERT_TRUE(source && *source);
  EXPECT_EQ((*source)->second->hash(), saved->program_hash);
}

// The id is the start time in milliseconds. When it is taken, a counter is added, so three runs at
// 42 become 42, 42-1 and 42-2 and no record file overwrites another.
TEST_F(HistoryStoreTest, RunsOfTheSameMillisecondGetNumberedIds) {
  auto history = open();
  std::vector<std::string> ids;
  for (const char* p : {"G0\n", "G1\n", "G2\n"}) {
    auto saved = history->save(run(p, 42));
    ASSERT_TRUE(saved);
    ids.push_back(saved->id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"42", "42-1", "42-2"}));
  auto list = history->list();
  ASSERT_EQ(list.size(), 3u);
  // The list is newest first; among equal start times the run saved last leads.
  EXPECT_EQ(list.front().id, "42-2");
}

TEST_F(HistoryStoreTest, PruningForgetsTheOldestAndReleasesItsPrograms) {
  auto history = open(default_max_bytes, 3);
  std::vector<JobRecord> saved;
  // Each text differs, so each entry has a program of its own. With a shared program, forgetting
  // one entry would not remove the file, since another entry would still keep it.
  for (int i = 0; i < 3; ++i) saved.push_back(*history->save(run("G0 X" + std::to_string(i) + "\n", 100 + i)));
  auto fourth = history->save(run("G0 X9\n", 200));
  ASSERT_TRUE(fourth);
  auto list = history->list();
  ASSERT_EQ(list.size(), 3u);
  // With a limit of 3, saving 200 after 100, 101 and 102 forgets 100 only.
  EXPECT_EQ(list.back().id, "101");
  EXPECT_FALSE(fs::exists(record_path(history->dir(), "100")));
  EXPECT_FALSE(fs::exists(programs_->path(saved[0].program_hash)));
  EXPECT_TRUE(fs::exists(programs_->path(saved[1].program_hash)));

  // A run whose clock lies behind every other is still the one kept.
  auto early = history->save(run("G0 X10\n", 1));
  ASSERT_TRUE(early);
  list = history->list();
  ASSERT_EQ(list.size(), 3u);
  // Before pruning the entries are 200, 102, 101 and 1. Entry 1 is the oldest but was just saved,
  // so 101 goes in its place.
  EXPECT_EQ(list.back().id, "1");
  EXPECT_TRUE(fs::exists(record_path(history->dir(), "1")));
  EXPECT_FALSE(history->record("101"));
}

TEST_F(HistoryStoreTest, AThousandEntriesAndOneMore) {
  // A thousand finished runs as an earlier server left them, each keeping its program.
  std::vector<JobRecord> list;
  // The pins hold the programs until the history has opened and keeps them for its entries.
  // Without them nothing would hold a program between store_text and open.
  std::vector<programs::PinRef> pins;
  for (int i = 0; i < 1000; ++i) {
    auto pin = programs_->store_text("G0 X" + std::to_string(i) + "\n");
    ASSERT_TRUE(pin);
    JobRecord r;
    r.id = std::to_string(10'000 + i);
    r.name = "run";
    r.started_at = 10'000 + i;
    r.program_hash = (*pin)->hash();
    // Marks the entry as one that keeps its program, which makes open() claim it again.
    r.program_kept = true;
    r.source = KeptSource{r.program_hash, true};
    write_file(record_path(data_ / "history", r.id), record_file_text(r, JobTrace{}, RanJob::as_sent(r)));
    list.push_back(r);
    pins.push_back(std::move(*pin));
  }
  ASSERT_TRUE(HistoryStore::save_index(data_ / "history", list));
  auto history = open();
  // From here on only the history's entries hold the programs, so the checks below show its
  // keeping and releasing alone.
  pins.clear();
  const std::string oldest_hash = list.front().program_hash;
  EXPECT_TRUE(fs::exists(programs_->path(oldest_hash)));
  // This makes 1001 entries with ids 10000 to 10999 and 20000, so exactly one, 10000, has to go,
  // together with its record file and its program.
  auto more = history->save(run("G0 X1000\n", 20'000));
  ASSERT_TRUE(more);
  EXPECT_EQ(history->list().size(), 1000u);
  EXPECT_FALSE(history->record("10000"));
  EXPECT_FALSE(fs::exists(record_path(history->dir(), "10000")));
  EXPECT_FALSE(programs_->is_kept(oldest_hash));
  EXPECT_FALSE(fs::exists(programs_->path(oldest_hash)));
  EXPECT_TRUE(history->record("10001"));
  EXPECT_TRUE(fs::exists(programs_->path(list[1].program_hash)));
}

// An index that can't be read must cost no entry. The runs are saved with the later start first,
// so the expected order shows that the list follows the start time and not the order of saving.
TEST_F(HistoryStoreTest, ReopeningRebuildsABrokenIndexAndKeepsPrograms) {
  std::string hash;
  {
    auto history = open();
    auto a = history->save(run("G0\n", 2000));
    auto b = history->save(run("G1\n", 1000));
    ASSERT_TRUE(a && b);
    hash = a->program_hash;
  }
  // A valid empty list with text behind it must count as broken, not as an empty history; the
  // other two are an empty file and one cut off after its first character.
  for (std::string_view broken : {"[] trailing", "", "{"}) {
    write_file(data_ / "history" / "index.json", broken);
    auto programs = programs::ProgramStore::open(data_);
    auto history = HistoryStore::open(data_, programs);
    auto list = history->list();
    ASSERT_EQ(list.size(), 2u) << broken;
    EXPECT_EQ(list[0].id, "2000");
    EXPECT_EQ(list[1].id, "1000");
    // The new program store learns of this program from the rebuilt entries, so a rebuild has to
    // restore the keeping as well as the list.
    EXPECT_TRUE(programs->is_kept(hash));
  }
  fs::remove(data_ / "history" / "index.json");
  auto programs = programs::ProgramStore::open(data_);
  auto history = HistoryStore::open(data_, programs);
  EXPECT_EQ(history->list().size(), 2u);
}

TEST_F(HistoryStoreTest, ALostIndexIsRebuiltFromLongRecordFilesAndWrittenBack) {
  auto jobs = data_ / "history" / "jobs";
  auto record_with = [](std::string id, std::int64_t started_at, std::string name) {
    JobRecord r;
    r.id = std::move(id);
    r.name = std::move(name);
    r.program_hash = std::string(64, 'b');
    r.started_at = started_at;
    r.ended_at = started_at + 1;
    return r;
  };
  JobTrace long_trace;
  // 50,000 pairs of numbers take at least 5 characters each, so the trace alone passes 250,000
  // bytes.
  for (std::uint64_t at = 0; at < 50'000; ++at) long_trace.lines.push_back({at, at + 1});
  // A trace far past the first block, a record longer than the first block
  // (read whole), and a file whose record is broken behind a short header.
  const JobRecord a = record_with("300", 300, "a");
  // The name alone is longer than 65,536 bytes, so this record does not end within the first
  // block.
  const JobRecord b = record_with("100", 100, std::string(100'000, 'n'));
  write_file(jobs / "300.json", record_file_text(a, long_trace, RanJob::as_sent(a)));
  write_file(jobs / "100.json", record_file_text(b, long_trace, RanJob::as_sent(b)));
  // The record has an id but lacks other fields. The file has to be skipped without spoiling the
  // rebuild of the two good ones.
  write_file(jobs / "200.json", R"({"version":2,"record":{"id":"200"},"trace":{}})");
  ASSERT_GT(fs::file_size(jobs / "300.json"), 65536u);

  auto history = open();
  auto list = history->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  auto index = read_index(testing_child::read_file(data_ / "history" / "index.json"));
  ASSERT_TRUE(index) << index.error().text();
  // The index holds the oldest entry first, the reverse of list().
  EXPECT_EQ(*index, (std::vector<JobRecord>{b, a}));
  // A history without any record file writes no index.
  fs::remove_all(data_ / "history");
  auto empty = open();
  EXPECT_TRUE(empty->list().empty());
  EXPECT_FALSE(fs::exists(data_ / "history" / "index.json"));
}

// A record file that the index does not name has to be found at open. Here the index lists 1000
// only, while 2000.json lies complete beside it.
TEST_F(HistoryStoreTest, ARunWhoseIndexWriteFailedComesBackAtOpen) {
  std::string hash;
  {
    auto history = open();
    ASSERT_TRUE(history->save(run("G0\n", 1000)));
    auto old_index = testing_child::read_file(data_ / "history" / "index.json");
    auto second = history->save(run("G1\n", 2000));
    ASSERT_TRUE(second);
    hash = second->program_hash;
    // As if the index write of the second save had failed.
    write_file(data_ / "history" / "index.json", old_index);
  }
  auto programs = programs::ProgramStore::open(data_);
  auto history = HistoryStore::open(data_, programs);
  // The sweep comes after open(), when entry 2000 has claimed its program again. Run before that,
  // it would find a program that no entry keeps.
  programs->collect();
  ASSERT_TRUE(history->record("2000"));
  EXPECT_TRUE(fs::exists(programs->path(hash)));
  auto index = read_index(testing_child::read_file(data_ / "history" / "index.json"));
  ASSERT_TRUE(index);
  // Opening also writes the completed index back, so the next start finds both entries in it.
  EXPECT_EQ(index->size(), 2u);
}

// A disk that fails the writes of chosen files: before anything is written
// (a full disk, an I/O error) or after the temporary was written, at the rename.
struct FailingDisk {
  enum class How { before, at_rename };
  std::string file;  // the file name whose writes fail; empty: none
  How how = How::before;
  int code = ENOSPC;
  // The function holds a pointer to this object, which must therefore outlive the store that uses
  // it. The fields are read at each write, so a test can save normally first and choose the fault
  // afterwards.
  WriteFile writer() {
    return [this](const fs::path& path, std::string_view bytes) -> support::Result<> {
      if (file.empty() || path.filename() != file) return state::write_private_atomically(path, bytes);
      // Leaves half of the bytes in the temporary file, as a write that got as far as the rename
      // would leave something behind.
      if (how == How::at_rename) write_file(path.string() + ".tmp", bytes.substr(0, bytes.size() / 2));
      return support::fail(support::Error::from_errno(code));
    };
  }
};

// A save writes the record file before the index. If the record fails, the run is not stored at
// all; if only the index fails, save() still reports the error, but the record file is there and
// the next start finds it.
TEST_F(HistoryStoreTest, DiskFaultsDuringASaveLoseNothingAlreadyStored) {
  struct Case {
    std::string what;
    FailingDisk::How how;
    int code;
    bool run_comes_back;  // after a restart
  } cases[] = {
      {"record", FailingDisk::How::before, ENOSPC, false},
      {"record", FailingDisk::How::at_rename, EXDEV, false},
      {"index", FailingDisk::How::before, EIO, true},
      {"index", FailingDisk::How::at_rename, EXDEV, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + support::Error::from_errno(c.code).message());
    fs::remove_all(data_);
    programs_ = programs::ProgramStore::open(data_);
    FailingDisk disk;
    // The disk is declared before the history and so is destroyed after it, which the write
    // function's pointer needs.
    auto history = HistoryStore::open(data_, programs_, default_max_bytes, default_max_records, disk.writer());
    auto first = history->save(run("G0 X1\n", 1000));
    ASSERT_TRUE(first) << first.error().chain();
    const auto index_before = testing_child::read_file(data_ / "history" / "index.json");
    const auto record_before = testing_child::read_file(record_path(history->dir(), "1000"));

    disk.file = c.what == "record" ? "2000.json" : "index.json";
    disk.how = c.how;
    disk.code = c.code;
    auto second = history->save(run("G0 X2\n", 2000));
    ASSERT_FALSE(second);
    // The caller gets the plain error of the disk, with no text added around it.
    EXPECT_EQ(second.error().chain(), support::Error::from_errno(c.code).message());
    // The earlier run is untouched, on disk and in memory.
    EXPECT_EQ(testing_child::read_file(data_ / "history" / "index.json"), index_before);
    EXPECT_EQ(testing_child::read_file(record_path(history->dir(), "1000")), record_before);
    EXPECT_TRUE(fs::exists(programs_->path(first->program_hash)));
    // After a failed index write the run stays in the list in memory, as its record file exists.
    EXPECT_EQ(history->list().size(), c.what == "record" ? 1u : 2u);
    history.reset();

    // The restart, in start-up order, with the sweep.
    auto programs = programs::ProgramStore::open(data_);
    auto reopened = HistoryStore::open(data_, programs);
    programs->collect();
    auto list = reopened->list();
    ASSERT_EQ(list.size(), c.run_comes_back ? 2u : 1u);
    EXPECT_EQ(list.back().id, "1000");
    EXPECT_TRUE(fs::exists(programs->path(first->program_hash)));
    if (c.run_comes_back) {
      EXPECT_EQ(list.front().id, "2000");
      EXPECT_TRUE(fs::exists(programs->path(list.front().program_hash)));
      auto ran = reopened->ran("2000");
      ASSERT_TRUE(ran && *ran);
    }
    // By the end of the restart the half-written temporary files of the rename cases have to be
    // gone too.
    for (const auto& e : fs::recursive_directory_iterator(data_))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

// Pruning deletes the file that an entry's id leads to, so an id must not lead out of the jobs
// folder. From history/jobs, "../../" climbs to the data folder, where the file written here
// stands in for one that must survive.
TEST_F(HistoryStoreTest, IdsFromFilesThatCouldLeaveTheFolderAreSkipped) {
  auto history = open();
  auto saved = history->save(run("G0\n", 1000));
  ASSERT_TRUE(saved);
  write_file(data_ / "vantrel-core.json", "{}");
  JobRecord evil = *saved;
  evil.id = "../../vantrel-core";
  std::string evil_text = record_file_text(evil, JobTrace{}, RanJob::as_sent(evil));
  write_file(data_ / "history" / "jobs" / "evil.json", evil_text);
  fs::remove(data_ / "history" / "index.json");
  auto programs = programs::ProgramStore::open(data_);
  // A limit of one entry forces the next save to prune. Had the odd id been taken into the list,
  // its file would be among those to delete.
  auto reopened = HistoryStore::open(data_, programs, default_max_bytes, 1);
  ASSERT_EQ(reopened->list().size(), 1u);
  ASSERT_TRUE(reopened->save(run("G1\n", 3000)));
  EXPECT_TRUE(fs::exists(data_ / "vantrel-core.json"));
  // The same through the index.
  write_file(data_ / "history" / "index.json", "[" + [&] {
    std::string t;
    evil.to_json(t);
    return t;
  }() + "]");
  auto again = HistoryStore::open(data_, programs, default_max_bytes, 1);
  for (const auto& r : again->list()) EXPECT_NE(r.id, evil.id);
  ASSERT_TRUE(again->save(run("G2\n", 4000)));
  EXPECT_TRUE(fs::exists(data_ / "vantrel-core.json"));
  // An id of the wrong form is answered like an unknown one, with nothing and no error. The second
  // has 81 letters, one more than an id may have.
  EXPECT_FALSE(again->ran("../x").value());
  EXPECT_FALSE(again->ran(std::string(81, 'a')).value());
}

// Opening converts the old files first and then builds the list from the record files, as there is
// no index. A file that can't be converted stays where it is and does not stop the others.
TEST_F(HistoryStoreTest, ConvertsVersionOneFilesOnceWithABackup) {
  auto jobs = data_ / "history" / "jobs";
  JobRecord r;
  r.name = "old";
  r.program_hash = std::string(64, 'd');
  r.program_kept = true;
  r.outcome = JobOutcome::completed;
  // Writes a file in the old layout, with a trace but no job, and returns its text for comparison.
  // The caller passes the version field as raw text, so it can be a number, a string or absent.
  auto v1 = [&](std::string id, std::int64_t at, std::string version) {
    r.id = id;
    r.started_at = at;
    std::string rec;
    r.to_json(rec);
    std::string text = "{" + version + R"("record":)" + rec + R"(,"trace":{"version":1,"lines":[]}})";
    write_file(jobs / (id + ".json"), text);
    return text;
  };
  std::string one = v1("10", 10, R"("version":1,)");
  v1("11", 11, "");
  v1("12", 12, R"("version":"1",)");
  // A version newer than the store's own is neither converted nor backed up, yet its record is
  // still listed.
  std::string three = v1("13", 13, R"("version":3,)");
  // Without an id in its record this file can't be converted, and it is reported again at each
  // start.
  write_file(jobs / "14.json", R"({"version":1,"record":{}})");
  std::string spaced = v1("x", 15, R"("version":2,)");
  // The file name now holds a space and is no valid id. The entry is listed all the same, under
  // the id in its record.
  fs::rename(jobs / "x.json", jobs / "old run.json");

  auto history = open();
  auto list = history->list();
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "13", "12", "11", "10"}));
  EXPECT_EQ(testing_child::read_file(jobs / "10.v1.bak"), one);
  // A file without a version field counts as version 1, as the name of its backup shows.
  EXPECT_TRUE(fs::exists(jobs / "11.v1.bak"));
  EXPECT_FALSE(fs::exists(jobs / "13.v3.bak"));
  EXPECT_EQ(testing_child::read_file(jobs / "13.json"), three);
  EXPECT_TRUE(fs::exists(jobs / "14.json"));
  auto converted = json::parse(testing_child::read_file(jobs / "10.json"));
  ASSERT_TRUE(converted);
  EXPECT_EQ((*converted)["version"], 2);
  auto ran = history->ran("10");
  ASSERT_TRUE(ran && *ran);
  // The old file held no job, so the converted one gets the job that as_sent derives from its
  // record.
  EXPECT_EQ(**ran, RanJob::as_sent(*history->record("10")));
  // No program with this hash was ever stored here; the mark in the record is enough for the
  // history to keep it.
  EXPECT_TRUE(programs_->is_kept(std::string(64, 'd')));

  // A second start converts nothing and removes the backups.
  auto bytes = testing_child::read_file(jobs / "10.json");
  auto second = HistoryStore::convert(jobs);
  EXPECT_TRUE(second.converted.empty());
  ASSERT_EQ(second.failed.size(), 1u);
  EXPECT_EQ(second.failed[0], (std::pair<std::string, std::string>{"14", "its record: missing field `id`"}));
  EXPECT_FALSE(fs::exists(jobs / "10.v1.bak"));
  EXPECT_EQ(testing_child::read_file(jobs / "10.json"), bytes);
}

// Until save() has made an entry, no entry names the maps of a finished run, and a map collection
// in that gap would take them for unused. saving() has to be called first to close the gap.
TEST_F(HistoryStoreTest, MapsOfARunBeingSavedStayVisible) {
  auto history = open();
  FinishedJob finished = run("G0\n", 5);
  RanJob job = RanJob::as_sent(finished.record);
  job.product.checksum = finished.program->hash();
  std::string map(64, 'e');
  // The history finds the map through this operation of the job's recipe, and save() puts it into
  // the entry's list of maps.
  job.recipe.operations.push_back({"surfaceMap", 1, "", json::Value{{"map", map}}});
  finished.job = std::pair(job, finished.program);
  history->saving(finished);
  EXPECT_TRUE(history->maps().contains(map));
  auto saved = history->save(std::move(finished));
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_EQ(saved->maps, std::vector<std::string>{map});
  EXPECT_TRUE(history->maps().contains(map));
}

}  // namespace
}  // namespace history::store
