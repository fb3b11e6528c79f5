/*
 * Runs the program store against real directories and checks what callers see: the returned pins,
 * the error texts and the file names left on disk. Text or a byte source goes in, the store names
 * the file by its content hash, and the returned pin holds that file until it is reset. Marks set
 * by keep hold a file too, and collect removes what nothing holds. The tests of disk faults pass
 * in file operations that fail on demand, and one test sets eight threads on the same three
 * programs. Many checks list the whole directory, so a forgotten temporary fails them as surely as
 * a missing program.
 */
#include "server/programs/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "server/logging/forked_child.hpp"

namespace programs {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) { return testing_child::read_file(p); }

using testing_child::write_file;

std::vector<std::string> names(const fs::path& dir) { return testing_child::names_in(dir); }

// Copies of the returned function share one text and one read position, so a copy goes on where
// another stopped. At the end the count is 0, and it stays 0 on further calls, which is how a
// reader knows to stop.
ByteSource bytes_of(std::string text) {
  auto shared = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [shared, at](std::span<char> into) -> support::Result<std::size_t> {
    std::size_t n = std::min(into.size(), shared->size() - *at);
    std::copy_n(shared->data() + *at, n, into.data());
    *at += n;
    return n;
  };
}

// A source of `size` bytes of 'G' that counts what it was asked for.
struct Counted {
  std::uint64_t size;
  std::uint64_t given = 0;
  // The returned source refers to this object, so the object must outlive it. Tests read `given`
  // afterwards to see how far the store really read.
  ByteSource source() {
    return [this](std::span<char> into) -> support::Result<std::size_t> {
      // The minimum is taken in 64 bits and narrowed only then. What is left can exceed one piece,
      // but the result never exceeds the size of `into`.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - given));
      std::fill_n(into.data(), n, 'G');
      given += n;
      return n;
    };
  }
};

// Gives each test its own store over a newly made directory, so that listings of the whole store
// directory can be compared exactly.
class ProgramStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = testing_child::fresh_test_dir("programs");
    store_ = ProgramStore::open(data_);
  }
  fs::path data_;
  std::shared_ptr<ProgramStore> store_;
};

TEST(LineCounter, CountsLineEndsAcrossPieces) {
  // LF, CR and CR LF each end one line, and a last line without an end counts as well. In the
  // third case the pair is split between two pieces: "G0\r" then "\nG1\r" then "\n" gives 2, not
  // 4, so the counter must remember a trailing CR from one call of add to the next.
  struct Case {
    std::vector<std::string> pieces;
    std::uint64_t lines;
  } cases[] = {
      {{"G0\nG1"}, 2},
      {{"G0\r\nG1\r\n"}, 2},
      {{"G0\r", "\nG1\r", "\n"}, 2},
      {{"G0\rG1\n\n"}, 3},
      {{""}, 0},
      {{"\n\n\n"}, 3},
      {{"G0"}, 1},
      {{"\r", "\r"}, 2},
      // Long pieces: counts past one byte's range, CR LF pairs at every offset.
      {{std::string(1000, '\n')}, 1000},
      {{std::string(600, '\r')}, 600},
      {{[] {
         std::string s;
         // The text before each pair has 0 to 6 characters in turn, so the pairs fall on shifting
         // offsets. Each of the 400 rounds adds one line end, and the text closes with one, so no
         // tail is added to the count.
         for (int i = 0; i < 400; ++i) s += std::string(static_cast<std::size_t>(i % 7), 'X') + "\r\n";
         return s;
       }()},
       400},
      {{std::string(255, 'X') + "\r\nG1"}, 2},
      {{std::string(254, 'X') + "\r", "\n" + std::string(300, 'Y') + "\r\n\n"}, 3},
  };
  for (const auto& c : cases) {
    LineCounter counter;
    for (const auto& p : c.pieces) counter.add(p);
    EXPECT_EQ(counter.lines(), c.lines) << testing::PrintToString(c.pieces);
  }
}

