/*
 * Checks crash reports from their parts up to whole crashes. The first tests feed fixed data to
 * the text form, the Mach-O and ELF readers and the thread labels, then compare this program's own
 * image with what binutils says about it. The later tests each run a failing closure in a forked
 * child under a chosen environment, then take the log file or standard error apart with
 * `parse_crash` and check the exit status. In nearly all of these the child sets up logging before
 * it fails, because that is what puts the handler and the self-test in place. The last part faults
 * inside the allocator, and needs a sanitizer build for it.
 */
#include "server/crash/crash.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/logging/forked_child.hpp"
#include "server/logging/logging.hpp"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_child::fresh_dir;
using testing_child::lines;
using testing_child::read_file;

namespace {

// ---- the text form

crash::Report sample_report() {
  crash::Report r;
  r.location = "server/run/start.cpp:42:7";
  r.thread = "main";
  r.message = "state file vanished";
  r.program = "vantrel-core";
  r.version = "0.6.0";
  r.platform = "macos-x64";
  // The two segments leave a gap from 0x100004000 up to 0x100008000, so an address can lie above
  // the base and still be outside the program.
  r.image = crash::ImageInfo{{{0x100000000, 0x4000}, {0x100008000, 0x1000}},
                             "0123ABCD-4567-89EF-0123-456789ABCDEF", 0x100000000};
  // These sit on the edges of the segments: 0x100003fff is the last byte of the first one,
  // 0x100004000 falls in the gap and 0x100009000 is one past the second. Offsets count from the
  // base and not from the segment, so 0x100008abc prints as +0x8abc although its segment starts at
  // 0x100008000.
  r.frames = {0x100000010, 0x100003fff, 0x100004000, 0x100008abc, 0x100009000, 0x7fff2000};
  return r;
}

TEST(CrashReport, TextForm) {
  struct Case {
    std::string name;
    crash::Report report;
    std::string expected;
  };
  auto full = sample_report();
  auto no_id = full;
  no_id.image->build_id.reset();
  auto no_image = full;
  no_image.image.reset();
  // This address would print as +0x10 with an image. Without one there is no base to subtract, so
  // the raw address is expected.
  no_image.frames = {0x100000010};
  auto no_frames = full;
  // With no frames the text must end after the build line, without a trailing newline.
  no_frames.frames.clear();

  const std::string head =
      "panic in thread 'main' at server/run/start.cpp:42:7: state file vanished\n"
      "crash program=vantrel-core version=0.6.0 platform=macos-x64 ";
  const Case cases[] = {
      {"full", full,
       head +
           "build-id=0123ABCD-4567-89EF-0123-456789ABCDEF base=0x100000000\n"
           "crash frame 0 vantrel-core+0x10\n"
           "crash frame 1 vantrel-core+0x3fff\n"
           "crash frame 2 0x100004000\n"  // one past the end of the first segment
           "crash frame 3 vantrel-core+0x8abc\n"
           "crash frame 4 0x100009000\n"
           "crash frame 5 0x7fff2000"},
      {"no build id", no_id,
       head + "build-id=unknown base=0x100000000\ncrash frame 0 vantrel-core+0x10\n"
              "crash frame 1 vantrel-core+0x3fff\ncrash frame 2 0x100004000\n"
              "crash frame 3 vantrel-core+0x8abc\ncrash frame 4 0x100009000\n"
              "crash frame 5 0x7fff2000"},
      {"no image", no_image, head + "build-id=unknown base=unknown\ncrash frame 0 0x100000010"},
      {"no frames", no_frames,
       head + "build-id=0123ABCD-4567-89EF-0123-456789ABCDEF base=0x100000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.report.text(), c.expected) << c.name;
}

// ---- Mach-O load commands

struct MachO {
  // A Mach-O file under construction: the 32-byte header first, then the load commands in the
  // order the methods are called. Nothing here checks consistency, which lets the tests declare
  // sizes that do not fit the bytes.
  std::vector<std::byte> bytes;

  template <class T>
  void put(T v) {
    // Copies the value in the byte order of the host, with no padding between values, so offsets
    // are the plain sum of the sizes written so far.
    auto p = reinterpret_cast<const std::byte*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof v);
  }
  void put_name(std::string_view name) {
    // The field is 16 bytes, filled up with zeros. A name must not be longer than that, since the
    // copy has no bound of its own; one of exactly 16 bytes would carry no terminator.
    char n[16] = {};
    std::memcpy(n, name.data(), name.size());
    for (char c : n) bytes.push_back(static_cast<std::byte>(c));
  }
  // Writes eight 32-bit words. The size of the commands is not known yet at this point, so callers
  // pass 0 and patch it with `set_commands_size` after the last command.
  void header(std::uint32_t ncmds, std::uint32_t sizeofcmds) {
    put<std::uint32_t>(0xfeedfacf);
    put<std::uint32_t>(0x01000007);  // x86-64
    put<std::uint32_t>(3);
    put<std::uint32_t>(2);  // executable
    put(ncmds);
    put(sizeofcmds);
    put<std::uint32_t>(0);
    put<std::uint32_t>(0);
  }
  void segment(std::string_view name, std::uint64_t addr, std::uint64_t size) {
    put<std::uint32_t>(0x19);
    // The command's full length: 8 bytes of command header, 16 of name, four 64-bit values and
    // four 32-bit ones, 8 + 16 + 32 + 16 = 72. No sections follow.
    put<std::uint32_t>(72);
    put_name(name);
    put(addr);
    put(size);
    put<std::uint64_t>(0);  // fileoff
    put<std::uint64_t>(size);
    put<std::uint32_t>(7);
    put<std::uint32_t>(5);
    put<std::uint32_t>(0);
    put<std::uint32_t>(0);
  }
  // `cmdsize` changes the declared length alone; the 16 UUID bytes are appended in any case.
  // Passing 16 gives a command that claims to be shorter than its content.
  void uuid(std::uint32_t cmdsize = 24) {
    put<std::uint32_t>(0x1b);
    put<std::uint32_t>(cmdsize);
    // Steps of 3 from 0xa0 give 16 different bytes, A0 A3 A6 up to CD, so a swapped or skipped
    // byte shows in the text.
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::byte>(0xa0 + i * 3));
  }
  void other() {  // LC_MAIN
    put<std::uint32_t>(0x80000028);
    put<std::uint32_t>(24);
    put<std::uint64_t>(0x3f00);
    put<std::uint64_t>(0);
  }
  // Overwrites the sixth header word, at offset 5 * 4 = 20. The header must have been written
  // before.
  void set_commands_size(std::uint32_t n) { std::memcpy(bytes.data() + 20, &n, 4); }
  // Everything after the 32 header bytes. Called on a value without a header it would wrap around.
  std::uint32_t commands_size() const { return static_cast<std::uint32_t>(bytes.size() - 32); }
};

MachO good_image() {
  MachO m;
  // The count must match the five commands added below; their sizes add up to 3 * 72 + 24 + 24 =
  // 264 bytes.
  m.header(5, 0);
  m.segment("__PAGEZERO", 0, 0x100000000);
  m.segment("__TEXT", 0x100000000, 0x8000);
  m.other();
  m.uuid();
  m.segment("__LINKEDIT", 0x100010000, 0x2000);
  m.set_commands_size(m.commands_size());
  return m;
}

TEST(CrashImage, MachOLoadCommands) {
  auto m = good_image();
  // Slide and base are separate inputs: the slide moves each segment, 0x100010000 + 0x5000 =
  // 0x100015000 for the last one, while the base is handed through unchanged. __PAGEZERO has to be
  // missing from the result, or it would claim the low 4 GiB for the program.
  auto info = crash::parse_macho(m.bytes, 0x5000, 0x100005000);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->base, 0x100005000u);
  EXPECT_EQ(info->segments,
            (std::vector<crash::Segment>{{0x100005000, 0x8000}, {0x100015000, 0x2000}}));
  EXPECT_EQ(info->build_id, "A0A3A6A9-ACAF-B2B5-B8BB-BEC1C4C7CACD");

