/*
 * Exercises production end to end on short G-code programs held in strings: each is analysed,
 * streamed through `produce::produce` into string sinks, and its product, description and
 * provenance are compared with exact expectations. `run` is the common path, with `grid_params`
 * and `grid_op` building the operation. Two grid tests then replay the product as a controller
 * would, one checking positions with a separate script, the other checking modal state with its
 * own small model. Provenance lookup, the product writer and the line reader are also driven
 * directly, below the level of a whole production.
 */
#include "job-library/produce.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cnc-gcode/grbl_refusal.hpp"
#include "job-library/analysis.hpp"
#include "job-library/provenance.hpp"
#include "json/text.hpp"
#include "json/write.hpp"

#include "job-library/test_support.hpp"

namespace {

using namespace job_library;
using test_support::StringSink;
using test_support::opener;
using test_support::analyse;
using test_support::shell;
using json::Value;

// Binary mode keeps CR and LF bytes as they are on disk, which byte-exact comparisons need. A file
// that cannot be opened reads as an empty string, so the comparison fails rather than the read.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Built from the source root given by the build, so the expected files are found whatever
// directory the tests run in.
const std::filesystem::path testdata = std::filesystem::path(VANTREL_SOURCE_DIR) / "libs/job-library/testdata";


// Dereferences the parse result unchecked, so it is only for text known to be valid JSON.
Value parsed(std::string_view text) { return *json::parse(text); }

schema::Operation grid_op(std::string_view params) { return schema::Operation{"grid", 1, "", parsed(params)}; }

// Builds the parameters of a full grid: every cell is kept, listed row by row as [column,row]
// counted from 1. A grid of 2 columns and 1 row gives "kept":[[1,1],[2,1]]. The gap and the link's
// machineZ of -5 are fixed, and the latter is what the tests look for as "G53 G0 Z-5".
std::string grid_params(int columns, int rows, double pitch_x, double pitch_y, std::string_view order = "rows",
                        double dwell = 2) {
  std::string kept;
  // The order of this list is not the running order, which "order" decides: the serpentine test
  // passes the same row-by-row list and gets its second row reversed.
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= columns; ++c) kept += fmt::format("{}[{},{}]", kept.empty() ? "" : ",", c, r);
  // Doubled braces are fmt's escape for literal ones; the single pairs are the seven arguments.
  return fmt::format(R"({{"columns":{},"rows":{},"gap":1,"pitch":{{"x":{},"y":{}}},"kept":[{}],"order":"{}",)"
                     R"("link":{{"machineZ":-5,"spindleDwellSeconds":{}}}}})",
                     columns, rows, pitch_x, pitch_y, kept, order, dwell);
}

// Both texts are whatever reached the sinks, so they are filled on failure too; check `result`
// before reading meaning into them.
struct Produced {
  std::expected<produce::Production, error::JobError> result;
  std::string product;
  std::string provenance;
};

// Analyses the same text that is then streamed, so the two cannot disagree. The stage makers are
// left empty, which is enough for grids and for no operations, while a rotate would be rejected.
Produced run(const std::string& source, const std::vector<schema::Operation>& ops) {
  StringSink sink, prov;
  provenance::FileWriter file(prov);
  auto result = produce::produce(opener(source), analyse(source), ops, {}, sink, file.callable());
  // The provenance file is completed only after a successful production, and before its text is
  // copied into the return value; copied earlier, it would lack what `finish` writes.
  if (result) {
    EXPECT_TRUE(file.finish());
  }
  return {std::move(result), sink.out, prov.out};
}

const std::string example = "G21 G90\nT1 M6\nS12000 M3\nG0 X0 Y0\nG1 Z-1 F500\nG1 X10\nM30\n";