TEST(IsHash, OnlyLowerCaseHexOf64) {
  std::string good(64, 'a');
  EXPECT_TRUE(is_hash(good));
  EXPECT_FALSE(is_hash(std::string(64, 'A')));
  EXPECT_FALSE(is_hash(std::string(63, 'a')));
  EXPECT_FALSE(is_hash(std::string(65, 'a')));
  // This one and the next have the right length of 64 (63 + 1 and 3 + 61), so only the check of
  // the characters can refuse them.
  EXPECT_FALSE(is_hash(std::string(63, 'a') + "g"));
  EXPECT_FALSE(is_hash("../" + std::string(61, 'a')));
}

TEST_F(ProgramStoreTest, StoresByHashAndDeletesWithTheLastPin) {
  auto a = store_->store_text("G0\nG1 X1\r\nG2");
  ASSERT_TRUE(a) << a.error().text();
  // The bytes are 3 for "G0\n", 7 for "G1 X1\r\n" and 2 for "G2", so 12. The lines are one LF, one
  // CR LF and the tail without an end, so 3.
  EXPECT_EQ((*a)->size(), 12u);
  EXPECT_EQ((*a)->lines(), 3u);
  EXPECT_TRUE(is_hash((*a)->hash()));
  EXPECT_EQ(read_file(store_->path((*a)->hash())), "G0\nG1 X1\r\nG2");
  // Storing the same bytes again gives a second pin on the same file, not a second file.
  auto b = store_->store_text("G0\nG1 X1\r\nG2");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->hash(), (*a)->hash());
  EXPECT_EQ(store_->pins_of((*a)->hash()), 2u);
  EXPECT_EQ(names(store_->dir()), std::vector<std::string>{(*a)->hash() + ".gcode"});
  // The hash is copied out because it is reached through the pin, which is gone after the reset.
  std::string hash = (*a)->hash();
  a->reset();
  EXPECT_TRUE(fs::exists(store_->path(hash)));
  b->reset();
  EXPECT_FALSE(fs::exists(store_->path(hash)));
  EXPECT_TRUE(names(store_->dir()).empty());
}

// Makes a producer that moves a source into the store in pieces of 64 KiB. A read error ends it as
// a failure, a count of 0 ends it as a success, and a refused write is handed back at once, so the
// source is not asked for more. It leaves the second writer unused, so only the program itself is
// produced.
Producer copying(ByteSource source) {
  return [source = std::move(source)](Hashing& h, Lazy&) -> support::Result<> {
    std::string piece(65536, '\0');
    for (;;) {
      auto n = source(std::span<char>(piece.data(), piece.size()));
      if (!n) return support::fail(n.error());
      if (*n == 0) return {};
      if (auto r = h.write(std::string_view(piece.data(), *n)); !r) return r;
    }
  };
}

TEST_F(ProgramStoreTest, RefusesEmptyAndOversizedSourcesAtTheExactLimit) {
  auto empty = store_->store_text("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Empty G-code");
  EXPECT_TRUE(names(store_->dir()).empty());

  // Exactly the limit is still accepted. The content is one unbroken run of 'G', hence the single
  // line.
  Counted exact{program_limit};
  auto ok = store_->store(copying(exact.source()), program_limit, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->size(), program_limit);
  EXPECT_EQ((*ok)->lines(), 1u);
  // Lets the program go, so that the empty listing after the next refusal speaks for that refusal
  // alone.
  ok->reset();

  Counted over{program_limit + 1};
  auto big = store_->store(copying(over.source()), program_limit, std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "The program is larger than 256 MB");
  // Stopped at the piece that crossed the limit, without reading further.
  EXPECT_EQ(over.given, program_limit + 1);
  EXPECT_TRUE(names(store_->dir()).empty());

  Counted product{product_limit + 1};
  // The limit passed in counts, not only the built-in ones: with 1000 bytes allowed, the first
  // piece of 65536 is already too much, and no second piece is requested.
  auto huge = store_->store(copying(product.source()), 1000, std::nullopt);
  ASSERT_FALSE(huge);
  EXPECT_EQ(product.given, 65536u);
  EXPECT_EQ(StoreError::too_large(product_limit).text(), "The program is larger than 1024 MB");
}