  // Without a UUID command the image is known but has no build id.
  MachO plain;
  plain.header(1, 0);
  plain.segment("__TEXT", 0x100000000, 0x8000);
  plain.set_commands_size(plain.commands_size());
  auto no_id = crash::parse_macho(plain.bytes, 0, 0x100000000);
  ASSERT_TRUE(no_id);
  EXPECT_FALSE(no_id->build_id);
  EXPECT_EQ(no_id->segments.size(), 1u);
}

TEST(CrashImage, MalformedMachOHasNoImage) {
  struct Case {
    std::string name;
    MachO image;
  };
  std::vector<Case> cases;
  {
    MachO m = good_image();  // the last command runs past the declared size
    // Declares 256 bytes of commands where the last one ends at 264. The bytes are all present, so
    // the check must be made against the declared size and not against the buffer.
    m.set_commands_size(m.commands_size() - 8);
    cases.push_back({"command past the declared size", m});
  }
  {
    MachO m;
    m.header(2, 0);
    m.segment("__TEXT", 0x100000000, 0x8000);
    m.uuid(16);
    // The buffer holds 72 + 24 bytes of commands, but the short UUID counts for 16. Taking 8 off
    // makes the declared size 72 + 16 = 88 agree with the two command lengths, so the short UUID
    // is the one thing left to reject.
    m.set_commands_size(m.commands_size() - 8);
    cases.push_back({"short UUID", m});
  }
  {
    MachO m;
    m.header(1, 0);
    m.put<std::uint32_t>(0x19);
    // 32 is exactly what is written here, 8 + 16 + 8, so the command stays within all bounds and
    // fails just because the size field of a segment is absent.
    m.put<std::uint32_t>(32);  // too short for address and size
    m.put_name("__TEXT");
    m.put<std::uint64_t>(0x100000000);
    m.set_commands_size(m.commands_size());
    cases.push_back({"short segment", m});
  }
  {
    MachO m;
    m.header(1, 0);
    m.put<std::uint32_t>(0x2);
    // A length below 8 cannot cover the command's own two words, and a length of 0 would keep a
    // walker on the same spot, so such lengths have to end the walk.
    m.put<std::uint32_t>(4);  // shorter than a command header
    m.put<std::uint32_t>(0);
    m.set_commands_size(m.commands_size());
    cases.push_back({"command under 8 bytes", m});
  }
  {
    MachO m;
    m.header(1, 0);
    m.uuid();
    // The one counted command is complete at 24 bytes while 28 are declared. The leftover must
    // reject the image even though a usable UUID was found.
    m.put<std::uint32_t>(0x2);  // 4 stray bytes at the end of the declared size
    m.set_commands_size(m.commands_size());
    cases.push_back({"trailing partial command", m});
  }
  {
    MachO m = good_image();
    // Leaves 295 bytes where header and commands need 32 + 264 = 296.
    m.bytes.resize(m.bytes.size() - 1);  // fewer bytes than the header declares
    cases.push_back({"header larger than the image", m});
  }
  {
    MachO m = good_image();
    // Spoils the first word, by which a 64-bit header is recognised; the rest remains valid.
    m.bytes[0] = std::byte{0};
    cases.push_back({"not a 64-bit header", m});
  }
  cases.push_back({"empty", MachO{}});
  // Slide and base do not matter here: each case must give no image at all, rather than one with
  // the segments read up to the fault.
  for (const auto& c : cases) EXPECT_FALSE(crash::parse_macho(c.image.bytes, 0, 0)) << c.name;
}

