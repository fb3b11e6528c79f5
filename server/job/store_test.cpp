/*
 * Exercises the job store on disk and the opening step that joins it to the program store. Tests
 * lay down jobs, revisions, maps and programs, partly through the stores and partly as raw files,
 * then load or open and compare the whole folder listing, so an extra file fails as surely as a
 * missing one. Programs stay on disk only while something holds or names them, so the order of
 * storing, dropping pins, stopping and collecting decides what the next step finds.
 */
#include "server/job/store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "json/value.hpp"
#include "server/logging/forked_child.hpp"

namespace job {
namespace {

namespace fs = std::filesystem;

using testing_child::write_file;

std::vector<std::string> names(const fs::path& dir) { return testing_child::names_in(dir); }

// The default hash has the length of a real one but belongs to no stored program, which is enough
// for tests that never open programs. The revision stays at its default, 1, so keep_revision
// writes 1.json.
Job make_job(std::string id, std::uint64_t updated_at, std::string sha256 = std::string(64, 'a')) {
  Job j;
  j.id = std::move(id);
  j.name = "plate";
  j.updated_at = updated_at;
  j.source.sha256 = std::move(sha256);
  return j;
}

class JobStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("jobs");
    store_ = std::make_shared<JobStore>(data_);
  }
  fs::path data_;
  std::shared_ptr<JobStore> store_;
};

TEST_F(JobStoreTest, NoFolderGivesNoJob) { EXPECT_FALSE(store_->load()); }

// Loading also cleans up: time 9 beats time 5, and the loser's file and its folder of revisions
// are both deleted.
TEST_F(JobStoreTest, KeepsTheNewestValidJobAndForgetsTheOthers) {
  ASSERT_TRUE(store_->save(make_job("old", 5)));
  ASSERT_TRUE(store_->keep_revision(make_job("old", 5)));
  ASSERT_TRUE(store_->save(make_job("new", 9)));
  auto job = store_->load();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "new");
  EXPECT_EQ(names(store_->jobs_dir()), std::vector<std::string>{"new.json"});
}

TEST_F(JobStoreTest, UnreadableNewerAndMismatchedFilesAreHandledApart) {
  auto jobs = store_->jobs_dir();
  ASSERT_TRUE(store_->save(make_job("good", 1)));
  // Time 2 is later than the good job's 1, so this file would win if its id were not compared with
  // the file name.
  Job other = make_job("someone", 2);
  write_file(jobs / "mismatch.json", other.to_text());
  // A document of a later version is renamed rather than deleted; the new name carries its
  // version, so newer.json becomes newer.v2.newer.
  write_file(jobs / "newer.json", R"({"version":2,"id":"newer"})");
  write_file(jobs / "broken.json", "{");
  write_file(jobs / "under_score.json", "{");
  write_file(jobs / (std::string(65, 'a') + ".json"), "{");
  write_file(jobs / "a.b.json", "{");
  write_file(jobs / "x.v1.bak", "old");
  auto job = store_->load();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "good");
  auto left = names(jobs);
  // The old x.v1.bak is absent because loading removes it, while unreadable or oddly named .json
  // files stay untouched.
  EXPECT_EQ(left, (std::vector<std::string>{"a.b.json", std::string(65, 'a') + ".json", "broken.json", "good.json",
                                            "mismatch.json", "newer.v2.newer", "under_score.json"}));
  // Set aside once, passed over afterwards.
  EXPECT_TRUE(store_->load());
  EXPECT_TRUE(fs::exists(jobs / "newer.v2.newer"));
}

TEST_F(JobStoreTest, EqualTimesKeepOneJob) {
  ASSERT_TRUE(store_->save(make_job("a", 3)));
  ASSERT_TRUE(store_->save(make_job("b", 3)));
  auto job = store_->load();
  ASSERT_TRUE(job);
  // Which of the two wins is left open, so the expected name is built from the job that came back.
  EXPECT_EQ(names(store_->jobs_dir()), std::vector<std::string>{job->id + ".json"});
}