TEST_F(ProgramStoreTest, ChecksTheDeclaredHashIgnoringCaseOnly) {
  auto first = store_->store_text("G0\n");
  ASSERT_TRUE(first);
  std::string hash = (*first)->hash();
  // Drops the only pin, which deletes the file, so the upload below has to store the program anew.
  first->reset();
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto same = store_->store_upload(bytes_of("G0\n"), upper);
  ASSERT_TRUE(same) << same.error().text();
  // The declared hash may come in upper case, but the program keeps its lower-case name.
  EXPECT_EQ((*same)->hash(), hash);
  same->reset();

  // Well formed, 63 zeros and a 1, so it is refused for not matching the content and not for its
  // shape.
  std::string other = std::string(63, '0') + "1";
  auto changed = store_->store_upload(bytes_of("G0\n"), other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "The program arrived changed: its sha256 is " + hash + ", not " + other);
  EXPECT_TRUE(names(store_->dir()).empty());
}

// The result of pin has two layers: an error means that the lookup failed, while a success holding
// nothing means that there is no such program. Malformed and unknown hashes both belong to the
// second kind.
TEST_F(ProgramStoreTest, PinsOnlyWellFormedHashesOfStoredPrograms) {
  auto stored = store_->store_text("G0\r\nG1\rG2");
  ASSERT_TRUE(stored);
  std::string hash = (*stored)->hash();
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // In order: wrong case, 63 characters, 65 characters, and a well-formed hash under which nothing
  // is stored.
  for (const std::string& bad : {upper, hash.substr(1), hash + "0", std::string(64, 'e')}) {
    auto p = store_->pin(bad);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->has_value()) << bad;
  }
  auto p = store_->pin(hash);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->has_value());
  // CR LF, a lone CR and the unended tail make 3 lines, and 4 + 3 + 2 bytes make 9.
  EXPECT_EQ((**p)->lines(), 3u);
  EXPECT_EQ((**p)->size(), 9u);
  EXPECT_EQ(store_->pins_of(hash), 2u);
  stored->reset();
  EXPECT_TRUE(fs::exists(store_->path(hash)));
  // An open stream does not count as a hold: the file's name goes with the last pin although the
  // stream still exists.
  auto stream = (**p)->open();
  ASSERT_TRUE(stream);
  p->reset();
  EXPECT_FALSE(fs::exists(store_->path(hash)));
}

// What a pin reads must be the program its hash names: a file cut short or
// changed on disk is refused, and left where it is for the sweep to judge.
TEST_F(ProgramStoreTest, APinRefusesAFileThatIsNotItsProgram) {
  // The text has 6 + 11 + 6 = 23 bytes. The variant with one byte changed has 23 as well, so
  // comparing sizes would miss it and only the content hash tells them apart.
  const std::string program = "G0 X1\nG1 Y2 F100\nG0 Z5\n";
  const struct {
    const char* what;
    std::string on_disk;
  } cases[] = {
      {"cut short", program.substr(0, 10)},
      {"one byte changed", "G0 X7" + program.substr(5)},
      {"one byte more", program + "\n"},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = store_->store_text(program);
    ASSERT_TRUE(stored);
    const std::string hash = (*stored)->hash();
    // Without this mark the reset on the next line would delete the file. It has to stay under its
    // name so that its content can be replaced.
    store_->keep(hash);
    stored->reset();
    write_file(store_->path(hash), c.on_disk);
    auto p = store_->pin(hash);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("the stored program " + hash + " is damaged: its content has the sha256 "))
        << p.error().message();
    EXPECT_EQ(store_->pins_of(hash), 0u);
    // With the mark gone and the refused pin not counted, nothing holds the file, so it is deleted
    // and the next case starts from an absent program.
    store_->release(hash);
    EXPECT_FALSE(fs::exists(store_->path(hash)));
  }
  // Unheld and refused: the file stays for the sweep, not deleted by the refusal.
  auto stored = store_->store_text(program);
  ASSERT_TRUE(stored);
  const std::string hash = (*stored)->hash();
  // This time nothing keeps the program, so the reset deletes it and the write puts a damaged file
  // back under the same name with no hold on it.
  stored->reset();
  write_file(store_->path(hash), program.substr(1));
  EXPECT_FALSE(store_->pin(hash));
  EXPECT_EQ(store_->pins_of(hash), 0u);
  EXPECT_TRUE(fs::exists(store_->path(hash)));
  store_->collect();
  EXPECT_FALSE(fs::exists(store_->path(hash)));
}

