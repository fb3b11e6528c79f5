#pragma once
// A simulated Grbl 1.1 controller. It does no input or output, owns no thread
// and reads no clock: the transport hands it the host's bytes, tells it how
// much simulated time passed, and takes its output.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simulator::grbl {

// X, Y, Z in millimetres, machine coordinates unless said otherwise.
using Vec3 = std::array<double, 3>;

enum class BlockKind { ProbeMiss, ProbeTouch, Feed, Rapid, Jog, Homing, Dwell };

// One entry of the motion queue.
struct Block {
  BlockKind kind = BlockKind::Feed;
  double parameter = 0;  // dwell: seconds; probing move: Z of the probed surface
  bool alarm_on_failure = false;
  Vec3 target{};
  double feed = 0;  // mm/min; 0 for rapid moves (their rate is chosen when they run)
  bool hard_limit = false;  // pulled onto the travel limits with hard limits on
  bool reply_when_done = false;
};

enum class Mode { Normal, Alarm, Check };

struct Word {
  char letter;
  double value;
  friend bool operator==(const Word&, const Word&) = default;
};

struct Setting {
  std::uint16_t id;
  std::string text;  // exactly as "$$" reports it
  double number;     // the text read as a number; 0 when it does not read
};

// Which of X, Y and Z a line names, with their values as written.
struct AxisWords {
  std::array<std::optional<double>, 3> value;
  bool any() const { return value[0] || value[1] || value[2]; }
};

struct TravelResult {
  Vec3 target;      // pulled onto the travel limits
  bool hard_limit;  // it was beyond them and hard limits are on
};

enum class ArcForm { CentreOffsets, Radius };

// Travel of the simulated machine and the surface its probe finds.
inline constexpr Vec3 kTravelMin{-800, -600, -100};
inline constexpr Vec3 kTravelMax{0, 0, 0};
inline constexpr double kProbeSurfaceZ = -70;
// More lines than this are not planned ahead from separate lines.
inline constexpr std::size_t kPlannerBlocks = 15;
// Characters of a line that Grbl's line buffer holds (80 with its terminator),
// counted without white space and comments; a longer line is refused whole.
inline constexpr std::size_t kLineCharacters = 79;
// Stands for a refused line among the received ones: a byte from 0x80 up
// never enters a line, so no received line can equal it.
inline constexpr std::string_view kOverflowedLine = "\x80";
// An arc is cut into one-millimetre segments, but never into more than this:
// longer arcs get longer chords. Every arc that fits the travel is shorter.
inline constexpr std::size_t kMaxArcSegments = 4096;

std::vector<Setting> default_settings();

// The words of a G-code or jog line, or the error code of the first word that
// cannot be read (1: not a letter, 2: not a number).
std::expected<std::vector<Word>, std::uint8_t> normalize_line(std::string_view line);

class Grbl {
 public:
  Grbl();

  // ---- The four calls of the transport.
  void receive(std::string_view bytes);
  void advance(double seconds);
  std::size_t take_output(std::span<char> dest);
  bool has_output() const { return output_start_ < output_.size(); }

  // ---- State changes that discard work.
  void alarm(std::uint8_t code);
  void reset();
  void interpret();

  // ---- Planning.
  Vec3 target(const AxisWords& words, bool absolute, bool machine, double unit) const;
  std::expected<TravelResult, std::uint8_t> check_travel(const Vec3& target) const;
  void push_move(const Vec3& target, BlockKind kind, double feed);
  bool arc(const Vec3& target, ArcForm form, bool clockwise, double i, double j, double r);
  std::optional<std::uint8_t> start_probe(const Vec3& target, std::string_view motion_mode, double feed);
  std::optional<std::uint8_t> home();

  // ---- Motion.
  void jog_cancel();
  double effective_rate(const Block& block) const;
  void probe_report(int outcome);
  void status_report();
  // Simulated seconds the front block still needs, none when the queue is empty.
  std::optional<double> front_time_needed() const;

  // The work offset in force on each axis (active system + G92, Z + tool length).
  Vec3 work_offset() const;
  // A setting's number; 0 when missing or unparsable.
  double setting_value(std::uint16_t id) const;
  bool setting_on(std::uint16_t id) const { return setting_value(id) != 0; }

  // ---- State. Public: the transport sets the start state, tests inspect it.
  std::string line_buffer;
  // What the line buffer would hold in real Grbl: characters outside white
  // space and comments, and whether the line went past its size.
  std::size_t line_characters = 0;
  bool line_in_comment = false;
  bool line_in_remark = false;
  bool line_overflow = false;
  std::deque<std::string> received;
  std::deque<Block> queue;
  std::vector<Setting> settings;
  std::string motion_mode = "G0";
  std::string spindle_mode = "M5";
  unsigned coordinate_system = 0;
  double feed_rate = 0;
  double spindle_speed = 0;
  std::uint32_t tool = 0;
  bool inches = false;
  bool absolute = true;
  bool plane_xy = true;
  bool mist = false;
  bool flood = false;
  Vec3 probe_position{};
  std::optional<int> probe_result;
  Vec3 position{};
  Vec3 planned{};
  double dwell_elapsed = 0;
  std::array<Vec3, 6> work_offsets{};
  Vec3 g92_offset{};
  double tool_length_offset = 0;
  Vec3 g28_position{};
  Vec3 g30_position{};
  std::uint32_t feed_override = 100;
  std::uint32_t rapid_override = 100;
  std::uint32_t spindle_override = 100;
  bool held = false;
  bool homed = false;
  bool report_home_once = false;
  bool reply_pending = false;
  Mode mode = Mode::Normal;

 private:
  void append(std::string_view text);  // adds CR LF
  void realtime(unsigned char byte);
  void line_received();
  void count_line_character(char ch);
  void clear_line_buffer();
  bool must_wait(const std::string& line) const;
  void handle(const std::string& line);
  void handle_gcode(const std::string& line);
  void handle_jog(const std::string& line);
  void handle_setting(const std::string& line);
  void report_settings();
  void report_parser_state();
  void report_offsets();
  void error(std::uint8_t code);

  std::string output_;
  std::size_t output_start_ = 0;
};

}  // namespace simulator::grbl