// Builds one ELF note: three 32-bit words, the name with its terminator, then the content. Both
// sizes are recorded without padding, and name and content are each padded to `align`. The total
// is a multiple of `align`, so notes can be joined end to end and stay aligned.
std::vector<std::byte> note(std::string_view name, std::uint32_t type, std::vector<std::uint8_t> desc,
                            std::size_t align) {
  std::vector<std::byte> out;
  auto put32 = [&](std::uint32_t v) {
    auto p = reinterpret_cast<const std::byte*>(&v);
    out.insert(out.end(), p, p + 4);
  };
  auto pad = [&] {
    while (out.size() % align) out.push_back(std::byte{0});
  };
  put32(static_cast<std::uint32_t>(name.size() + 1));
  put32(static_cast<std::uint32_t>(desc.size()));
  put32(type);
  for (char c : name) out.push_back(static_cast<std::byte>(c));
  out.push_back(std::byte{0});
  pad();
  for (auto b : desc) out.push_back(static_cast<std::byte>(b));
  pad();
  return out;
}

TEST(CrashImage, ElfBuildIdNote) {
  // A note that often comes ahead of the build id. It has the right name but type 1, so the reader
  // has to step over it by its size.
  auto abi = note("GNU", 1, {0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 4);
  auto id = note("GNU", 3, {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x0a, 0xff}, 4);
  auto vendor = note("Xyz", 3, {1, 2, 3, 4}, 4);  // type 3 under another name is no build id
  std::vector<std::byte> notes;
  for (const auto* n : {&abi, &vendor, &id}) notes.insert(notes.end(), n->begin(), n->end());
  EXPECT_EQ(crash::elf_build_id(notes, 4), "deadbeef01020aff");

  // Makes the alignment matter: 12 + 4 + 12 = 28 bytes, padded to 32. A reader that rounded to 4
  // would look for the next note at 28 and miss the build id. The next one has 5 content bytes, so
  // its padding must also stay out of the hex text.
  auto property = note("GNU", 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 8);
  auto id8 = note("GNU", 3, {0x11, 0x22, 0x33, 0x44, 0x55}, 8);
  std::vector<std::byte> aligned8 = property;
  aligned8.insert(aligned8.end(), id8.begin(), id8.end());
  EXPECT_EQ(crash::elf_build_id(aligned8, 8), "1122334455");

  EXPECT_FALSE(crash::elf_build_id(abi, 4));
  auto cut = id;
  // The note still declares 8 content bytes but 5 are left, so no id may come back, not even a
  // partial one.
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(crash::elf_build_id(cut, 4));
}

// Runs a shell command and returns its standard output. A command that cannot be started or prints
// nothing gives an empty string, and the exit status is dropped, so callers see a missing tool as
// missing text.
std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The link is resolved here and not in the tools' command lines, because /proc/self in another
// process names that process.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// The names of the functions of `binary` that hold the given addresses, one a
// line, from its symbol table alone: quick even for a test program with all
// its debug information, which addr2line would read through. A function
// inlined into another has no symbol of its own; that is left to addr2line.
std::string functions_holding(const std::string& binary, const std::vector<std::uint64_t>& addresses) {
  const std::string table = run_tool("nm --defined-only -S '" + binary + "'");
  std::string names;
  std::string_view rest = table;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // "address size type name"; a symbol without a size has no extent to hold anything.
    std::string_view fields[4];
    std::size_t n = 0;
    while (n < 4 && !line.empty()) {
      // The first three fields end at a space; the fourth takes the rest of the line, whatever it
      // contains.
      const auto space = n < 3 ? line.find(' ') : std::string_view::npos;
      fields[n++] = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    // Without a size the line has three fields and is dropped here. The letters keep code symbols,
    // local, global or weak, and leave out data.
    if (n != 4 || fields[2].size() != 1 || std::string_view("tTwW").find(fields[2][0]) == std::string_view::npos)
      continue;
    std::uint64_t begin = 0, size = 0;
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), begin, 16);
    std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), size, 16);
    // The range is half open: the address `begin + size` already belongs to whatever follows. One
    // match is enough, so the result follows the order of the symbol table and not that of the
    // addresses.
    if (std::none_of(addresses.begin(), addresses.end(), [&](auto a) { return a >= begin && a < begin + size; }))
      continue;
    // The demangler wants a terminated string, which a view into the table is not.
    const std::string mangled(fields[3]);
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    names += (status == 0 && plain) ? plain : mangled;
    names += '\n';
    // The demangler allocates its result with malloc, and returns null on failure, which free
    // accepts.
    std::free(plain);
  }
  return names;
}