TEST_F(ProgramStoreTest, KeepsOutliveThePinsAndReleaseDeletes) {
  auto a = store_->store_text("G0 X1\n");
  ASSERT_TRUE(a);
  std::string hash = (*a)->hash();
  store_->keep(hash);
  a->reset();
  EXPECT_TRUE(fs::exists(store_->path(hash)));
  // "G0 X1\n" has 6 bytes. After the deletion the size reads 0, so an absent program is no error
  // here.
  EXPECT_EQ(store_->size_of(hash), 6u);
  store_->release(hash);
  EXPECT_FALSE(fs::exists(store_->path(hash)));
  EXPECT_EQ(store_->size_of(hash), 0u);

  // Released while pinned: only unmarked, and gone with the last pin.
  auto b = store_->store_text("G0 X2\n");
  ASSERT_TRUE(b);
  store_->keep((*b)->hash());
  store_->release((*b)->hash());
  EXPECT_TRUE(fs::exists(store_->path((*b)->hash())));
  EXPECT_FALSE(store_->is_kept((*b)->hash()));
  hash = (*b)->hash();
  b->reset();
  EXPECT_FALSE(fs::exists(store_->path(hash)));
}

TEST_F(ProgramStoreTest, SweepRemovesTemporariesAndUnheldProgramsOnly) {
  auto first = store_->store_text("G0\n");
  ASSERT_TRUE(first);
  // Three fates: `held` gets a pin, `kept` gets only a mark, and `loose` gets neither.
  std::string held = (*first)->hash(), kept(64, 'b'), loose(64, 'c');
  auto dir = store_->dir();
  // The held file is rewritten with the very bytes it was stored from, since pin compares content
  // with name. The other two names do not match their content, but those files are never pinned.
  for (const auto& h : {held, kept, loose}) write_file(dir / (h + ".gcode"), "G0\n");
  write_file(dir / (loose + ".runs.json"), "{}");
  write_file(dir / (held + ".runs.json"), "{}");
  write_file(dir / "upload-1.part", "x");
  write_file(dir / "runs-1.part", "x");
  write_file(dir / "odd name.gcode", "x");
  write_file(dir / "notes.txt", "x");
  fs::create_directories(dir / "folder.gcode");
  auto pin = store_->pin(held);
  ASSERT_TRUE(pin && *pin);
  store_->keep(kept);
  store_->collect();
  // The runs file shares the fate of its program, so that of `loose` is gone. Both .part files and
  // "odd name.gcode" are gone too, while a directory ending in .gcode and a file of another type
  // are left alone.
  EXPECT_EQ(names(dir), (std::vector<std::string>{held + ".gcode", held + ".runs.json", kept + ".gcode",
                                                  "folder.gcode", "notes.txt"}));
}

TEST_F(ProgramStoreTest, TakeOverMovesOldProgramsButNeverOverwrites) {
  auto old = data_ / "history" / "programs";
  write_file(old / "a.gcode", "old a");
  write_file(old / "b.gcode", "old b");
  write_file(old / "notes.txt", "n");
  // The name is already taken in the store, so the old b.gcode must stay where it is and the newer
  // content must survive.
  write_file(store_->dir() / "b.gcode", "new b");
  store_->take_over(old);
  EXPECT_EQ(read_file(store_->dir() / "a.gcode"), "old a");
  EXPECT_EQ(read_file(store_->dir() / "b.gcode"), "new b");
  EXPECT_EQ(names(old), (std::vector<std::string>{"b.gcode", "notes.txt"}));

  auto empty = data_ / "empty-old";
  fs::create_directories(empty);
  store_->take_over(empty);
  // An old directory with nothing in it is removed. The one above still holds two files and so
  // remains.
  EXPECT_FALSE(fs::exists(empty));
}