TEST_F(JobStoreTest, InvalidIdsAreNeverWritten) {
  for (const std::string& id : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("../x")}) {
    auto r = store_->save(make_job(id, 1));
    ASSERT_FALSE(r);
    // For the empty id the message starts with the space, as nothing stands before it.
    EXPECT_EQ(r.error().message(), id + " is not a job id");
    EXPECT_FALSE(store_->keep_revision(make_job(id, 1)));
  }
  // Even the folder is absent: the id is refused before anything is created on disk.
  EXPECT_FALSE(fs::exists(store_->jobs_dir()));
}

TEST_F(JobStoreTest, RevisionsAreKeptAndRemovedWithTheJob) {
  Job j = make_job("j", 1);
  j.revision = 3;
  ASSERT_TRUE(store_->save(j));
  ASSERT_TRUE(store_->keep_revision(j));
  auto back = store_->revision("j", 3);
  ASSERT_TRUE(back);
  // Compares the whole job, so a field lost in writing or reading shows up here.
  EXPECT_EQ(*back, j);
  EXPECT_FALSE(store_->revision("j", 4));
  EXPECT_FALSE(store_->revision("../j", 3));
  store_->remove("j");
  // Removing the job takes both j.json and the folder that held 3.json.
  EXPECT_TRUE(names(store_->jobs_dir()).empty());
}

TEST_F(JobStoreTest, OpenPinsTheProgramsOrForgetsAJobWithoutProgram) {
  auto programs = programs::ProgramStore::open(data_);
  auto source = programs->store_text("G0\n");
  auto product = programs->store_text("G1\n");
  ASSERT_TRUE(source && product);
  Job j = make_job("j", 1, (*source)->hash());
  // The run names its product by hash; opening follows this member to find the second program.
  j.run = json::Value{{"product", (*product)->hash()}};
  ASSERT_TRUE(store_->save(j));
  ASSERT_TRUE(store_->keep_revision(j));
  source->reset();
  product->reset();
  // Gone with the last pins: store them again so that they are on disk.
  auto s2 = programs->store_text("G0\n");
  auto p2 = programs->store_text("G1\n");
  auto opened = open(data_, programs);
  EXPECT_FALSE(opened.error);
  ASSERT_TRUE(opened.opened.job);
  ASSERT_TRUE(opened.opened.source);
  ASSERT_TRUE(opened.opened.product);
  // From here only the pins inside the opened result hold the two programs, so collecting must
  // leave the source in place.
  s2->reset();
  p2->reset();
  programs->collect();
  EXPECT_TRUE(fs::exists(programs->path(j.source.sha256)));
  // Dropping the result drops the last pins, and the programs leave the disk with them.
  opened = {};

  // Now the source is gone for good: the job and its revisions are forgotten.
  auto again = open(data_, programs);
  // A source that is simply missing is no error: the answer is no job, and the job's files are
  // cleared away.
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.opened.job);
  EXPECT_TRUE(names(store_->jobs_dir()).empty());
}

TEST_F(JobStoreTest, AnErrorPinningTheProgramKeepsTheJob) {
  auto programs = programs::ProgramStore::open(data_);
  Job j = make_job("j", 1, std::string(64, 'b'));
  ASSERT_TRUE(store_->save(j));
  ASSERT_TRUE(store_->keep_revision(j));
  // A program path that cannot be examined (not a missing file): ENOTDIR.
  fs::remove_all(programs->dir());
  // The failed lookup must not pass for a missing program, since that would delete the job and its
  // revisions.
  write_file(programs->dir(), "not a folder");
  auto opened = open(data_, programs);
  EXPECT_TRUE(opened.error);
  EXPECT_FALSE(opened.opened.job);
  EXPECT_EQ(names(store_->jobs_dir()), (std::vector<std::string>{"j", "j.json"}));
  // The program could not be pinned, yet its hash is still marked as kept, so the job that stayed
  // on disk does not lose it to a later collection.
  EXPECT_TRUE(programs->is_kept(j.source.sha256));
}

// Stores a program as an earlier run of the server left it: on disk, held by
// nothing once the next start begins.
std::string left_on_disk(const fs::path& data, std::string_view text) {
  auto earlier = programs::ProgramStore::open(data);
  auto pin = earlier->store_text(text);
  if (!pin) return {};
  // Stopping must come before the pin goes out of scope; otherwise releasing the last pin would
  // take the file off the disk. An empty return means that storing failed.
  earlier->stop();
  return (*pin)->hash();
}

