/*
 * Turns a recipe's loosely typed operations into checked, typed ones, and decides whether a
 * program's analysis rules them out. Each operation passes through a reader, which settles the
 * shape of its parameters, and then a checker, which settles their ranges and returns a phrase for
 * the first failure. The position of a type in `specs` ties the steps together: it gives the
 * required order, selects the reader and matches the alternative in the typed result. Refusals are
 * judged only after the whole recipe has passed. Limiting a grid to some pieces works on the raw
 * parameters instead, so its result can go through the same checks again.
 */
#include "job-library/registry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "json/read.hpp"
#include "json/text.hpp"
#include "json/value.hpp"

namespace job_library::registry {

namespace {

using json::Presence;
using json::Value;
constexpr auto req = Presence::required;
constexpr auto opt = Presence::optional;
constexpr auto dflt = Presence::defaulted;

// A record that refuses keys it does not know, naming the ones it does.
json::Result<> read_strict(const Value& v, std::string_view expected, std::span<const json::Field> fields) {
  auto other = [&](const std::string& key, const Value&) -> json::Result<> {
    std::string names;
    if (fields.size() == 2) {
      names = fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
    } else {
      names = "one of ";
      for (std::size_t i = 0; i < fields.size(); ++i)
        names += fmt::format("{}`{}`", i ? ", " : "", fields[i].key);
    }
    return json::fail(fmt::format("unknown field `{}`, expected {}", key, names));
  };
  return json::read_record(v, expected, fields, json::Forms::object_or_array, other);
}

// Makes a field whose value is read by a function of its own. The target is captured by reference,
// so the field must not outlive the record it fills, and it is assigned only when the read
// succeeds.
template <class T, class F>
json::Field nested(std::string_view key, Presence presence, T& target, F read) {
  return json::Field{key, presence, [&target, read](const Value& v) -> json::Result<> {
                       auto r = read(v);
                       if (!r) return json::fail(std::move(r.error()));
                       target = std::move(*r);
                       return {};
                     }};
}

// Must stay in the same order as the enumerators of GridOrder, because the index of the name found
// is cast straight to that type.
constexpr std::array<std::string_view, 4> order_names = {"rowsSerpentine", "rows", "columnsSerpentine",
                                                         "columns"};

json::Result<LinkParams> read_link(const Value& v) {
  LinkParams l;
  const json::Field fields[] = {json::field("machineZ", req, l.machine_z),
                                json::field("spindleDwellSeconds", req, l.spindle_dwell_seconds)};
  if (auto r = read_strict(v, "struct LinkParams", fields); !r) return json::fail(std::move(r.error()));
  return l;
}

json::Result<GridParams> read_grid(const Value& v) {
  GridParams g;
  // The order here is also the order of the array form. Moving `kept` from the fifth place would
  // make keep_pieces overwrite another parameter.
  const json::Field fields[] = {
      json::field("columns", req, g.columns),
      json::field("rows", req, g.rows),
      json::field("gap", req, g.gap),
      nested("pitch", req, g.pitch, [](const Value& e) { return schema::Xy::from_json(e); }),
      nested("kept", req, g.kept,
             [](const Value& e) -> json::Result<std::vector<std::array<std::uint32_t, 2>>> {
               // Only the shape is settled here; whether the cells lie in the grid and are
               // distinct is left to check_grid, which knows the columns and rows.
               if (!e.is_array()) return json::fail(json::invalid_type(json::describe(e), "a sequence"));
               std::vector<std::array<std::uint32_t, 2>> out;
               for (const auto& c : e) {
                 auto cell = json::get_u32_pair(c);
                 if (!cell) return json::fail(std::move(cell.error()));
                 out.push_back(*cell);
               }
               return out;
             }),
      nested("order", req, g.order,
             [](const Value& e) -> json::Result<GridOrder> {
               auto i = json::get_enum(e, order_names);
               if (!i) return json::fail(std::move(i.error()));
               return static_cast<GridOrder>(*i);
             }),
      nested("link", req, g.link, read_link),
  };
  if (auto r = read_strict(v, "struct GridParams", fields); !r) return json::fail(std::move(r.error()));
  return g;
}

json::Result<RotateParams> read_rotate(const Value& v) {
  RotateParams p;
  const json::Field fields[] = {
      json::field("degrees", req, p.degrees),
      nested("pivot", req, p.pivot, [](const Value& e) { return schema::Xy::from_json(e); }),
      json::field("measured", opt, p.measured)};
  if (auto r = read_strict(v, "struct RotateParams", fields); !r) return json::fail(std::move(r.error()));
  return p;
}

json::Result<SurfaceMapParams> read_surface_map(const Value& v) {
  SurfaceMapParams p;
  // Read into an optional so that an absent tolerance leaves the struct's own default of 0.002 in
  // place.
  std::optional<double> tolerance;
  const json::Field fields[] = {json::field("map", req, p.map), json::field("arcTolerance", dflt, tolerance)};
  if (auto r = read_strict(v, "struct SurfaceMapParams", fields); !r) return json::fail(std::move(r.error()));
  if (tolerance) p.arc_tolerance = *tolerance;
  return p;
}

// Minus zero passes, since -0.0 >= 0 holds; NaN and the infinities do not.
bool distance(double d) { return std::isfinite(d) && d >= 0; }

// The phrase of the first failed check, or none.
std::optional<std::string> check_grid(const GridParams& g) {
  // This comes first so that the later checks can rely on small numbers: a grid has at most 20 *
  // 20 = 400 cells.
  if (g.columns < 1 || g.columns > 20 || g.rows < 1 || g.rows > 20) return "columns and rows go from 1 to 20";
  if (static_cast<std::uint64_t>(g.columns) * g.rows < 2) return "a grid has at least two cells";
  if (!distance(g.gap)) return "the gap is a distance, 0 or more";
  if (g.gap > longest_distance) return "the gap goes up to 100000 mm";
  if (!distance(g.pitch.x) || !distance(g.pitch.y)) return "the pitch is a distance, 0 or more";
  if (g.pitch.x > longest_distance || g.pitch.y > longest_distance) return "the pitch goes up to 100000 mm";
  if (g.kept.empty()) return "at least one cell is kept";
  // Each cell is compared with those before it. The first repeat ends the loop, so however long
  // the list is, at most 401 entries are looked at. With two columns and one row, [[1,1],[3,1]]
  // stops at "cell 3-1 is not in the grid".
  for (std::size_t i = 0; i < g.kept.size(); ++i) {
    const auto [c, r] = g.kept[i];
    if (c < 1 || c > g.columns || r < 1 || r > g.rows) return fmt::format("cell {}-{} is not in the grid", c, r);
    if (std::find(g.kept.begin(), g.kept.begin() + static_cast<std::ptrdiff_t>(i), g.kept[i]) !=
        g.kept.begin() + static_cast<std::ptrdiff_t>(i))
      return fmt::format("cell {}-{} is kept twice", c, r);
  }
  if (!std::isfinite(g.link.machine_z)) return "the link's machine Z is a number";
  if (std::abs(g.link.machine_z) > longest_distance) return "the link's machine Z lies within 100000 mm of 0";
  if (!std::isfinite(g.link.spindle_dwell_seconds) || g.link.spindle_dwell_seconds < 0 ||
      g.link.spindle_dwell_seconds > 60)
    return "the spindle dwell goes from 0 to 60 seconds";
  return std::nullopt;
}

std::optional<std::string> check_rotate(const RotateParams& p) {
  // The finite test is needed for NaN, which compares false with both limits and would otherwise
  // pass.
  if (!std::isfinite(p.degrees) || p.degrees < -45 || p.degrees > 45) return "the angle goes from -45 to 45 degrees";
  if (!std::isfinite(p.pivot.x) || !std::isfinite(p.pivot.y)) return "the pivot is a point";
  return std::nullopt;
}

std::optional<std::string> check_surface_map(const SurfaceMapParams& p) {
  // Exactly 64 characters of 0-9 and a-f; an upper-case digit is refused, so one hash has only one
  // accepted spelling.
  const bool hex = p.map.size() == 64 && std::all_of(p.map.begin(), p.map.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return "the map is named by its sha256, in lower-case hexadecimal";
  if (!std::isfinite(p.arc_tolerance) || p.arc_tolerance < 0.001 || p.arc_tolerance > 0.1)
    return "the arc tolerance goes from 0.001 to 0.1 mm";
  return std::nullopt;
}

// The index of the entry in `specs`, which callers use both as a rank and as a kind. Type and
// version must both match, so a known type with another version gives none.
std::optional<std::size_t> spec_of(const schema::Operation& op) {
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (specs[i].type == op.type && specs[i].version == op.version) return i;
  return std::nullopt;
}

}  // namespace

// Walks the whole grid and keeps the cells listed in `kept`, so neither the order of that list nor
// a repeat in it affects the result.
std::vector<Cell> GridParams::cells() const {
  auto kept_cell = [&](std::uint32_t c, std::uint32_t r) {
    return std::find(kept.begin(), kept.end(), std::array<std::uint32_t, 2>{c, r}) != kept.end();
  };
  std::vector<Cell> out;
  const bool by_rows = order == GridOrder::rows || order == GridOrder::rowsSerpentine;
  const bool serpentine = order == GridOrder::rowsSerpentine || order == GridOrder::columnsSerpentine;
  // The outer loop runs over whole rows or whole columns, the inner one along them; both count
  // from 1, like the cells.
  const std::uint32_t outer = by_rows ? rows : columns;
  const std::uint32_t inner = by_rows ? columns : rows;
  for (std::uint32_t o = 1; o <= outer; ++o) {
    // Every even row or column runs backwards. This depends on its number and not on how many were
    // kept: row 3 runs forwards even when row 2 has no kept cell.
    const bool back = serpentine && o % 2 == 0;
    for (std::uint32_t k = 1; k <= inner; ++k) {
      // With three columns, k = 1, 2, 3 becomes 3, 2, 1 on the way back, so a full grid of two
      // rows ends with 3-2, 2-2, 1-2.
      const std::uint32_t i = back ? inner + 1 - k : k;
      const std::uint32_t c = by_rows ? i : o;
      const std::uint32_t r = by_rows ? o : i;
      if (kept_cell(c, r)) out.emplace_back(c, r);
    }
  }
  return out;
}

std::expected<std::vector<Op>, JobError> operations(const schema::Recipe& recipe) {
  return operations(recipe.operations);
}

// Works in three passes: all types, then the order, then the parameters. An unknown type is
// therefore reported even when an earlier operation has bad parameters, and the first failure ends
// the work without a partial result.
std::expected<std::vector<Op>, JobError> operations(const std::vector<schema::Operation>& ops) {
  std::vector<std::size_t> kinds;
  for (const auto& op : ops) {
    auto kind = spec_of(op);
    if (!kind)
      return std::unexpected(
          JobError("unknownOperation", fmt::format("This server does not know \"{}\" version {}. Update it to use it.",
                                                   op.type, op.version))
              .with_text("type", op.type)
              .with_number("version", op.version));
    kinds.push_back(*kind);
  }
  for (std::size_t i = 1; i < kinds.size(); ++i) {
    // Strictly rising ranks rule out both a wrong order and a repeat. Grid then surfaceMap gives
    // 0, 2 and passes; rotate then grid gives 1, 0 and two grids give 0, 0, which both fail. An
    // empty list or a single operation has nothing to compare.
    if (kinds[i] <= kinds[i - 1])
      return std::unexpected(JobError(
          "operationOrder", "This change is not valid (operations go in this order, each once: grid, rotate, surfaceMap)."));
  }
  std::vector<Op> out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const std::string_view type = specs[kinds[i]].type;
    auto invalid = [&](std::string_view phrase) {
      return std::unexpected(JobError::invalid_params(type, phrase));
    };
    std::optional<std::string> phrase;
    // The cases are indexes into `specs`, and the default is surfaceMap. A new type needs an entry
    // there, a case here and a variant alternative at the same index, because Op::type() looks its
    // name up by that index.
    switch (kinds[i]) {
      case 0: {
        auto g = read_grid(ops[i].params);
        if (!g) return invalid(g.error().text());
        // The check runs before the move, and a failed one adds nothing: the phrase is turned into
        // an error after the switch.
        phrase = check_grid(*g);
        if (!phrase) out.push_back(Op{std::move(*g)});
        break;
      }
      case 1: {
        auto r = read_rotate(ops[i].params);
        if (!r) return invalid(r.error().text());
        phrase = check_rotate(*r);
        if (!phrase) out.push_back(Op{std::move(*r)});
        break;
      }
      default: {
        auto s = read_surface_map(ops[i].params);
        if (!s) return invalid(s.error().text());
        phrase = check_surface_map(*s);
        if (!phrase) out.push_back(Op{std::move(*s)});
        break;
      }
    }
    if (phrase) return invalid(*phrase);
  }
  return out;
}

std::expected<std::vector<Op>, JobError> check(const schema::Recipe& recipe, const schema::Analysis& analysis) {
  return check(recipe.operations, analysis);
}

// The analysis is consulted only once every operation is valid, so a parameter error takes
// precedence over a refusal. Operations are then tried in recipe order, and the first one refused
// decides the error.
std::expected<std::vector<Op>, JobError> check(const std::vector<schema::Operation>& ops,
                                               const schema::Analysis& analysis) {
  auto checked = operations(ops);
  if (!checked) return checked;
  for (const auto& op : *checked)
    if (auto refused = refusal(op.type(), analysis)) return std::unexpected(std::move(*refused));
  return checked;
}

// Collects at most one candidate per reason and reports the one on the lowest line. A type other
// than "grid" or "rotate" gets the wording of the surface correction.
std::optional<JobError> refusal(std::string_view type, const schema::Analysis& a) {
  const bool grid = type == "grid";
  const bool rotate = type == "rotate";
  struct Candidate {
    std::string_view reason;
    std::uint64_t line;
    std::string text;
  };
  std::vector<Candidate> candidates;
  // Only the front entry of a list is considered, so the lists need to be in line order for the
  // lowest line to win.
  auto first_of = [&](std::string_view reason, const std::vector<schema::Entry>& list) {
    if (!list.empty()) candidates.push_back({reason, list.front().line, list.front().text});
  };
  first_of("originMove", a.origin_moves);
  first_of("homeReturn", a.home_returns);
  first_of("workOffsetChange", a.work_offset_changes);
  first_of("expression", a.expressions);
  // These two reasons concern only a grid, which runs the program again for the next piece.
  if (grid) {
    if (a.relative_before_first_position)
      candidates.push_back({"relativeStart", a.relative_before_first_position->line,
                            a.relative_before_first_position->text});
    if (!a.tools.empty() && a.first_cut && *a.first_cut < a.tools.front().line)
      candidates.push_back({"firstToolNotLoaded", *a.first_cut, ""});
  }
  const std::string_view opening = grid     ? "Repeating in a grid is impossible"
                                   : rotate ? "The rotation is impossible"
                                            : "The surface correction is impossible";
  if (candidates.empty()) {
    // Tried only when nothing else was found: this reason has no line of its own to compare with
    // the others, which is why its line and text are null.
    if (grid && !a.first_position)
      return JobError("refused", fmt::format("{}: the program never moves to an X/Y position, so there is "
                                             "nothing to repeat.",
                                             opening))
          .with_text("operation", "grid")
          .with_text("reason", "noFootprint")
          .with_value("line", nullptr)
          .with_value("text", nullptr);
    return std::nullopt;
  }
  // The comparison is strict, so on the same line the candidate added first wins: an origin move
  // comes before an expression.
  const Candidate* win = &candidates.front();
  for (const auto& c : candidates)
    if (c.line < win->line) win = &c;
  std::string message;
  if (win->reason == "firstToolNotLoaded") {
    // Reading the first tool here is sound because this reason is added only when `tools` is not
    // empty.
    message = fmt::format("{}: the program cuts (line {}) before its first tool change (line {}). Piece 2 would "
                          "start with the wrong tool. Add a tool change at the start of the program.",
                          opening, win->line, a.tools.front().line);
  } else {
    std::string_view sentence;
    if (win->reason == "originMove")
      sentence = grid     ? "moves the origin. The next pieces would start from an origin nobody chose."
                 : rotate ? "moves the origin. The program would turn around a point nobody chose."
                          : "moves the origin. The map would be applied elsewhere than where it was probed.";
    else if (win->reason == "homeReturn")
      sentence = "sends the machine to a stored position. Remove it from the program, or export it without a "
                 "return at its end.";
    else if (win->reason == "workOffsetChange")
      sentence = "changes the work coordinate system in the middle of the program.";
    else if (win->reason == "expression")
      sentence = grid     ? "holds an expression, worked out only when sent. It cannot be shifted."
                 : rotate ? "holds an expression, worked out only when sent. It cannot be turned."
                          : "holds an expression, worked out only when sent. It cannot be corrected.";
    else
      sentence = "moves in relative distances before the program's first position: where a piece starts would "
                 "depend on where the machine is.";
    // Each sentence continues "line N (text)", so it starts with a verb and has no subject of its
    // own.
    message = fmt::format("{}: line {} ({}) {}", opening, win->line, win->text, sentence);
  }
  return JobError("refused", std::move(message))
      .with_text("operation", type)
      .with_text("reason", win->reason)
      .with_value("line", Value(win->line))
      .with_value("text", win->text.empty() ? Value(nullptr) : Value(win->text));
}

// Pieces are looked up by their number, not by their place in the list, and one unknown number
// fails the whole request. The input recipe is left as it was; a recipe without a grid comes back
// as an unchanged copy.
std::expected<schema::Recipe, std::string> keep_pieces(const schema::Recipe& recipe,
                                                       const schema::Description& description,
                                                       const std::vector<std::uint32_t>& pieces) {
  if (pieces.empty()) return std::unexpected(std::string("Choose at least one piece."));
  std::vector<std::array<std::uint32_t, 2>> cells;
  for (const std::uint32_t n : pieces) {
    auto it = std::find_if(description.pieces.begin(), description.pieces.end(),
                           [&](const schema::Piece& p) { return p.piece == n; });
    if (it == description.pieces.end()) return std::unexpected(fmt::format("This job has no piece {}.", n));
    // A repeated piece, or two pieces in one cell, adds the cell once; check_grid would refuse a
    // cell kept twice. Cells follow the order of the request, which does not alter the running
    // order.
    if (std::find(cells.begin(), cells.end(), it->cell) == cells.end()) cells.push_back(it->cell);
  }
  Value kept = Value::array();
  for (const auto& c : cells) kept.push_back(Value::array({c[0], c[1]}));
  // `kept` is the fifth value of a grid's parameters given as an array.
  constexpr std::size_t kept_index = 4;
  schema::Recipe out = recipe;
  for (auto& op : out.operations) {
    if (op.type != "grid") continue;
    // Parameters may be an object or an array, and both must be handled or the array form would go
    // on with all its pieces. Anything else, or an array too short to hold `kept`, is left alone.
    if (op.params.is_object())
      op.params["kept"] = kept;
    else if (op.params.is_array() && op.params.size() > kept_index)
      op.params[kept_index] = kept;
  }
  return out;
}

}  // namespace job_library::registry