std::string readelf_build_id(const std::string& binary) {
  auto out = run_tool("readelf -n '" + binary + "'");
  std::smatch m;
  static const std::regex id(R"(Build ID: ([0-9a-f]+))");
  // An empty result means no id was found, which the image test rejects before it compares
  // anything.
  return std::regex_search(out, m, id) ? m[1].str() : "";
}

TEST(CrashImage, MainImageOfThisProgram) {
  auto info = crash::main_image();
  ASSERT_TRUE(info);
  auto expected = readelf_build_id(self_path());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(info->build_id, expected);

  auto inside = [&](std::uint64_t address) {
    for (const auto& s : info->segments)
      if (s.start <= address && address - s.start < s.size) return true;
    return false;
  };
  EXPECT_TRUE(inside(reinterpret_cast<std::uint64_t>(&crash::collect_frames)));
  EXPECT_FALSE(inside(reinterpret_cast<std::uint64_t>(&::fopen))) << "libc is another image";
  EXPECT_LE(info->base, reinterpret_cast<std::uint64_t>(&crash::collect_frames));
}

// ---- the other inputs of a report

TEST(CrashReportInputs, ThreadLabels) {
  struct Case {
    bool is_main;
    std::string_view name, process, expected;
  };
  const Case cases[] = {
      {true, "", "vantrel-core", "main"},
      {true, "vantrel-core", "vantrel-core", "main"},
      {true, "ui", "vantrel-core", "ui"},
      {false, "", "vantrel-core", "<unnamed>"},
      {false, "vantrel-core", "vantrel-core", "<unnamed>"},  // inherited, not given
      {false, "serial-reader", "vantrel-core", "serial-reader"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crash::thread_label(c.is_main, c.name, c.process), c.expected) << c.name;

  // Holds as long as the tests run on the process's main thread.
  EXPECT_EQ(crash::current_thread_label(), "main");
  std::string unnamed, named;
  // The new thread inherits its creator's name, which here is that of the process, so it must
  // count as unnamed.
  std::thread([&] { unnamed = crash::current_thread_label(); }).join();
  std::thread([&] {
    // The thread names itself before it asks for the label, so there is no race with the creator.
    // Linux allows 15 characters.
    pthread_setname_np(pthread_self(), "pump-7");
    named = crash::current_thread_label();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "pump-7");
}

TEST(CrashReportInputs, ProgramPlatformLocationFrames) {
  // Ties the tests to the name of their executable; `crash_frame` and `parse_crash` contain it too
  // and must change with it.
  EXPECT_EQ(crash::program_name(), "vantrel_server_tests");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(crash::platform(), "linux-x64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(crash::platform(), "linux-arm64");
#endif
  auto here = std::source_location::current();
  EXPECT_EQ(crash::format_location(here),
            fmt::format("{}:{}:{}", here.file_name(), here.line(), here.column()));

  // A limit below the real depth must be met exactly, and 0 must give an empty list.
  EXPECT_EQ(crash::collect_frames(3).size(), 3u);
  EXPECT_TRUE(crash::collect_frames(0).empty());
  auto frames = crash::collect_frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), crash::max_frames);
  auto image = crash::main_image();
  ASSERT_TRUE(image);
  auto first = frames[0];
  bool in_image = false;
  for (const auto& s : image->segments) in_image |= s.start <= first && first - s.start < s.size;
  EXPECT_TRUE(in_image) << "the first frame is the walker itself";
}

// ---- whole crashes, one forked child each

const testing_child::Env quiet_env = {{logging::filter_variable, std::nullopt},
                                      {crash::test_panic_variable, std::nullopt}};

// Appends and does not replace: `quiet_env` already has an entry for the self-test variable, so
// the tests depend on the later entry for a name taking effect.
testing_child::Env with(testing_child::Env env, std::string name, std::optional<std::string> value) {
  env.emplace_back(std::move(name), std::move(value));
  return env;
}

// The location may hold no spaces, so it ends at the first colon followed by a space: in
// "a.cpp:42:7: x: y" the message is "x: y". Callers match whole lines, so this covers messages of
// a single line.
const std::regex crash_head(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ERROR vantrel_core::crash: panic in thread '([^']*)' at ([^ ]*): (.*))");
// Accepts "unknown" as a build id but not as a base, so a report without an image fails here.
const std::regex crash_build(
    R"(crash program=(\S+) version=(\S+) platform=(\S+) build-id=(\S+) base=(0x[0-9a-f]+))");
