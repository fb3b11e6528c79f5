/*
 * Checks the logger from filter text to the bytes that reach a file. Filters, escaping and record
 * layout are compared with tables in this process, while the rotation and sink tests write real
 * files in folders from `fresh_dir`. Tests that call `logging::init`, or need standard error, run
 * their body in a child through `testing_child::run`, because a process can set up its logger only
 * once and keeps it to the end. The parent then judges the child's exit code, its standard error
 * and the log file it left.
 */
#include "server/logging/logging.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <spdlog/spdlog.h>
#include <gtest/gtest.h>

#include "server/logging/forked_child.hpp"
#include "server/logging/rotating_file.hpp"
#include "server/logging/sinks.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_child::fresh_dir;
using testing_child::lines;
using testing_child::read_file;

namespace {

// The level is padded to five characters, hence " INFO" and " WARN". Used with `regex_match`, the
// pattern must fit the whole line, so a colour code before the time stamp or a broken-off head
// fails it.
const std::regex record_line(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*)");

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

TEST(LogFilter, DefaultTextFollowsVerbosity) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0, "info"}, {1, "debug"}, {2, "trace"}, {3, "trace"}, {255, "trace"}};
  for (auto [verbosity, text] : cases) EXPECT_EQ(logging::default_filter_text(verbosity), text);
}

TEST(LogFilter, ChoiceBetweenVerbosityAndVariable) {
  using L = logging::LevelFilter;
  struct Case {
    std::uint8_t verbosity;
    const char* env;  // null: unset
    std::string_view target;
    L expected;
  };
  // The rejected rows show that nothing of a bad text is kept: "warn,a b=info" at verbosity 1
  // gives debug, not warn. "=info" has an empty module, "vantrel_core::" ends in a separator, and
  // "warn=error" after the first '=' is no level word.
  const Case cases[] = {
      {0, nullptr, "vantrel_core::run", L::info},
      {1, nullptr, "vantrel_core::run", L::debug},
      {3, nullptr, "anything", L::trace},
      // A valid variable replaces the verbosity entirely.
      {2, "warn", "vantrel_core::run", L::warn},
      {0, "trace", "vantrel_core::run", L::trace},
      {2, "vantrel_core::http=debug", "vantrel_core::run", L::off},
      {2, "vantrel_core::http=debug", "vantrel_core::http::tls", L::debug},
      // The empty filter is valid and lets nothing through.
      {2, "", "vantrel_core::run", L::off},
      {2, " , ", "vantrel_core::run", L::off},
      // Invalid filters are dropped: the verbosity rules.
      {2, "vantrel_core::run=loud", "vantrel_core::run", L::trace},
      {0, "=info", "vantrel_core::run", L::info},
      {1, "warn,a b=info", "vantrel_core::run", L::debug},
      {0, "vantrel_core::=warn", "vantrel_core::run", L::info},
      {0, "vantrel_core=warn=error", "vantrel_core::run", L::info},
      {1, "\xff\xfe", "vantrel_core::run", L::debug},
      {0, "verbose!", "vantrel_core::run", L::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    auto filter = logging::choose_filter(c.verbosity, c.env);
    EXPECT_EQ(filter.level_for(c.target), c.expected) << c.target;
  }
}

TEST(LogFilter, MostSpecificModuleWins) {
  using L = logging::LevelFilter;
  auto filter = logging::Filter::parse(
      "info, vantrel_core=warn ,vantrel_core::http=debug,vantrel_core::http::tls=OFF,cnc_controller");
  ASSERT_TRUE(filter);
  // For "vantrel_core::http::tls" three directives match, with module names of 12, 18 and 23
  // characters; the longest decides and turns it off. "other" matches none and gets the bare
  // level.
  const std::pair<std::string_view, L> cases[] = {
      {"vantrel_core", L::warn},
      {"vantrel_core::paths", L::warn},
      {"vantrel_core::http", L::debug},
      {"vantrel_core::http::routes", L::debug},
      {"vantrel_core::http::tls", L::off},
      {"vantrel_core::httpx", L::warn},  // not a child of vantrel_core::http
      {"vantrel_corex", L::info},        // not a child of vantrel_core
      {"cnc_controller::grbl", L::trace},
      {"other", L::info},
  };
  for (auto [target, level] : cases) EXPECT_EQ(filter->level_for(target), level) << target;
  EXPECT_EQ(filter->max_level(), L::trace);

  auto later = logging::Filter::parse("debug,error,vantrel_core=trace,vantrel_core=warn");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->level_for("x"), L::error);
  EXPECT_EQ(later->level_for("vantrel_core::run"), L::warn);
}