TEST(Production, GridExampleIsByteExact) {
  auto p = run(example, {grid_op(grid_params(2, 1, 50, 0))});
  ASSERT_TRUE(p.result) << p.result.error().to_string();
  EXPECT_EQ(p.product, read_file(testdata / "grid_example_product.nc"));
  EXPECT_EQ(p.provenance, read_file(testdata / "grid_example_provenance.json"));
  // The provenance file is JSON as well.
  EXPECT_EQ(json::to_compact(parsed(p.provenance)["runs"]), "[[1,6,1,1,1],[7,8,0,0,1],[15,6,2,1,1],[21,4,0,0,1],[25,1,2,7,1]]");
  const auto& d = p.result->description;
  // The whole description is compared as text, so the order of keys and the form of numbers (0.0,
  // not 0) are part of what is fixed here.
  std::string text;
  json::Writer w(text);
  d.to_json(w);
  EXPECT_EQ(text,
            R"({"version":1,"pieces":[{"piece":1,"cell":[1,1],"offset":{"x":0.0,"y":0.0},"lines":[1,6]},)"
            R"({"piece":2,"cell":[2,1],"offset":{"x":50.0,"y":0.0},"lines":[15,20]}],)"
            R"("links":[{"after":1,"lines":[7,14]},{"after":2,"lines":[21,24]}],)"
            R"("markers":[{"type":"toolChange","version":1,"line":2,"piece":1,"sourceLine":2,"tool":1},)"
            R"({"type":"programEnd","version":1,"line":25,"piece":2,"sourceLine":7,"command":"M30"}],)"
            R"("warnings":[{"kind":"toolAlreadyLoaded","operation":"grid","pieces":[2],"tool":1,"message":"T1 is )"
            R"(already in place when pieces 2 start: their first tool change is left out (commented)."}],)"
            R"("runtimeAdditions":[{"kind":"toolChangeMacro","count":1},{"kind":"endOfProgramWait","count":1}]})");
  EXPECT_EQ(p.result->lines, 25u);
  EXPECT_EQ(p.result->size, p.product.size());
  ASSERT_TRUE(p.result->bounds);
  // The bounds are those of the product, not of the source: X10 shifted by the 50 mm pitch gives
  // 60, while Z is not shifted and stays at -1.
  EXPECT_EQ(p.result->bounds->max.x, 60);
  EXPECT_EQ(p.result->bounds->min.z, -1);

  const auto file = std::filesystem::path(testing::TempDir()) / "grid_example.nc";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // `sha256sum` reads it.
  std::ofstream(file, std::ios::binary) << p.product;
  // An outside tool confirms the hash. Its output starts with 64 hexadecimal digits, and the file
  // name after them is cut off.
  EXPECT_EQ(shell("sha256sum " + file.string()).substr(0, 64), p.result->checksum);
}

TEST(Production, SerpentineGridRunsInItsOrderAndShiftsExactly) {
  const std::string source =
      "G21 G90 (start)\nS1000 M3\nG0 X1 Y2\nG1 Z-1 F300\nG1 X5.5 Y2\nG2 X9.5 Y2 I2 J0\nG91 G1 X1\nG90\nG0 Z5\n";
  auto p = run(source, {grid_op(grid_params(3, 2, 40, 30, "rowsSerpentine"))});
  ASSERT_TRUE(p.result) << p.result.error().to_string();
  std::vector<std::array<std::uint32_t, 2>> cells;
  // The pieces are listed in running order, so the cells show the serpentine: row 1 from left to
  // right, then row 2 from right to left.
  for (const auto& piece : p.result->description.pieces) cells.push_back(piece.cell);
  EXPECT_EQ(cells, (std::vector<std::array<std::uint32_t, 2>>{{1, 1}, {2, 1}, {3, 1}, {3, 2}, {2, 2}, {1, 2}}));
  // Five links between six pieces, and one closing link after the last.
  EXPECT_EQ(p.result->description.links.size(), 6u);
  // Piece 4 is cell 3-2, offset by 2 * 40 = 80 and 1 * 30 = 30, so the link moves to X81 Y32 for a
  // first move to X1 Y2. It also restores the modes, the spindle and its dwell before the piece
  // starts.
  EXPECT_NE(p.product.find("(Vantrel: link to piece 4 of 6, cell 3-2)\nM5\nG21\nG53 G0 Z-5\nG17 G90 G94 G21\nG0 X81 Y32\nS1000 M3\nG4 P2\n"),
            std::string::npos);

  // Every product line would be accepted by the controller, in the modal state it runs in.
  cnc_gcode::modes::Modes modes;
  double feed = 0;
  std::istringstream lines(p.product);
  std::string line;
  while (std::getline(lines, line)) {
    const auto parsed_line = text::Parsed::parse(line);
    // Asked before the line's own words are applied, since the check takes the state left by the
    // lines above. The feed is carried along in the same way, starting from 0 for none set yet.
    EXPECT_FALSE(cnc_gcode::grbl::refusal(parsed_line.code, parsed_line.words, modes, feed)) << line;
    modes.apply(parsed_line.words);
    if (auto f = analysis::last_value(parsed_line, 'F')) feed = *f;
  }

  // The toolpath of each piece is the source's shifted by the piece's offset.
  const auto dir = std::filesystem::path(testing::TempDir()) / "toolpath";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "product.nc") << p.product;
  std::ofstream(dir / "source.nc") << source;
  // One row per piece for the script: first and last product line, both counted from 1 and
  // inclusive, then the offset in x and y.
  std::string offsets;
  for (const auto& piece : p.result->description.pieces)
    offsets += fmt::format("{} {} {} {}\n", piece.lines[0], piece.lines[1], piece.offset.x, piece.offset.y);
  std::ofstream(dir / "pieces.txt") << offsets;
  // The script follows positions on its own, without the library's parser, and handles G90 and G91
  // so that relative moves are compared by where they end. Only the lines of each piece are read,
  // not the links. Both paths must have equally many moves, and an axis the source has not yet
  // named is skipped.
  std::ofstream(dir / "check.py") << R"(import re, sys