// Uses three programs: one named by the readable job, one named only by the unread file and one
// named by nothing. The first two must survive in every case.
TEST_F(JobStoreTest, AJobFileLeftUnreadKeepsItsPrograms) {
  struct Case {
    const char* what;
    // Puts the unread file "lost.json" in place, naming the program `hash`.
    std::function<void(const fs::path& jobs, const std::string& hash)> plant;
    bool sweeps;  // whether programs nothing names still go
  };
  // The folder offers no text in which to look for a hash, so sweeping is off for it. The other
  // three still show the hash, which can be spared while the rest is swept.
  const std::vector<Case> cases = {
      {"a folder in the file's place",
       [](const fs::path& jobs, const std::string&) { fs::create_directories(jobs / "lost.json" / "x"); }, false},
      {"a document cut short",
       [](const fs::path& jobs, const std::string& hash) {
         const std::string text = make_job("lost", 7, hash).to_text();
         // The hash takes 64 characters, so cutting 70 after its start keeps it whole with 6 more
         // characters and leaves the JSON unfinished.
         write_file(jobs / "lost.json", text.substr(0, text.find(hash) + 70));
       },
       true},
      {"a document the reader refuses",
       [](const fs::path& jobs, const std::string& hash) {
         std::string text = make_job("lost", 7, hash).to_text();
         // The replaced member is 14 characters long. The result is still valid JSON, but the name
         // is now a number. The search relies on text without a space after the colon.
         text.replace(text.find("\"name\":\"plate\""), 14, "\"name\":5");
         write_file(jobs / "lost.json", text);
       },
       true},
      {"a document with another id",
       [](const fs::path& jobs, const std::string& hash) {
         // Time 7 is later than the good job's 1, so only the id that differs from the file name
         // keeps this one from being chosen.
         write_file(jobs / "lost.json", make_job("found", 7, hash).to_text());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    const std::string good = left_on_disk(data_, "G0 X1\n");
    const std::string named = left_on_disk(data_, "G0 X2\n");
    const std::string unnamed = left_on_disk(data_, "G0 X3\n");
    ASSERT_FALSE(good.empty() || named.empty() || unnamed.empty());
    ASSERT_TRUE(store_->save(make_job("good", 1, good)));
    c.plant(store_->jobs_dir(), named);

    // Opened only after all files are in place, so it meets them as the next start of the server
    // would.
    auto programs = programs::ProgramStore::open(data_);
    auto opened = open(data_, programs);
    ASSERT_TRUE(opened.opened.job);
    EXPECT_EQ(opened.opened.job->id, "good");
    EXPECT_EQ(opened.sweep_programs, c.sweeps);
    programs->collect(opened.sweep_programs);

    EXPECT_TRUE(fs::exists(store_->jobs_dir() / "lost.json"));
    EXPECT_TRUE(fs::exists(programs->path(good)));
    EXPECT_TRUE(fs::exists(programs->path(named)));
    // The program nothing names survives exactly when the sweep is off.
    EXPECT_EQ(fs::exists(programs->path(unnamed)), !c.sweeps);
  }
}

// Names ending in .json.tmp go, whether or not their job exists, both beside the jobs and among
// the revisions. The plain notes.tmp is not one of them and stays.
TEST_F(JobStoreTest, LeftoverTemporariesOfASaveGo) {
  Job j = make_job("j", 1);
  ASSERT_TRUE(store_->save(j));
  ASSERT_TRUE(store_->keep_revision(j));
  const auto jobs = store_->jobs_dir();
  write_file(jobs / "j.json.tmp", "{\"id\":");
  write_file(jobs / "gone.json.tmp", "");
  write_file(jobs / "j" / "2.json.tmp", "{");
  write_file(jobs / "notes.tmp", "kept");
  auto job = store_->load();
  ASSERT_TRUE(job);
  EXPECT_EQ(names(jobs), (std::vector<std::string>{"j", "j.json", "notes.tmp"}));
  EXPECT_EQ(names(jobs / "j"), std::vector<std::string>{"1.json"});
}

// A program cut short on disk never becomes the served job's program: the job
// stays on disk with its program, and a damaged product is simply not taken.
TEST_F(JobStoreTest, ADamagedProgramIsNeverTakenUp) {
  const std::string source = left_on_disk(data_, "G0 X1\nG1 X2 F100\n");
  const std::string product = left_on_disk(data_, "G0 X9\nG1 X8 F100\n");
  auto programs = programs::ProgramStore::open(data_);
  Job j = make_job("j", 1, source);
  j.run = json::Value{{"product", product}};
  ASSERT_TRUE(store_->save(j));
  // Only the first line is left, so the content no longer matches the hash in the file's name.
  write_file(programs->path(product), "G0 X9\n");
  auto opened = open(data_, programs);
  ASSERT_TRUE(opened.opened.job);
  EXPECT_TRUE(opened.opened.source);
  EXPECT_FALSE(opened.opened.product);
  programs->stop();  // the server stops: what it held stays on disk
  opened = {};

  write_file(programs->path(source), "G0 X1\nG1");
  programs = programs::ProgramStore::open(data_);
  auto again = open(data_, programs);
  // A damaged source is treated unlike a missing one: it is reported as an error, and neither the
  // job nor the program file is deleted.
  EXPECT_FALSE(again.opened.job);
  ASSERT_TRUE(again.error);
  EXPECT_NE(again.error->chain().find("the stored program " + source + " is damaged"), std::string::npos)
      << again.error->chain();
  EXPECT_TRUE(fs::exists(store_->jobs_dir() / "j.json"));
  EXPECT_TRUE(fs::exists(programs->path(source)));
}

// Maps that differ only in this time get different names.
SurfaceMap sample_map(std::uint64_t at) {
  SurfaceMap m;
  m.probed_at = at;
  return m;
}

TEST_F(JobStoreTest, MapsAreWrittenOnceAndCollectedBySet) {
  auto name = store_->put_map(sample_map(1));
  ASSERT_TRUE(name) << name.error().chain();
  // Kept for comparison below: an unchanged write time shows that storing the same map again did
  // not rewrite the file.
  auto time = fs::last_write_time(store_->maps_dir() / (*name + ".json"));
  auto again = store_->put_map(sample_map(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *name);
  EXPECT_EQ(fs::last_write_time(store_->maps_dir() / (*name + ".json")), time);
  EXPECT_TRUE(store_->has_map(*name));
  EXPECT_TRUE(store_->map(*name));
  // Lookups take the name exactly as it was given out; an upper-case form or one short of a
  // character finds nothing.
  std::string upper = *name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(store_->has_map(upper));
  EXPECT_FALSE(store_->map(name->substr(1)));

  auto other = store_->put_map(sample_map(2));
  ASSERT_TRUE(other);
  write_file(store_->maps_dir() / "x.tmp", "");
  write_file(store_->maps_dir() / "notes.txt", "");
  // The argument lists the maps to keep. The second map and the leftover x.tmp go, while the
  // foreign notes.txt stays.
  ASSERT_TRUE(store_->collect_maps({*name}));
  EXPECT_EQ(names(store_->maps_dir()), (std::vector<std::string>{*name + ".json", "notes.txt"}));
  ASSERT_TRUE(store_->collect_maps({}));
  EXPECT_EQ(names(store_->maps_dir()), std::vector<std::string>{"notes.txt"});
  fs::remove_all(store_->maps_dir());
  // With the folder itself gone, collecting reports a failure instead of an empty success.
  EXPECT_FALSE(store_->collect_maps({}));
}

TEST_F(JobStoreTest, MapsOfRecipesAndRevisions) {
  std::string a(64, 'a');
  Job j = make_job("j", 1);
  j.recipe.operations.push_back({"surfaceMap", 1, "", json::Value{{"map", a}}});
  ASSERT_TRUE(store_->keep_revision(j));
  j.revision = 2;
  ASSERT_TRUE(store_->keep_revision(j));
  EXPECT_EQ(store::maps_of_recipe(j.recipe), std::vector<std::string>{a});
  // One entry for each revision that names the map, without merging equal names.
  EXPECT_EQ(store_->maps_of_revisions("j"), (std::vector<std::string>{a, a}));
  // One operation of an unknown kind empties the whole list, although the first operation still
  // names its map.
  j.recipe.operations.push_back({"unknown", 1, "", json::Value::object()});
  EXPECT_TRUE(store::maps_of_recipe(j.recipe).empty());
}

}  // namespace
}  // namespace job