TEST(LogRecord, FieldValuesInDebugForm) {
  // The rows take different branches of `Field::debug_form`: bool is spelled out, paths and
  // anything convertible to text are quoted, and numbers go through fmt. The "\x01" row shows that
  // the hexadecimal escape has no leading zeros.
  const std::pair<logging::Field, std::string_view> cases[] = {
      {{"port", 8080}, "8080"},
      {{"ok", true}, "true"},
      {{"name", "shop mill"}, R"("shop mill")"},
      {{"text", std::string("say \"hi\"\\\n\tx")}, R"("say \"hi\"\\\n\tx")"},
      {{"ctl", std::string_view("a\x01")}, R"("a\u{1}")"},
      {{"path", fs::path("/tmp/a b.log")}, R"("/tmp/a b.log")"},
      {{"ratio", -1.5}, "-1.5"},
  };
  for (const auto& [field, expected] : cases) EXPECT_EQ(field.value, expected) << field.name;

  EXPECT_EQ(logging::message_with_fields("cannot open", {{"path", "x"}, {"code", 2}}, false),
            R"(cannot open path="x" code=2)");
  // With colour, the name is in italics and the equals sign dim, each closed by a reset, so the
  // value stays plain.
  EXPECT_EQ(logging::message_with_fields("m", {{"k", 1}}, true),
            "m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m1");
}