// A disk that fails one kind of operation, for the chosen calls.
class FaultyOps : public FileOps {
 public:
  enum class What { none, write, sync, rename, write_back };
  // The store shares this object with the test, so a fault can be switched on or off between two
  // calls on the same open store.
  What what = What::none;
  int code = 0;
  std::atomic<int> write_backs{0};
  long write(int fd, const char* data, std::size_t size) override {
    // The comma sets errno first and then yields -1, the way a failing system call reports, so the
    // store can build its error from errno.
    if (what == What::write) return errno = code, -1;
    return FileOps::write(fd, data, size);
  }
  int sync(int fd) override {
    if (what == What::sync) return errno = code, -1;
    return FileOps::sync(fd);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    if (what == What::rename) return errno = code, -1;
    return FileOps::rename(from, to);
  }
  int write_back(int fd) override {
    // Counted before the fault is considered, so failed attempts are included.
    ++write_backs;
    if (what == What::write_back) return errno = code, -1;
    return FileOps::write_back(fd);
  }
};

// A large program is pushed on its way to the disk while it is written; a
// push that fails fails the store, even when the closing sync succeeds (the
// failed push may have been the only one told of a lost write).
TEST_F(ProgramStoreTest, LargeProgramsArePushedToTheDiskAsTheyAreWritten) {
  auto ops = std::make_shared<FaultyOps>();
  auto store = ProgramStore::open(data_ / "pushed", ops);
  const std::string small = "G0 X1\n";
  // Each line has 25 bytes, so the loop stops after 1677722 lines, at 41943050 bytes, just past 40
  // MiB.
  std::string large;
  while (large.size() < (40u << 20)) large += "G1 X12.345 Y67.890 F1200\n";
  // The pin is a temporary and is dropped at once, so the small program is absent from the listing
  // at the end.
  ASSERT_TRUE(store->store_text(small));
  EXPECT_EQ(ops->write_backs.load(), 0);
  auto kept = store->store_text(large);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_GE(ops->write_backs.load(), 1);
  EXPECT_EQ(read_file(store->path((*kept)->hash())), large);

  ops->what = FaultyOps::What::write_back;
  ops->code = EIO;
  // The extra line gives the text another hash, so this is a new program and not a second pin on
  // the one already stored.
  large += "G0 X0\n";
  auto failed = store->store_text(large);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(failed.error().text(), "Cannot store the program: " + support::Error::from_errno(EIO).message());
  // Nothing of it is kept, not even its temporary.
  EXPECT_EQ(names(store->dir()), std::vector<std::string>{(*kept)->hash() + ".gcode"});
}