d = sys.argv[1]
def path(lines):
    x = y = z = None; rel = False; out = []
    for l in lines:
        code = re.sub(r'\(.*?\)|;.*', '', l).upper().replace(' ', '')
        words = dict()
        for letter, num in re.findall(r'([A-Z])([-+.0-9]+)', code):
            if letter == 'G' and float(num) == 91: rel = True
            if letter == 'G' and float(num) == 90: rel = False
            words[letter] = float(num)
        if not any(k in words for k in 'XYZ'): continue
        if rel:
            x = (x or 0) + words.get('X', 0); y = (y or 0) + words.get('Y', 0); z = (z or 0) + words.get('Z', 0)
        else:
            x = words.get('X', x); y = words.get('Y', y); z = words.get('Z', z)
        out.append((x, y, z))
    return out
src = path(open(d + '/source.nc').read().splitlines())
prod = open(d + '/product.nc').read().splitlines()
bad = 0
for row in open(d + '/pieces.txt'):
    a, b, dx, dy = row.split(); a, b, dx, dy = int(a), int(b), float(dx), float(dy)
    got = path(prod[a - 1:b])
    if len(got) != len(src): print('length', a, len(got), len(src)); bad += 1; continue
    for (sx, sy, sz), (px, py, pz) in zip(src, got):
        if sx is not None and abs(sx + dx - px) > 0.0005: bad += 1
        if sy is not None and abs(sy + dy - py) > 0.0005: bad += 1
        if sz is not None and abs(sz - pz) > 0.0005: bad += 1
print('ok' if bad == 0 else 'bad %d' % bad)
)";
  // Exactly "ok" is wanted, so a script that fails to start counts as a failure as well.
  EXPECT_EQ(shell("python3 " + (dir / "check.py").string() + " " + dir.string()), "ok\n");
}