TEST(LogRecord, TextArgumentsAreShownOnOneBoundedLine) {
  const std::string big(10 * 1024 * 1024, 'n');
  // 511 letters put the two bytes of the next character at 511 and 512. The limit of 512 would
  // split it, so the cut goes back to 511 and the character is left out.
  std::string cut_before_two_bytes(logging::kShownBytes - 1, 'a');
  cut_before_two_bytes += "\xc3\xa9 and more";
  struct Case {
    std::string name;
    std::string expected;
  };
  // The row with a zero byte needs an explicit length, since a C string would end there. In
  // "\xff\xc3(" the second byte lacks its continuation, so it is escaped alone and "(" is kept.
  // Quotes stay bare because `shown` does not ask for their escape.
  const Case cases[] = {
      {"Phone", "Phone"},
      {"Ph\none", R"(Ph\none)"},
      {"a\r\nFAKE  INFO record", R"(a\r\nFAKE  INFO record)"},
      {std::string("nul\0end", 7), R"(nul\0end)"},
      {"tab\tesc\x1b[31mdel\x7f", R"(tab\tesc\u{1b}[31mdel\u{7f})"},
      {"c1 \xc2\x85 ls \xe2\x80\xa8 ps \xe2\x80\xa9", R"(c1 \u{85} ls \u{2028} ps \u{2029})"},
      {"not utf-8 \xff\xc3(", R"(not utf-8 \x{ff}\x{c3}()"},
      {R"(back\slash "quoted")", R"(back\\slash "quoted")"},
      {"caf\xc3\xa9 \xf0\x9f\x94\xa7", "caf\xc3\xa9 \xf0\x9f\x94\xa7"},
      {big, std::string(logging::kShownBytes, 'n') + "... (10485760 bytes in all)"},
      {cut_before_two_bytes,
       std::string(logging::kShownBytes - 1, 'a') + "... (" + std::to_string(cut_before_two_bytes.size()) +
           " bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(logging::shown(c.name), c.expected);
    // Every text argument of a record is shown so, whatever its type; the
    // format text and other arguments are the program's own.
    EXPECT_EQ(logging::detail::format_shown("device \"{}\" on\n{} ({})", c.name, std::string_view(c.name), 7),
              "device \"" + c.expected + "\" on\n" + c.expected + " (7)");
    // The width applies to the escaped text, giving two spaces before "x". `c_str()` ends at the
    // first zero byte, so the expected text is computed from that shorter view instead of taken
    // from the table.
    EXPECT_EQ(logging::detail::format_shown("{:>3}|{}", "x", c.name.c_str()),
              "  x|" + logging::shown(std::string_view(c.name.c_str())));
  }
  // Field values too stay within the limit.
  logging::Field field("name", big);
  EXPECT_EQ(field.value, "\"" + std::string(logging::kShownBytes, 'n') + "... (10485760 bytes in all)\"");
}

TEST(LogRecord, LineFormat) {
  using namespace std::chrono;
  // 2024-05-01T12:30:45.123456Z
  auto time = system_clock::time_point(seconds(1714566645) + microseconds(123456));
  struct Case {
    logging::Level level;
    bool colour;
    std::string expected;
  };
  // The line break inside the message survives here: `format_record` takes finished text, and
  // escaping happens earlier, when arguments are formatted. In the coloured rows the padding space
  // is inside the level's colour.
  const Case cases[] = {
      {logging::Level::info, false,
       "2024-05-01T12:30:45.123456Z  INFO vantrel_core::discovery: announced\nsecond line\n"},
      {logging::Level::error, false,
       "2024-05-01T12:30:45.123456Z ERROR vantrel_core::discovery: announced\nsecond line\n"},
      {logging::Level::trace, false,
       "2024-05-01T12:30:45.123456Z TRACE vantrel_core::discovery: announced\nsecond line\n"},
      {logging::Level::warn, true,
       "\x1b[2m2024-05-01T12:30:45.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[2mvantrel_core::discovery:\x1b[0m announced\nsecond line\n"},
      {logging::Level::debug, true,
       "\x1b[2m2024-05-01T12:30:45.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
       "\x1b[2mvantrel_core::discovery:\x1b[0m announced\nsecond line\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    logging::format_record(out, time, c.level, "vantrel_core::discovery", "announced\nsecond line",
                           c.colour);
    EXPECT_EQ(out, c.expected);
  }
  // Microseconds keep their leading zeros.
  std::string out;
  logging::format_record(out, system_clock::time_point(seconds(0) + microseconds(7)),
                         logging::Level::info, "t", "m", false);
  EXPECT_EQ(out, "1970-01-01T00:00:00.000007Z  INFO t: m\n");
}

// The crash handler of fatal signals writes the record's head without gmtime_r;
// it must match the logger's own record everywhere in the calendar.
TEST(LogRecord, SignalSafePrefixMatchesTheRecord) {
  using namespace std::chrono;
  // Chosen for calendar edges: a leap day in 2000, the last microsecond of 1999, and 2100 and
  // 1900, which are no leap years. The row with seconds(-1) is 750000 microseconds before the
  // epoch and stands for 23:59:59.250000, so its seconds have to be rounded down, not towards
  // zero.
  const system_clock::time_point times[] = {
      system_clock::time_point(seconds(0)),
      system_clock::time_point(seconds(1714566645) + microseconds(123456)),
      system_clock::time_point(seconds(951782400) + microseconds(1)),         // 2000-02-29
      system_clock::time_point(seconds(946684799) + microseconds(999999)),    // 1999-12-31T23:59:59
      system_clock::time_point(seconds(4107542400)),                          // 2100-03-01
      system_clock::time_point(seconds(7258118399)),                          // 2199-12-31T23:59:59
      system_clock::time_point(seconds(-1) + microseconds(250000)),           // 1969-12-31
      system_clock::time_point(seconds(-2208988800)),                         // 1900-01-01
  };
  for (auto time : times) {
    for (auto level : {logging::Level::error, logging::Level::info}) {
      for (bool colour : {false, true}) {
        std::string expected;
        logging::format_record(expected, time, level, "vantrel_core::crash", "", colour);
        char buffer[256];
        logging::FixedText out(buffer);
        logging::format_record_prefix(out, time, level, "vantrel_core::crash", colour);
        out.append('\n');
        EXPECT_EQ(out.view(), expected) << time.time_since_epoch().count();
      }
    }
  }
}

TEST(RotatingFile, OldPathKeepsTheStem) {
  // Only the last extension goes, so "a.b.log" keeps "a.b". The new ending is ".old.log" even for
  // a ".txt" name or one without an extension.
  const std::pair<fs::path, fs::path> cases[] = {
      {"server.log", "server.old.log"},
      {"/var/log/vantrel/server.log", "/var/log/vantrel/server.old.log"},
      {"a.b.log", "a.b.old.log"},
      {"server", "server.old.log"},
      {"logs/server.txt", "logs/server.old.log"},
  };
  for (const auto& [path, old] : cases) EXPECT_EQ(logging::RotatingFile::old_path(path), old);
}

TEST(RotatingFile, RotatesAfterTheWriteThatReachesTheLimit) {
  auto dir = fresh_dir("rotate");
  auto path = dir / "server.log";
  auto old = dir / "server.old.log";
  logging::RotatingFile file(path, 20);

  EXPECT_FALSE(fs::exists(path)) << "opened before the first record";
  ASSERT_TRUE(file.write_all(bytes_of("0123456789\n")));  // 11
  EXPECT_EQ(file.written(), 11u);
  // 11 + 9 = 20 meets the limit, so the file is renamed at once and `path` stays absent until
  // another record arrives.
  ASSERT_TRUE(file.write_all(bytes_of("abcdefgh\n")));  // 20: reaches the limit
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(old), "0123456789\nabcdefgh\n");

  ASSERT_TRUE(file.write_all(bytes_of("next\n")));
  EXPECT_EQ(read_file(path), "next\n");
  // Crossing the limit: the record stays whole in the file being rotated.
  ASSERT_TRUE(file.write_all(bytes_of("a record much longer than the limit\n")));
  // 5 bytes before and 36 in this record make 41, yet the record is not split at 20.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(old), "next\na record much longer than the limit\n")
      << "a second rotation replaces the older generation";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"server.old.log"}));
}