TEST_F(ProgramStoreTest, DiskFaultsFailWithIoAndKeepWhatIsStored) {
  auto ops = std::make_shared<FaultyOps>();
  auto store = ProgramStore::open(data_ / "faulty", ops);
  auto before = store->store_text("G0 X9\n");
  ASSERT_TRUE(before);
  std::string old_hash = (*before)->hash();
  // One fault for each step: putting the bytes in a file, syncing it, and giving it its final
  // name. Whichever fails, the listing must show the earlier program alone, with its content
  // intact.
  struct Case {
    FaultyOps::What what;
    int code;
  } cases[] = {{FaultyOps::What::write, ENOSPC}, {FaultyOps::What::sync, EIO}, {FaultyOps::What::rename, EXDEV}};
  for (const auto& c : cases) {
    ops->what = c.what;
    ops->code = c.code;
    auto r = store->store_text("G1 Y2\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
    EXPECT_EQ(r.error().text(), "Cannot store the program: " + support::Error::from_errno(c.code).message());
    EXPECT_EQ(names(store->dir()), std::vector<std::string>{old_hash + ".gcode"});
    EXPECT_EQ(read_file(store->path(old_hash)), "G0 X9\n");
  }
  ops->what = FaultyOps::What::none;
  // The same text that failed three times is accepted once the fault is gone, so the failures left
  // nothing behind that blocks it.
  auto after = store->store_text("G1 Y2\n");
  ASSERT_TRUE(after) << after.error().text();
}

TEST_F(ProgramStoreTest, SameBytesFromManyThreadsWhilePinsDrop) {
  // A few programs, so that stores of one program meet pins of another going.
  std::vector<std::string> texts;
  for (int p = 0; p < 3; ++p) {
    std::string t;
    // The three texts are shifted by one against each other. They have 2000 lines each, which the
    // counts below rely on, but different hashes.
    for (int i = 0; i < 2000; ++i) t += "G1 X" + std::to_string(i + p) + " Y2\n";
    texts.push_back(std::move(t));
  }
  std::vector<std::string> hashes;
  for (const auto& t : texts) {
    // Each pin ends with its round of the loop, so only the hashes remain and the threads start
    // from an empty directory.
    auto pin = store_->store_text(t);
    ASSERT_TRUE(pin);
    hashes.push_back((*pin)->hash());
  }
  ASSERT_TRUE(names(store_->dir()).empty());

  std::atomic<int> failures{0};
  std::mutex first_failure_mutex;
  std::string first_failure;
  auto fail = [&](std::string what) {
    // The counter lets exactly one thread through to record its text. That string is read only
    // after all threads are joined.
    if (failures++ == 0) {
      std::lock_guard hold(first_failure_mutex);
      first_failure = std::move(what);
    }
  };
  // While a pin lives its file must be there and hold exactly its bytes.
  auto check = [&](const PinRef& pin, const std::string& text) {
    auto stream = pin->open();
    if (!stream) return fail("cannot open a pinned program: " + stream.error().chain());
    std::string back = read_file(pin->path());
    if (back != text) fail("a pinned program holds " + std::to_string(back.size()) + " other bytes");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // In round i, threads t and t + 3 choose the same program, so equal stores overlap while
        // other threads let go of theirs.
        const std::size_t which = static_cast<std::size_t>(t + i) % texts.size();
        auto pin = store_->store_text(texts[which]);
        if (!pin) {
          fail(pin.error().text());
          continue;
        }
        if ((*pin)->hash() != hashes[which]) fail("another hash");
        check(*pin, texts[which]);
        // Some pins are shared and let go on another thread.
        if (i % 4 == 0) std::thread([p = std::move(*pin)] {}).join();
      }
    });
  }
  // Pins taken by hash while the stored ones come and go: either the program
  // is there whole, or there is no pin.
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::size_t which = static_cast<std::size_t>(i) % texts.size();
      auto pin = store_->pin(hashes[which]);
      if (!pin) {
        fail(pin.error().chain());
        continue;
      }
      // No pin is a valid outcome here, because the last holder may just have left. A pin that is
      // given must show all 2000 lines and the exact text.
      if (*pin) {
        if ((**pin)->lines() != 2000) fail("a pin counted " + std::to_string((**pin)->lines()) + " lines");
        check(**pin, texts[which]);
      }
    }
  });
  // The history keeps and releases one of them meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      store_->keep(hashes[0]);
      store_->release(hashes[0]);
    }
  });
  // Joining comes first: only then are the counts final and the recorded text free of writers.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // With no pins and no mark left, the last one to let go must have deleted each file, whatever
  // the order was.
  for (const auto& h : hashes) EXPECT_EQ(store_->pins_of(h), 0u);
  EXPECT_TRUE(names(store_->dir()).empty());
}

TEST_F(ProgramStoreTest, AFailedRunsRenameLeavesTheProgramUnpinnedForTheSweep) {
  // Only the second rename of the operation (the runs file) fails.
  class SecondRenameFails : public FileOps {
   public:
    // The program is renamed into place first and its runs file second, so failing number 2 leaves
    // a complete program whose store still reports an error.
    int renames = 0;
    int rename(const fs::path& from, const fs::path& to) override {
      if (++renames == 2) return errno = EIO, -1;
      return FileOps::rename(from, to);
    }
  };
  auto ops = std::make_shared<SecondRenameFails>();
  auto store = ProgramStore::open(data_ / "runs", ops);
  auto r = store->store([](Hashing& h, Lazy& runs) -> support::Result<> {
    if (auto w = h.write("G0 X1\n"); !w) return w;
    return runs.write("{\"version\":1,\"runs\":[\n]}\n");
  }, product_limit, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Cannot store the program: " + support::Error::from_errno(EIO).message());
  auto left = names(store->dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".gcode"));
  EXPECT_EQ(read_file(store->dir() / left[0]), "G0 X1\n");
  // The first 64 characters of the file name are the hash. No pin was handed out, so no count may
  // be left, or the sweep below would spare the file.
  EXPECT_EQ(store->pins_of(left[0].substr(0, 64)), 0u);
  store->collect();
  EXPECT_TRUE(names(store->dir()).empty());
}

}  // namespace
}  // namespace programs