// Exactly one of the last two groups is set: the second for an offset inside the program, the
// third for a raw address.
const std::regex crash_frame(R"(crash frame (\d+) (?:vantrel_server_tests\+(0x[0-9a-f]+)|(0x[0-9a-f]+)))");

struct Parsed {
  std::string thread, location, message, build_id;
  std::vector<std::string> offsets;  // in-image frames, in order
  // `frames` is the sum of `raw_frames` and the number of offsets.
  std::size_t frames = 0, raw_frames = 0;
  int records = 0;
};

// Checks the shape of one crash record and takes it apart.
Parsed parse_crash(const std::string& text) {
  Parsed p;
  auto all = lines(text);
  std::size_t i = 0;
  // Skips what was logged before the crash, up to the first head line.
  for (; i < all.size(); ++i) {
    std::smatch m;
    if (std::regex_match(all[i], m, crash_head)) {
      ++p.records;
      p.thread = m[1];
      p.location = m[2];
      p.message = m[3];
      break;
    }
  }
  if (p.records == 0) {
    ADD_FAILURE() << "no crash record in:\n" << text;
    return p;
  }
  std::smatch m;
  // The build line has to follow the head directly. If it does not, `m` is empty and the fields
  // below are left alone.
  EXPECT_TRUE(++i < all.size() && std::regex_match(all[i], m, crash_build)) << text;
  if (!m.empty()) {
    EXPECT_EQ(m[1], "vantrel_server_tests");
    EXPECT_EQ(m[2], VANTREL_VERSION);
    EXPECT_EQ(m[3], crash::platform());
    p.build_id = m[4];
  }
  for (++i; i < all.size(); ++i) {
    std::smatch f;
    // Goes on counting heads to the end of the text, so that a failure reported twice shows up as
    // two records.
    if (std::regex_match(all[i], f, crash_head)) ++p.records;
    if (!std::regex_match(all[i], f, crash_frame)) continue;
    // The count so far is the number the next frame must carry, which catches gaps and repeats.
    EXPECT_EQ(std::stoul(f[1]), p.frames) << "frames are numbered from 0";
    ++p.frames;
    if (f[2].matched) p.offsets.push_back(f[2]);
    else ++p.raw_frames;
  }
  return p;
}