TEST(RotatingFile, ExistingLargeFileRotatesAfterTheFirstRecord) {
  auto dir = fresh_dir("large");
  auto path = dir / "server.log";
  const std::uint64_t six_mib = 6 * 1024 * 1024;
  { std::ofstream create(path); }
  // Growing an empty file sets the size without writing six mebibytes here; the added bytes read
  // as zeros.
  fs::resize_file(path, six_mib);

  logging::RotatingFile file(path);  // the 5 MiB default
  ASSERT_TRUE(file.write_all(bytes_of("first\n")));
  EXPECT_FALSE(fs::exists(path));
  auto old = dir / "server.old.log";
  // "first\n" adds six bytes to the old content, so the record was appended before the rename.
  ASSERT_EQ(fs::file_size(old), six_mib + 6);
  std::ifstream in(old, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(six_mib));
  std::string tail;
  std::getline(in, tail);
  EXPECT_EQ(tail, "first");

  ASSERT_TRUE(file.write_all(bytes_of("second\n")));
  EXPECT_EQ(read_file(path), "second\n");
}

TEST(RotatingFile, CreatesTheMissingFolderChainAndAppends) {
  auto dir = fresh_dir("chain");
  auto path = dir / "a" / "b" / "c" / "vantrel.log";
  {
    std::ofstream(dir / "keep");  // unrelated file in the top folder
  }
  logging::RotatingFile file(path);
  ASSERT_TRUE(file.write_all(bytes_of("one\n")));
  EXPECT_EQ(read_file(path), "one\n");

  // Reopening appends and counts what was there.
  logging::RotatingFile again(path);
  ASSERT_TRUE(again.write_all(bytes_of("two\n")));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
  // 4 bytes found on opening and 4 written; a count from zero would make rotation come late after
  // a restart.
  EXPECT_EQ(again.written(), 8u);
}

TEST(RotatingFile, OpenFailureIsReportedAndRetriedOnTheNextRecord) {
  auto dir = fresh_dir("blocked");
  // A regular file named `logs` stops the folder from being created. The stream is a temporary, so
  // it is closed before the logger tries.
  std::ofstream(dir / "logs") << "a file where the folder should be";
  logging::RotatingFile file(dir / "logs" / "server.log");
  EXPECT_FALSE(file.write_all(bytes_of("lost\n")));

  fs::remove(dir / "logs");
  ASSERT_TRUE(file.write_all(bytes_of("kept\n")));
  // The failed record is not queued: only the one written after the obstacle was gone is in the
  // file.
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "kept\n");
}

