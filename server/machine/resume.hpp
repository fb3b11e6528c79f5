#pragma once
// Starting a program from a chosen line: the modal state the skipped lines
// leave, what cannot be restored, the G-code preamble that brings the machine
// into that state, and the fingerprint that ties an approved plan to exactly
// these inputs. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace machine::resume {

enum class Spindle : std::uint8_t { off, clockwise, counter_clockwise };

// The motion mode in force; none until a program chose one.
enum class Motion : std::uint8_t { none, rapid, linear, arc_cw, arc_ccw, cancelled };

struct ModalState {
  std::optional<double> feed;
  std::optional<double> speed;
  std::optional<std::int64_t> tool;
  std::optional<double> x, y, z;
  std::string plane = "G17";
  std::optional<std::string> wcs;
  bool inches = false;
  bool relative = false;
  bool inverse_time = false;
  bool mist = false;
  bool flood = false;
  Spindle spindle = Spindle::off;
  // The preamble's own moves change the motion mode; a resumed line without
  // a G word of its own must run in the mode the program left.
  Motion motion = Motion::none;
  friend bool operator==(const ModalState&, const ModalState&) = default;
};

struct Warning {
  enum class Kind : std::uint8_t { coordinate_command, tool_change, position_unknown, no_safe_height, arc_mode };
  Kind kind;
  std::string command;    // coordinate command: the word, such as "G28"; arc mode: G2 or G3
  std::int64_t tool = 0;  // tool change: the tool number

  // The identifier and sentence under which the apps see it.
  std::string identifier() const;
  std::string sentence() const;
  friend bool operator==(const Warning&, const Warning&) = default;
};

struct Options {
  std::optional<double> machine_z;  // safe height, machine coordinates, mm
  std::optional<std::pair<std::uint32_t, std::uint64_t>> piece;  // piece number, line within it
  double dwell = 0;                 // seconds
};

struct JobRef {
  std::string id;
  std::uint64_t revision = 0;
  std::uint32_t piece = 0;
};

using Word = std::pair<char, double>;

// The line's words that carry a letter and a number, comments removed.
std::vector<Word> words(std::string_view line);
// Applies one line's words to the state and adds what cannot be restored.
void apply(const std::vector<Word>& words, ModalState& state, std::vector<Warning>& warnings);
// The lines that bring the machine into `state` before `line` runs. When
// neither a machine Z nor a safe Z is known the move over the start point is
// made at the current height, and `warnings` (when given) says so; likewise
// when an arc mode is in force, which cannot be set again without moving.
std::vector<std::string> preamble(const ModalState& state, std::optional<double> safe_z, std::uint64_t line,
                                  const Options& options, std::vector<Warning>* warnings = nullptr);
// 64 lower-case hexadecimal digits.
std::string fingerprint(std::string_view program, std::uint64_t line, const std::vector<std::string>& preamble,
                        const Options& options, const std::optional<JobRef>& job);

}  // namespace machine::resume