TEST(CrashHandler, SelfTestWritesOneReportToTheLogFileAndEndsWith101) {
  auto dir = fresh_dir("selftest");
  auto path = dir / "server.log";
  // The child does nothing but set up logging, so the self-test has to run from within
  // `logging::init`; the function names checked further down confirm it.
  auto outcome = testing_child::run([&] { logging::init(0, path); },
                                    with(quiet_env, crash::test_panic_variable, "1"));
  EXPECT_EQ(outcome.exit_code, 101);

  auto text = read_file(path);
  auto p = parse_crash(text);
  EXPECT_EQ(p.records, 1);
  EXPECT_EQ(p.thread, "main");
  EXPECT_EQ(p.message, "VANTREL_TEST_PANIC=1: deliberate panic, to test crash reports");
  // A build through a compiler cache may name sources relative to the build folder.
  EXPECT_TRUE(std::regex_match(p.location, std::regex(R"((/|\.\./).*/crash\.cpp:\d+:\d+)"))) << p.location;
  EXPECT_EQ(p.build_id, readelf_build_id(self_path()));
  EXPECT_GT(p.frames, 3u);
  EXPECT_GT(p.raw_frames, 0u) << "the C library's start-up frames lie outside the program";
  // The two extra lines are the head and the build line.
  EXPECT_EQ(lines(text).size(), 2 + p.frames) << "nothing but the one record";

  // The offsets resolve to this program's own functions. They are return
  // addresses: the call lies one byte before. The symbol table names them
  // at once; only when a function was inlined (an optimised build) does
  // addr2line read the debug information, which lists inlined callees too.
  std::vector<std::uint64_t> calls;
  // When a call is the last instruction of a function, its return address already belongs to the
  // next function; one byte less falls inside the call again.
  for (const auto& off : p.offsets) calls.push_back(std::stoull(off, nullptr, 16) - 1);
  // Offsets are compared with the table's addresses as they are. That fits a position-independent
  // executable, whose addresses count from 0.
  auto names = functions_holding(self_path(), calls);
  const auto named = [&names] {
    return names.find("crash::collect_frames") != std::string::npos &&
           names.find("crash::run_self_test") != std::string::npos &&
           names.find("logging::init") != std::string::npos;
  };
  if (!named()) {
    std::string command = "addr2line -i -f -C -e '" + self_path() + "'";
    for (auto call : calls) command += fmt::format(" {:#x}", call);
    names += run_tool(command);
  }
  EXPECT_THAT(names, HasSubstr("crash::collect_frames"));
  EXPECT_THAT(names, HasSubstr("crash::run_self_test"));
  EXPECT_THAT(names, HasSubstr("logging::init"));

  // With a log file the crash also goes to standard error, once, after the record.
  EXPECT_THAT(outcome.err, HasSubstr("thread 'main' panicked at "));
  EXPECT_THAT(outcome.err,
              HasSubstr("\nVANTREL_TEST_PANIC=1: deliberate panic, to test crash reports\n"));
  EXPECT_THAT(outcome.err, Not(HasSubstr("crash frame")));
}

TEST(CrashHandler, WithoutALogFileTheReportIsOnStandardErrorOnce) {
  auto outcome = testing_child::run([] { logging::init(0, std::nullopt); },
                                    with(quiet_env, crash::test_panic_variable, "1"));
  EXPECT_EQ(outcome.exit_code, 101);
  auto p = parse_crash(outcome.err);
  EXPECT_EQ(p.records, 1);
  EXPECT_EQ(p.message, "VANTREL_TEST_PANIC=1: deliberate panic, to test crash reports");
  // Here the record itself goes to standard error, so the chained text must stay away or the
  // failure would be told twice.
  EXPECT_THAT(outcome.err, Not(HasSubstr("panicked at")));
}

TEST(CrashHandler, SelfTestNeedsExactlyOne) {
  // Near misses of "1", among them longer text, blanks on either side and an empty value, which
  // differs from an unset variable.
  for (std::string value : {"0", "true", "11", "", " 1", "1 "}) {
    auto dir = fresh_dir("selftest-off");
    auto outcome = testing_child::run(
        [&] {
          logging::init(0, dir / "server.log");
          // Reached just when `logging::init` returns, so together with status 0 it shows that the
          // child went on normally.
          LOG_INFO("vantrel_core::probe", "still running");
        },
        with(quiet_env, crash::test_panic_variable, value));
    EXPECT_EQ(outcome.exit_code, 0) << "'" << value << "'";
    EXPECT_THAT(read_file(dir / "server.log"), Not(HasSubstr("panic"))) << value;
  }
}

TEST(CrashHandler, FilterThatDropsErrorsSilencesReports) {
  auto dir = fresh_dir("silenced");
  auto outcome = testing_child::run([&] { logging::init(0, dir / "server.log"); },
                                    with(with(quiet_env, crash::test_panic_variable, "1"),
                                         logging::filter_variable, "off"));
  EXPECT_EQ(outcome.exit_code, 101);
  // The log file comes into being with the first record, so a dropped report leaves none. The exit
  // status above shows that filtering does not keep the process alive.
  EXPECT_FALSE(fs::exists(dir / "server.log"));
  EXPECT_THAT(outcome.err, HasSubstr("panicked at")) << "the chained handler still speaks";
}