TEST(RotatingFile, FailedRenameKeepsRecordsAndRetries) {
  auto dir = fresh_dir("rename");
  auto path = dir / "server.log";
  // A non-empty folder at the old path: it can be neither removed nor replaced.
  fs::create_directories(dir / "server.old.log");
  std::ofstream(dir / "server.old.log" / "x") << "x";

  logging::RotatingFile file(path, 4);
  // False here reports the failed rotation, not a lost record: 6 bytes pass the limit of 4 and are
  // in the file, as the read below shows.
  auto first = file.write_all(bytes_of("12345\n"));
  ASSERT_FALSE(first);
  auto second = file.write_all(bytes_of("67\n"));
  EXPECT_FALSE(second) << "rotation is tried again after the next record";
  EXPECT_EQ(read_file(path), "12345\n67\n");

  fs::remove_all(dir / "server.old.log");
  ASSERT_TRUE(file.write_all(bytes_of("8\n")));
  EXPECT_EQ(read_file(dir / "server.old.log"), "12345\n67\n8\n");
  EXPECT_FALSE(fs::exists(path));
}

// Each thread sends `per_thread` records to the one sink. All are joined before returning, which
// keeps the captured reference valid and lets callers read the file after the last record.
void log_from_threads(logging::FileSink& sink, int threads, int per_thread) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&sink, t, per_thread] {
      for (int i = 0; i < per_thread; ++i) {
        // Varying lengths so that torn or interleaved writes would show.
        auto message = fmt::format("thread {} record {} {}", t, i, std::string(i % 37, 'x'));
        spdlog::details::log_msg msg("vantrel_core::test", spdlog::level::info, message);
        sink.log(msg);
      }
    });
  }
  for (auto& th : pool) th.join();
}

TEST(FileSink, RecordsOfManyThreadsStayWhole) {
  auto dir = fresh_dir("threads");
  auto path = dir / "server.log";
  logging::FileSink sink(path);
  constexpr int threads = 8, per_thread = 400;
  log_from_threads(sink, threads, per_thread);

  auto all = lines(read_file(path));
  // 8 * 400 = 3200 lines of at most 111 bytes are about 355 kB, below the default limit of 5 MiB,
  // so no record has been rotated away.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  std::set<std::string> seen;
  const std::regex message(R"(.* INFO vantrel_core::test: thread (\d+) record (\d+) (x*))");
  for (const auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, message)) << line;
    // The run of x follows from the record number, for example 3 for record 40, so a line mixed
    // from two records is unlikely to match.
    EXPECT_EQ(m[3].length(), std::stoi(m[2]) % 37) << line;
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  // Equal sizes mean no thread and record pair occurs twice; with the line count above, none is
  // missing.
  EXPECT_EQ(seen.size(), all.size());
}

TEST(FileSink, RotationUnderManyThreadsKeepsWholeRecords) {
  auto dir = fresh_dir("threads-rotate");
  auto path = dir / "server.log";
  constexpr std::uint64_t limit = 4096;
  logging::FileSink sink(path, limit);
  log_from_threads(sink, 8, 400);

  auto current = read_file(path);
  auto old = read_file(dir / "server.old.log");
  // The current file stays below the limit, since a record reaching it triggers the rename.
  // Earlier generations are gone, so the record count is not checked here.
  EXPECT_LT(current.size(), limit);
  EXPECT_GE(old.size(), limit);
  std::size_t longest = 0;
  for (const auto* text : {&current, &old}) {
    ASSERT_TRUE(text->empty() || text->back() == '\n');
    for (const auto& line : lines(*text)) {
      EXPECT_TRUE(std::regex_match(line, record_line)) << line;
      longest = std::max(longest, line.size() + 1);
    }
  }
  // Before its last record the old file was under the limit, so it can pass it by less than one
  // record.
  EXPECT_LT(old.size(), limit + longest) << "more than one record past the limit";
}