TEST(Production, PassThroughIsByteIdentical) {
  // Chosen for what a rewrite would lose: CR LF and lone CR endings, blank lines, a byte that is
  // not UTF-8, a last line without an ending, controller commands and expressions, and an empty
  // program.
  const std::string sources[] = {
      "G0 X1\r\nG1 X2 (caf\xE9)\r\nM0\r\nM30",
      "G0 X1\rG1 Y2\r\rM1\r",
      "%msg hi\nG1 X[#1]\n\nT2 M6\n",
      "",
  };
  for (const auto& s : sources) {
    auto p = run(s, {});
    ASSERT_TRUE(p.result);
    EXPECT_EQ(p.product, s);
    EXPECT_EQ(p.result->size, s.size());
    ASSERT_EQ(p.result->description.pieces.size(), 1u);
    EXPECT_TRUE(p.result->description.links.empty());
  }
  auto crlf = run(sources[0], {});
  // The final M30 has no ending but still counts as a line, which gives 4.
  EXPECT_EQ(crlf.result->lines, 4u);
  EXPECT_EQ(crlf.result->description.pieces[0].lines, (std::array<std::uint64_t, 2>{1, 4}));
  ASSERT_EQ(crlf.result->description.markers.size(), 2u);
  EXPECT_EQ(crlf.result->description.markers[0].type, "pause");
  auto empty = run("", {});
  EXPECT_EQ(empty.result->checksum, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Lines are counted from 1, so {0, 0} stands for a piece that has none.
  EXPECT_EQ(empty.result->description.pieces[0].lines, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(empty.provenance, "{\"version\":1,\"runs\":[\n]}\n");
  auto counters = run(sources[2], {});
  std::string adds;
  for (const auto& a : counters.result->description.runtime_additions) adds += fmt::format("{}={} ", a.kind, a.count);
  // The end-of-program wait is counted even though this source has no M30. The other three come
  // from T2 M6, the line starting with % and the bracketed expression.
  EXPECT_EQ(adds, "toolChangeMacro=1 endOfProgramWait=1 percentCommands=1 expressions=1 ");
}

TEST(Production, FailuresAndRefusals) {
  // A sink that fails half way gives the product error.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  produce::FdSink full(fd);
  std::string big;
  // About 200 kB, several times the sink's 64 KiB block, so a write fails while lines are still
  // coming and not just at the final flush.
  for (int i = 0; i < 20000; ++i) big += fmt::format("G1 X{} Y{}\n", i % 100, i % 70);
  auto r = produce::produce(opener(big), analyse(big), {}, {}, full, {});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "unreadable");
  // Only the fixed start and the closing full stop are compared, because the text between them
  // comes from the system.
  EXPECT_EQ(r.error().message().substr(0, 31), "The product cannot be written: ");
  EXPECT_EQ(r.error().message().back(), '.');

  // A refused grid writes nothing.
  StringSink sink;
  const std::string home = "G0 X0 Y0\nG28\n";
  auto refused = produce::produce(opener(home), analyse(home), {grid_op(grid_params(2, 1, 10, 0))}, {}, sink, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "refused");
  EXPECT_TRUE(sink.out.empty());
  auto invalid = produce::produce(opener(home), analyse(home), {grid_op(grid_params(1, 1, 10, 0))}, {}, sink, {});
  // The source is the one just refused, but the one-cell grid is reported as invalid instead: the
  // parameters are judged first.
  EXPECT_EQ(invalid.error().message(), "This change is not valid (grid: a grid has at least two cells).");

  // A source that cannot be opened.
  produce::OpenSource broken = []() -> support::Result<std::unique_ptr<produce::ByteReader>> {
    return support::fail("No such file or directory");
  };
  auto unreadable = produce::produce(broken, analyse(example), {}, {}, sink, {});
  EXPECT_EQ(unreadable.error().message(), "The program cannot be read: No such file or directory.");
  // A rotate operation needs its stage.
  auto rotate = produce::produce(opener(example), analyse(example),
                                 {schema::Operation{"rotate", 1, "", parsed(R"({"degrees":5,"pivot":[0,0]})")}}, {},
                                 sink, {});
  EXPECT_EQ(rotate.error().code(), "unknownOperation");
}

TEST(Production, GridToolChangesInchesAndWarnings) {
  // More than twenty tool changes: the last tool decides, not the last listed one.
  std::string many = "G0 X0 Y0\nS100 M3\n";
  for (int i = 1; i <= 22; ++i) many += fmt::format("T{} M6\nG1 X{} F100\n", i % 2 ? 1 : 2, i);
  // Tools alternate, so change 22 loads T2 and this 23rd loads T1 again. Piece 2 starts with T1
  // and finds it in place, so its first M6 is commented out.
  many += "T1 M6\nG1 X0\n";
  auto p = run(many, {grid_op(grid_params(2, 1, 50, 0))});
  ASSERT_TRUE(p.result) << p.result.error().to_string();
  EXPECT_NE(p.product.find("(Vantrel: link to piece 2 of 2, cell 2-1)"), std::string::npos);
  // The first "G4 P2" lies in the link to piece 2, so the search below cannot match anything in
  // piece 1.
  const auto second = p.product.substr(p.product.find("G4 P2"));
  EXPECT_NE(second.find("T1 (M6)"), std::string::npos);
  std::string kinds;
  for (const auto& w : p.result->description.warnings) kinds += w.kind + " ";
  EXPECT_EQ(kinds, "toolChanges toolAlreadyLoaded ");

  many = "G0 X0 Y0\nS100 M3\n";
  for (int i = 1; i <= 22; ++i) many += fmt::format("T{} M6\nG1 X{} F100\n", i % 2 ? 1 : 2, i);
  many += "T2 M6\nG1 X0\n";  // ends with T2: piece 2 must change to T1 again
  p = run(many, {grid_op(grid_params(2, 1, 50, 0))});
  ASSERT_TRUE(p.result);
  // With the wrong tool left in the spindle no change may be commented out anywhere in the
  // product.
  EXPECT_EQ(p.product.find("(M6)"), std::string::npos);

  // An inch program: links in inches, retract in millimetres, units restored at the end.
  const std::string inch = "G20 G90\nG0 X1 Y1 (corner)\nG1 Z-0.1 F10\nG1 X2\nG53 G0 Z0\nM2\n";
  // A pitch of 50.8 mm is 2 inches, so X1 becomes X3 and X2 becomes X4 in piece 2.
  p = run(inch, {grid_op(grid_params(2, 1, 50.8, 0))});
  ASSERT_TRUE(p.result) << p.result.error().to_string();
  EXPECT_NE(p.product.find("G17 G90 G94 G20\nG0 X3 Y1\n"), std::string::npos) << p.product;
  EXPECT_NE(p.product.find("G0 X3 Y1\nG1 Z-0.1 F10\nG1 X4\n"), std::string::npos) << p.product;
  // The retract height is in millimetres, hence G21 before it, and G20 after it so that the
  // program's own M2 runs in inches again. The four link lines and M2 with their LFs are 37 bytes.
  EXPECT_EQ(p.product.substr(p.product.size() - 37), "(Vantrel: end)\nG21\nG53 G0 Z-5\nG20\nM2\n");
  kinds.clear();
  for (const auto& w : p.result->description.warnings) kinds += w.kind + " ";
  EXPECT_EQ(kinds, "machineCoordinates spindleNotDriven ");
  EXPECT_EQ(p.result->description.warnings[0].message,
            "Line 5 (G53 G0 Z0) is in machine coordinates: it is not shifted. Check it does not pass over another piece.");

  const std::string wide = "G0 X0 Y0 F100\nM3\nG1 X50.5\n";
  p = run(wide, {grid_op(grid_params(2, 1, 40, 0))});
  ASSERT_TRUE(p.result);
  // The piece spans 50.5 mm along x at a pitch of 40 mm, and 50.5 - 40 = 10.5.
  EXPECT_EQ(p.result->description.warnings.back().message, "Neighbouring pieces overlap by 10.5 mm along x.");
}

// The modal state of a Grbl controller as this test follows it, apart from the
// library's own model: what each line runs in.
struct ControllerModes {
  // The starting values are those of Grbl after power-on. Each mode is held as its G number in a
  // double, since codes such as 59.1 have a decimal part.
  double wcs = 54;
  double units = 21;
  double distance = 90;
  double plane = 17;
  double feed_mode = 94;
  double tool_offset = 0;  // the Z of G43.1, 0 after G49
  bool origin_moved = false;  // a G92 offset is in force
};

// All modes in one string, so one comparison covers them and a failure prints both full states.
std::string shown(const ControllerModes& m) {
  return fmt::format("G{} G{} G{} G{} G{} TLO {} G92 {}", m.wcs, m.units, m.distance, m.plane, m.feed_mode,
                     m.tool_offset, m.origin_moved);
}

// Applies one line's modal words to the state. Comments and spaces go first, then the rest is cut
// into letter and number pairs. A letter without a number, as in X[#1], is dropped.
void follow(ControllerModes& m, std::string_view line) {
  std::string code;
  int depth = 0;
  for (char c : line) {
    // A semicolon inside parentheses belongs to the comment and does not end the line.
    if (c == ';' && depth == 0) break;
    if (c == '(') ++depth;
    if (depth == 0 && c != ' ') code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Lowered only after the character was tested above, so the closing parenthesis itself is left
    // out of the code.
    if (c == ')') --depth;
  }
  std::vector<std::pair<char, double>> words;
  for (std::size_t i = 0; i < code.size();) {
    const char letter = code[i++];
    std::size_t end = i;
    while (end < code.size() && (std::isdigit(static_cast<unsigned char>(code[end])) || code[end] == '.' ||
                                 code[end] == '-' || code[end] == '+'))
      ++end;
    if (end > i) words.emplace_back(letter, std::stod(code.substr(i, end - i)));
    i = end;
  }
  // The last Z of the line, or 0 without one: "G43.1 Z-2" gives an offset of -2.
  auto z = [&] {
    for (auto it = words.rbegin(); it != words.rend(); ++it)
      if (it->first == 'Z') return it->second;
    return 0.0;
  };
  for (const auto& [letter, v] : words) {
    if (letter != 'G') continue;
    // Exact comparison works here because the parsed text and the literal round to the same
    // double. Codes not listed, such as G0 or the one-line G53, leave the state alone.
    if ((v >= 54 && v <= 59) || v == 59.1 || v == 59.2 || v == 59.3) m.wcs = v;
    else if (v == 20 || v == 21) m.units = v;
    else if (v == 90 || v == 91) m.distance = v;
    else if (v == 17 || v == 18 || v == 19) m.plane = v;
    else if (v == 93 || v == 94) m.feed_mode = v;
    else if (v == 43.1) m.tool_offset = z();
    else if (v == 49) m.tool_offset = 0;
    else if (v == 92) m.origin_moved = true;
    else if (v == 92.1 || v == 92.2) m.origin_moved = false;
  }
}

TEST(Production, EveryGridPieceRunsInTheStatePieceOneRanIn) {
  struct Case {
    const char* name;
    std::string source;
    const char* refusal;  // the reason of a refused grid, or null
  };
  // A setting made before or on the first move can be put in force again for each piece. A work
  // offset changed later (G55 after moves in G54) and an origin moved by G92 are refused. The last
  // cases end in a different mode from the one they began in: unless the link restores G90, for
  // example, piece 2 would take its first X0 Y0 as relative.
  const std::vector<Case> cases = {
      {"work offset before the first move", "G21 G90\nG55\nG0 X0 Y0\nG1 Z-1 F300\nG1 X10\nM30\n", nullptr},
      {"G54 first named after the first move", "G0 X0 Y0\nG1 Z-1 F300\nG54\nG1 X10\n", nullptr},
      {"another work offset after the first move", "G0 X0 Y0\nG1 Z-1 F300\nG55\nG1 X10\n", "workOffsetChange"},
      {"work offset on the first move's line", "G56 G0 X0 Y0\nG1 Z-1 F300\nG1 X10\n", nullptr},
      {"tool length offset after the first move", "G0 X0 Y0\nG43.1 Z-2\nG1 Z-1 F300\nG1 X10\n", nullptr},
      {"tool length offset at the top, cancelled", "G43.1 Z-2\nG0 X0 Y0\nG1 Z-1 F300\nG49\nG1 X5\n", nullptr},
      {"origin moved by G92", "G0 X0 Y0\nG92 X0 Y0\nG1 X10 F300\n", "originMove"},
      {"inches chosen after a first move in millimetres", "G0 Z5\nG20\nG0 X1 Y1\nG1 Z-0.1 F10\nG1 X2\n", nullptr},
      {"an inch program that ends in millimetres", "G20 G90\nG0 X1 Y1\nG1 Z-0.1 F10\nG1 X2\nG21\nM2\n",
       nullptr},
      {"relative distances left at the end", "G0 X0 Y0\nG1 Z-1 F300\nG91\nG1 X5\n", nullptr},
      {"plane and inverse time left at the end", "G0 X0 Y0\nG1 Z-1 F300\nG18 G93\nG1 X5 F10\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three pieces, so that a state wrongly carried over is also seen after a piece that was
    // itself started by a link.
    auto p = run(c.source, {grid_op(grid_params(3, 1, 40, 0))});
    if (c.refusal) {
      // A product here is the failure, and the loop must move on, since there is no error to read
      // from `result`.
      if (p.result) {
        ADD_FAILURE() << "produced:\n" << p.product;
        continue;
      }
      EXPECT_EQ(p.result.error().code(), "refused");
      // Moves the error out, so its code is checked first.
      json::Value refusal = std::move(p.result.error()).to_json();
      EXPECT_EQ(json::to_compact(refusal["reason"]), fmt::format("\"{}\"", c.refusal));
      continue;
    }
    ASSERT_TRUE(p.result) << p.result.error().to_string();
    std::vector<std::string> lines;
    std::istringstream in(p.product);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The state each product line moves in (its own modal words apply before
    // its move), and the controller's acceptance of it.
    std::vector<ControllerModes> state;
    std::vector<bool> moves;
    ControllerModes modes;
    cnc_gcode::modes::Modes grbl;
    double feed = 0;
    for (const auto& l : lines) {
      follow(modes, l);
      // Stored after the line's own words are applied, because they act before its move. The
      // acceptance check below uses the opposite order.
      state.push_back(modes);
      const auto axes = text::Parsed::parse(l);
      // Arc centres and radii count as well as axes. Lines without such words are not compared, as
      // nothing moves in their state.
      moves.push_back(std::any_of(axes.words.begin(), axes.words.end(),
                                  [](const auto& w) { return std::string_view("XYZIJKR").find(w.letter) !=
                                                             std::string_view::npos; }));
      const auto parsed_line = text::Parsed::parse(l);
      EXPECT_FALSE(cnc_gcode::grbl::refusal(parsed_line.code, parsed_line.words, grbl, feed)) << l;
      grbl.apply(parsed_line.words);
      if (auto f = analysis::last_value(parsed_line, 'F')) feed = *f;
    }
    const auto& pieces = p.result->description.pieces;
    ASSERT_EQ(pieces.size(), 3u);
    const auto first = pieces[0].lines;
    for (const auto& piece : pieces) {
      // Pieces of unequal length could not be paired line by line, and the indices below could
      // leave the first piece.
      ASSERT_EQ(piece.lines[1] - piece.lines[0], first[1] - first[0]);
      for (std::uint64_t k = 0; k <= first[1] - first[0]; ++k) {
        const std::size_t at = piece.lines[0] - 1 + k, in_first = first[0] - 1 + k;
        ASSERT_EQ(moves[at], moves[in_first]);
        if (moves[at]) {
          EXPECT_EQ(shown(state[at]), shown(state[in_first])) << "piece " << piece.piece << ", line " << lines[at];
        }
      }
    }
  }
}

TEST(Provenance, LocatesSentLines) {
  auto p = run(example, {grid_op(grid_params(2, 1, 50, 0))});
  ASSERT_TRUE(p.result);
  provenance::Locator locator(opener(p.product), opener(p.provenance));
  using L = provenance::Located;
  EXPECT_EQ(*locator.locate(7), (L{7, 0, 0}));
  EXPECT_EQ(*locator.locate(18), (L{18, 4, 2}));
  EXPECT_EQ(*locator.locate(25), (L{25, 7, 2}));
  EXPECT_EQ(*locator.locate(3), (L{3, 3, 1}));  // backwards: both files again from their start
  // Numbers outside the 25 lines are an empty answer, not an error.
  EXPECT_EQ(*locator.locate(0), std::nullopt);
  EXPECT_EQ(*locator.locate(26), std::nullopt);

  const std::string blank = "G0 X1\n\n  \nG1 X2\r\nG1 X3";
  provenance::Locator plain(opener(blank), std::nullopt);
  EXPECT_EQ(*plain.locate(2), (L{4, 4, 1}));
  EXPECT_EQ(*plain.locate(3), (L{5, 5, 1}));

  const std::string product = "a\nb\nc\nd\n";
  struct Case {
    std::string provenance;
    std::string outcome;
  };
  const Case cases[] = {
      {"{\"version\":2,\"runs\":[\n[1,4,1,1,1]\n]}\n", "provenance version 2, newer than 1"},
      {"[1,4,1,1,1]\n]}\n", "not a provenance file"},
      {"", "not a provenance file"},
      {"{\"version\":1,\"runs\":[\n[1,2,x,4,5],\n]}\n", "not a run: [1,2,x,4,5]"},
      {"{\"version\":1,\"runs\":[\n[1,2,3,4]\n]}\n", "not a run: [1,2,3,4]"},
      {"{\"version\":1,\"runs\":[\n[1,4,1,12,0,9]\n]}\n", "3 12 1"},
      {"{\"version\":1,\"runs\":[\n[1,2,1,1,1]\n]}\n", "none"},
      {"{\"version\":1,\"runs\":[\n[1,4,4294967296,1,1]\n]}\n", "a piece past u32"},
  };
  for (const auto& c : cases) {
    provenance::Locator l(opener(product), opener(c.provenance));
    auto r = l.locate(3);
    std::string got = !r ? r.error().message() : !*r ? "none" : fmt::format("{} {} {}", (*r)->product_line, (*r)->source_line, (*r)->piece);
    EXPECT_EQ(got, c.outcome) << c.provenance;
  }
}

}  // namespace

namespace {

TEST(ProductWriter, ProvenanceRunsAndMarkers) {
  StringSink sink;
  std::vector<provenance::Run> runs;
  produce::Writer w(sink, [&](const provenance::Run& r) { runs.push_back(r); });
  // A failed assertion in here leaves just this lambda, and the test goes on with the next line.
  auto put = [&](std::string text, std::uint32_t kind, std::uint32_t piece, std::uint64_t source) {
    ASSERT_TRUE(w.write_line(line::Line{std::move(text), kind, piece, source}));
  };
  for (std::uint64_t s = 1; s <= 40; ++s) put("G1 X" + std::to_string(s), 0, 1, s);
  // All 40 lines extend one run, which is handed out only once a line no longer fits it or the
  // writer finishes.
  EXPECT_TRUE(runs.empty());
  // A stage made two more lines of source line 40.
  put("G1 X40.5", 0, 1, 40);
  put("G1 X40.7", 0, 1, 40);
  // One line can give several markers, here two pauses. T7 is only selected, and is remembered for
  // the M6 that follows in the link.
  put("T7 M0 M1", 0, 1, 41);
  put("(link)", 1, 1, 0);
  put("M6", 1, 1, 0);
  put("M30", 2, 1, 42);
  // `finish` consumes the writer, hence the move. It also hands out the run still open, so `runs`
  // is complete only from here on.
  auto p = std::move(w).finish({}, std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(runs, (std::vector<provenance::Run>{{1, 39, 1, 1, 1}, {40, 3, 1, 40, 0}, {43, 1, 1, 41, 1}, {44, 2, 0, 0, 1},
                                                  {46, 1, 1, 42, 1}}));
  std::string markers;
  for (const auto& m : p->description.markers)
    markers += fmt::format("{}@{}/{}/{} {} ", m.type, m.line, m.piece, m.source_line, json::to_compact(m.extra));
  EXPECT_EQ(markers,
            R"(pause@43/1/41 {"command":"M0"} pause@43/1/41 {"command":"M1"} toolChange@45/0/0 {"tool":7} )"
            R"(programEnd@46/1/42 {"command":"M30"} )");
  EXPECT_EQ(p->description.pieces[0].lines, (std::array<std::uint64_t, 2>{1, 43}));
  ASSERT_EQ(p->description.links.size(), 1u);
  EXPECT_EQ(p->description.links[0].lines, (std::array<std::uint64_t, 2>{44, 45}));
}

}  // namespace

namespace produce_line_reader_test {

// Bytes handed out a few at a time, so that lines and CR LF pairs fall across reads.
class Trickle final : public job_library::produce::ByteReader {
 public:
  // Keeps a view, so the text must outlive the reader.
  Trickle(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  support::Result<std::size_t> read(std::span<char> into) override {
    // Once the text is used up this is 0, which is how the end is signalled.
    const std::size_t n = std::min({into.size(), bytes_.size(), step_});
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

// The lines as a view into the read buffer are the lines copied out of it,
// whatever the endings and however the reads cut them.
TEST(LineReader, ViewsAreTheCopiedLines) {
  // A fixed seed gives the same contents on every run, so a failing round can be repeated.
  std::mt19937_64 rng(3);
  // Endings also arise where pieces meet: "\r" followed by "\n" becomes one CR LF.
  static constexpr std::string_view pieces[] = {"G1 X1", "\n", "\r", "\r\n", "a", "", "Y2.5 F100 ", "\n\n"};
  for (int round = 0; round < 300; ++round) {
    std::string content;
    const std::size_t count = rng() % 200;
    for (std::size_t k = 0; k < count; ++k) content += pieces[rng() % std::size(pieces)];
    // Longer than the line reader's buffer of 65,536 bytes, so this line cannot be a view into it
    // and has to be assembled. Its CR is the last byte, where the reader must find the end of
    // input instead of a possible LF.
    if (round % 50 == 0) content += std::string(70'000, 'x') + "\r";
    // Single bytes split every CR LF between two reads, 7 cuts lines at shifting places, and 64
    // KiB can fill the buffer in one read.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
      // Each line reader needs a source of its own, as reading uses it up.
      Trickle a(content, step), b(content, step);
      job_library::produce::LineReader copying(a), viewing(b);
      std::string copied;
      std::string_view viewed;
      for (;;) {
        auto more_copied = copying.next(copied);
        auto more_viewed = viewing.next(viewed);
        ASSERT_TRUE(more_copied && more_viewed);
        ASSERT_EQ(*more_copied, *more_viewed) << round;
        if (!*more_copied) break;
        // Compared before the next call, which may overwrite the buffer the view points into.
        ASSERT_EQ(copied, viewed) << round << " " << step;
      }
    }
  }
}

}  // namespace produce_line_reader_test