struct FailureCase {
  std::string name;
  std::function<void()> fail;
  std::string thread;
  std::string message;  // a regular expression
};

// Called through a pointer: the compiler would take a recursion whose only way
// out never returns for an endless one.
void (*volatile panic_now)(std::string_view, std::source_location) = crash::panic;

// Each level keeps a frame of its own, as it is not inlined and still has work to do after the
// inner call. A depth of 300 gives 301 of them.
[[gnu::noinline]] int recurse(int depth) {
  if (depth <= 0) {
    panic_now("deep down", std::source_location::current());
    return 0;
  }
  volatile int keep = recurse(depth - 1);  // not a tail call
  return keep + 1;
}

TEST(CrashHandler, EveryKindOfFailureIsReported) {
  // The thread is compared literally, while the message must match its expression as a whole,
  // which is why literal parentheses are escaped. The workers are plain threads and not tasks of
  // the runtime, so what escapes them ends the process.
  const FailureCase cases[] = {
      {"uncaught exception on an unnamed worker",
       [] { std::thread([] { throw std::runtime_error("queue broke"); }).join(); }, "<unnamed>",
       "queue broke"},
      {"exception without text on a named worker",
       [] {
         std::thread([] {
           pthread_setname_np(pthread_self(), "reader");
           throw 42;
         }).join();
       },
       "reader", R"(\(no message\))"},
      {"thrown text", [] { throw std::string("plain text"); }, "main", "plain text"},
      {"terminate without an exception", [] { std::terminate(); }, "main", R"(\(no message\))"},
      {"panic on a worker", [] { std::thread([] { crash::panic("bad index"); }).join(); },
       "<unnamed>", "bad index"},
      {"formatted panic", [] { VANTREL_PANIC("line {} of {}", 3, 9); }, "main", "line 3 of 9"},
      {"abort", [] { std::abort(); }, "main", R"(fatal signal SIGABRT \(aborted\))"},
      {"raised SIGFPE", [] { ::raise(SIGFPE); }, "main", R"(fatal signal SIGFPE .*)"},
      {"raised SIGILL", [] { ::raise(SIGILL); }, "main", R"(fatal signal SIGILL .*)"},
      {"invalid memory reference",
       [] {
         // A page without access rights makes the store fault at an address that is really mapped,
         // so the report has an address to give.
         auto* page = static_cast<volatile int*>(
             ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
         *page = 1;
       },
       "main", R"(fatal signal SIGSEGV \(invalid memory reference\) at address 0x[0-9a-f]+)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fresh_dir("kinds");
    auto path = dir / "server.log";
    auto outcome = testing_child::run(
        [&] {
          logging::init(0, path);
          c.fail();
        },
        quiet_env);
    // Workers end with 101 too: a panic there is thrown, leaves the thread's function and ends the
    // process.
    EXPECT_EQ(outcome.exit_code, 101) << "signal " << outcome.signal << "\n" << outcome.err;
    auto p = parse_crash(read_file(path));
    // One record even for the panic on a worker, which passes through the handler twice, first
    // when raised and then when it escapes the thread.
    EXPECT_EQ(p.records, 1);
    EXPECT_EQ(p.thread, c.thread);
    EXPECT_TRUE(std::regex_match(p.message, std::regex(c.message))) << p.message;
    EXPECT_GT(p.frames, 1u);
  }
}

TEST(CrashHandler, DeepStackGivesExactly128Frames) {
  auto dir = fresh_dir("deep");
  auto path = dir / "server.log";
  auto outcome = testing_child::run(
      [&] {
        logging::init(0, path);
        // 301 frames are more than the limit, so the walk stops inside the recursion and does not
        // get to the C library's start-up frames. That is why no raw address is expected.
        recurse(300);
      },
      quiet_env);
  EXPECT_EQ(outcome.exit_code, 101);
  auto p = parse_crash(read_file(path));
  EXPECT_EQ(p.message, "deep down");
  EXPECT_EQ(p.frames, 128u);
  EXPECT_EQ(p.raw_frames, 0u) << "all inside the program";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros; Clang answers through `__has_feature` in the
// branch below. That query is nested because a preprocessor without it could not parse it, even
// behind `defined`.
#define VANTREL_ALLOCATOR_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTREL_ALLOCATOR_HOOKS 1
#endif
#endif

#if defined(VANTREL_ALLOCATOR_HOOKS)
// The sanitizers' runtime has it; not every compiler ships its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*on_allocation)(const volatile void*, std::size_t),
    void (*on_release)(const volatile void*));

// A crash inside the allocator. The sanitizers' allocator calls these hooks
// from inside each allocation and release; armed, the next allocation faults
// there. From then on the allocator counts as locked by the failing thread:
// with a real lock any further allocation would wait for ever, here it ends the
// child with its own status, so that the test cannot hang.
constexpr int allocated_after_the_crash = 70;
// Goes from 0 to 1 to 2 and not back, since the child ends after the crash. Until it is armed,
// allocations such as those for starting a thread pass untouched.
std::atomic<int> allocator_state{0};  // 0 free, 1 armed, 2 locked by the crash
volatile int* fault_page = nullptr;

// Not instrumented, so that ending the child allocates nothing on the way.
__attribute__((no_sanitize("address"))) void on_allocation(const volatile void*, std::size_t) {
  int state = allocator_state.load();
  if (state == 1) {
    // Must come before the faulting store: the signal handler runs on top of this call, and it has
    // to find the allocator locked.
    allocator_state.store(2);
    *fault_page = 1;
  } else if (state == 2) {
    ::_exit(allocated_after_the_crash);
  }
}
__attribute__((no_sanitize("address"))) void on_release(const volatile void*) {
  // Releases in the armed state pass, so the fault is left to the next allocation. After the crash
  // a release counts like an allocation, as it would need the same lock.
  if (allocator_state.load() == 2) ::_exit(allocated_after_the_crash);
}
// Storing the result in a volatile variable keeps the compiler from removing an allocation that
// nobody uses.
void* volatile allocated = nullptr;

void crash_inside_malloc() {
  // Arming happens on the thread that is to fail, after it was started and named, so that its own
  // malloc below meets the fault.
  allocator_state.store(1);
  allocated = std::malloc(64);
}
#endif

TEST(CrashHandler, FatalSignalInsideTheAllocatorIsReportedWithoutAllocating) {
#if !defined(VANTREL_ALLOCATOR_HOOKS)
  GTEST_SKIP() << "needs the allocator hooks of the sanitizers";
#else
  // Mapped before the fork, so that the child faults at an address known here.
  auto* page = static_cast<volatile int*>(
      ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(page, MAP_FAILED);
  // Prepared in the parent with the exact address, as the mapping is at the same place in the
  // child.
  const std::string message =
      fmt::format("fatal signal SIGSEGV (invalid memory reference) at address {:#x}",
                  reinterpret_cast<std::uintptr_t>(page));
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string thread;
  };
  const Case cases[] = {
      {"main thread", crash_inside_malloc, "main"},
      {"unnamed worker", [] { std::thread(crash_inside_malloc).join(); }, "<unnamed>"},
      {"named worker",
       [] {
         std::thread([] {
           pthread_setname_np(pthread_self(), "pump-3");
           crash_inside_malloc();
         }).join();
       },
       "pump-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log's folder does not exist yet: the report makes it.
    auto path = fresh_dir("in-malloc") / "logs" / "server.log";
    auto outcome = testing_child::run(
        [&] {
          logging::init(0, path);
          // Set in the child, and before anything is armed, because the hook writes through this
          // pointer. The hooks are installed there as well, so the parent's allocations are not
          // affected.
          fault_page = page;
          __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release);
          c.fail();
        },
        quiet_env);
    // Tested ahead of the general status, so that an allocation in the handler is named as the
    // cause.
    ASSERT_NE(outcome.exit_code, allocated_after_the_crash)
        << "the crash handler allocated\n" << outcome.err;
    EXPECT_EQ(outcome.exit_code, 101) << "signal " << outcome.signal << "\n" << outcome.err;
    auto text = read_file(path);
    auto p = parse_crash(text);
    EXPECT_EQ(p.records, 1);
    EXPECT_EQ(p.thread, c.thread);
    // A signal brings no source location.
    EXPECT_EQ(p.location, "unknown");
    EXPECT_EQ(p.message, message);
    EXPECT_EQ(p.build_id, readelf_build_id(self_path()));
    EXPECT_GT(p.offsets.size(), 1u) << "frames inside the program";
    EXPECT_EQ(lines(text).size(), 2 + p.frames) << text;
    // The chained handler's text, on standard error.
    EXPECT_THAT(outcome.err,
                HasSubstr(fmt::format("thread '{}' panicked at unknown:\n{}\n", c.thread, message)));
  }
  ::munmap(const_cast<int*>(page), 4096);
#endif
}

// Logging is not set up here, so no record is expected: all of standard error must be the short
// text. The location is in this test file, because the default argument is evaluated where `panic`
// is called.
TEST(CrashHandler, PanicBeforeLoggingIsSetUpStillEndsWith101) {
  auto outcome = testing_child::run([] { crash::panic("too early"); }, quiet_env);
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_TRUE(std::regex_match(
      outcome.err, std::regex("thread 'main' panicked at (/|\\.\\./).*/crash_test\\.cpp:\\d+:\\d+:\ntoo early\n")))
      << outcome.err;
}

}  // namespace