TEST(FileSink, WriteFailureLeavesANotice) {
  auto dir = fresh_dir("notice");
  std::ofstream(dir / "blocked") << "x";
  // The notice goes to standard error, which the child run captures. Exit code 0 shows that a
  // failed write neither throws out of `log` nor ends the process.
  auto outcome = testing_child::run([&] {
    logging::FileSink sink(dir / "blocked" / "server.log");
    spdlog::details::log_msg msg("vantrel_core::test", spdlog::level::info, "lost");
    sink.log(msg);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  auto notice = lines(outcome.err);
  ASSERT_EQ(notice.size(), 1u) << outcome.err;
  EXPECT_THAT(notice[0], HasSubstr("cannot write the log file"));
  EXPECT_THAT(notice[0], HasSubstr((dir / "blocked" / "server.log").string()));
}

// ---- the process-wide logger, one forked child per set-up

struct InitCase {
  std::uint8_t verbosity;
  // Without a value the variable is unset; an empty text is a set variable and silences
  // everything.
  std::optional<std::string> env;
  std::vector<std::string> expected;  // levels that reach the file, in order
};

TEST(LoggingInit, FilterDecidesWhatReachesTheFile) {
  // A module filter without a bare level silences the rest, so `vantrel_core::other=trace` lets
  // nothing from the probe through. "probe=noisy" does not parse, and verbosity 1 decides.
  const InitCase cases[] = {
      {0, std::nullopt, {"ERROR", " WARN", " INFO"}},
      {1, std::nullopt, {"ERROR", " WARN", " INFO", "DEBUG"}},
      {2, std::nullopt, {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"}},
      {2, "warn", {"ERROR", " WARN"}},
      {0, "vantrel_core::probe=trace", {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"}},
      {0, "vantrel_core::other=trace", {}},
      {0, "error,vantrel_core::probe=debug", {"ERROR", " WARN", " INFO", "DEBUG"}},
      {1, "probe=noisy", {"ERROR", " WARN", " INFO", "DEBUG"}},
      {2, "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    // A folder for each row: a file left by an earlier one would break the check that silent rows
    // create none.
    auto dir = fresh_dir("init-" + std::to_string(n++));
    auto path = dir / "logs" / "server.log";
    // The list after the body sets the child's environment. Unsetting variables where no value is
    // wanted keeps the caller's own settings out of the result.
    auto outcome = testing_child::run(
        [&] {
          logging::init(c.verbosity, path);
          LOG_ERROR("vantrel_core::probe", "record {}", 1);
          LOG_WARN("vantrel_core::probe", "record {}", 2);
          LOG_INFO("vantrel_core::probe", {{"port", 8080}, {"host", "127.0.0.1"}}, "record 3");
          LOG_DEBUG("vantrel_core::probe", "record 4");
          LOG_TRACE("vantrel_core::probe", "record 5");
        },
        {{logging::filter_variable, c.env}, {"VANTREL_TEST_PANIC", std::nullopt}});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "") << "nothing goes to standard error with a log file";
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(path)) << "the file is opened by the first record only";
      continue;
    }
    auto got = lines(read_file(path));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(std::regex_match(got[i], record_line)) << got[i];
      // The time stamp takes 27 characters and a space follows, so the level is at 28 to 32.
      EXPECT_EQ(got[i].substr(28, 5), c.expected[i]) << got[i];
      EXPECT_THAT(got[i], HasSubstr(" vantrel_core::probe: record " + std::to_string(i + 1)));
      EXPECT_THAT(got[i], Not(HasSubstr("\x1b")));
    }
    if (got.size() >= 3) {
      // With three or more lines, the third is the INFO record, the one with fields: the number
      // bare and the text quoted.
      EXPECT_THAT(got[2], testing::EndsWith(R"(record 3 port=8080 host="127.0.0.1")"));
    }
  }
}

TEST(LoggingInit, AnAppsTextCannotForgeOrSwellRecords) {
  auto dir = fresh_dir("init-outside");
  auto path = dir / "server.log";
  // The name carries a line break and a complete fake record head, then a zero byte and 10 MiB of
  // filler.
  std::string name = "Phone\n2024-05-01T12:30:45.123456Z ERROR vantrel_core::run: forged";
  name += std::string("\0", 1) + std::string(10 * 1024 * 1024, 'x');
  auto outcome = testing_child::run(
      [&] {
        logging::init(0, path);
        LOG_INFO("vantrel_core::probe", "pairing request from \"{}\" awaits approval", name);
        LOG_WARN("vantrel_core::probe", {{"port", name}}, "cannot open {}", std::string_view(name));
      },
      {{logging::filter_variable, std::nullopt}, {"VANTREL_TEST_PANIC", std::nullopt}});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  const auto text = read_file(path);
  // The name is shown three times in the two records, each cut at 512 bytes, so 4096 leaves ample
  // room for heads, escapes and notes.
  EXPECT_LT(text.size(), 8 * logging::kShownBytes);
  auto got = lines(text);
  ASSERT_EQ(got.size(), 2u) << text.substr(0, 2000);
  for (const auto& line : got) {
    EXPECT_TRUE(std::regex_match(line, record_line)) << line.substr(0, 200);
    EXPECT_THAT(line, HasSubstr(R"(Phone\n2024-05-01T12:30:45.123456Z ERROR vantrel_core::run: forged\0xxx)"));
    EXPECT_THAT(line, HasSubstr("... (" + std::to_string(name.size()) + " bytes in all)"));
    EXPECT_EQ(line.find('\0'), std::string::npos);
  }
  // The cut applies to the argument alone; the format text behind it is still written.
  EXPECT_THAT(got[0], testing::EndsWith("bytes in all)\" awaits approval"));
}

TEST(LoggingInit, StandardErrorThatIsNoTerminalGetsNoColours) {
  auto outcome = testing_child::run(
      [] {
        logging::init(0, std::nullopt);
        LOG_INFO("vantrel_core::probe", {{"k", "v"}}, "to standard error");
        LOG_DEBUG("vantrel_core::probe", "filtered out");
      },
      {{logging::filter_variable, std::nullopt}, {"VANTREL_TEST_PANIC", std::nullopt}});
  ASSERT_EQ(outcome.exit_code, 0);
  auto got = lines(outcome.err);
  ASSERT_EQ(got.size(), 1u) << outcome.err;
  EXPECT_TRUE(std::regex_match(got[0], record_line)) << got[0];
  // Ends in plain `k="v"`: coloured fields would put escape codes around the name.
  EXPECT_THAT(got[0], testing::EndsWith(" INFO vantrel_core::probe: to standard error k=\"v\""));
}

TEST(LoggingInit, SpdlogRecordsAreRoutedIntoTheLogger) {
  auto dir = fresh_dir("facade");
  auto path = dir / "server.log";
  auto outcome = testing_child::run(
      [&] {
        logging::init(0, path);
        // Goes to spdlog's default logger, which `install_logger` replaced by one named "spdlog";
        // that name becomes the record's target.
        spdlog::info("through the facade {}", 1);
        spdlog::debug("below the filter");
      },
      {{logging::filter_variable, std::nullopt}, {"VANTREL_TEST_PANIC", std::nullopt}});
  ASSERT_EQ(outcome.exit_code, 0);
  auto got = lines(read_file(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(got[0], record_line)) << got[0];
  EXPECT_THAT(got[0], testing::EndsWith(" INFO spdlog: through the facade 1"));
}

TEST(LoggingInit, TargetsMadeBeforeInitFollowTheFilter) {
  auto dir = fresh_dir("early");
  auto path = dir / "server.log";
  auto outcome = testing_child::run(
      [&] {
        // Taken by reference before any filter exists, so it is off; `init` has to raise this same
        // object, not a new one.
        auto& early = logging::target("vantrel_core::early");
        early.log(logging::Level::error, "before init");  // dropped: nothing is set up yet
        logging::init(0, path);
        early.log(logging::Level::info, "after init");
        early.log(logging::Level::debug, "filtered");
      },
      {{logging::filter_variable, std::nullopt}, {"VANTREL_TEST_PANIC", std::nullopt}});
  ASSERT_EQ(outcome.exit_code, 0);
  auto got = lines(read_file(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], testing::EndsWith(" INFO vantrel_core::early: after init"));
}

TEST(LoggingInit, SecondInitIsACrash) {
  auto dir = fresh_dir("twice");
  auto path = dir / "server.log";
  auto outcome = testing_child::run(
      [&] {
        logging::init(0, path);
        // The first logger stays in place after the refusal, so the crash is reported into its
        // file.
        logging::init(0, path);
      },
      {{logging::filter_variable, std::nullopt}, {"VANTREL_TEST_PANIC", std::nullopt}});
  EXPECT_EQ(outcome.exit_code, 101);
  auto text = read_file(path);
  EXPECT_THAT(text, HasSubstr("ERROR vantrel_core::crash: panic in thread 'main' at "));
  EXPECT_THAT(text, HasSubstr(": Unable to install global subscriber\ncrash program="));
}

}  // namespace
