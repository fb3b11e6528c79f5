#pragma once
// Whether a Grbl 1.1 controller would refuse a line, and with which error
// number, judged from the line alone and the modal state before it. Arcs,
// soft limits and the machine's state are not looked at.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cnc-gcode/line.hpp"
#include "cnc-gcode/modes.hpp"

namespace cnc_gcode::grbl {

// `code` is the line without comments (gcode::strip_comments), `words` its
// words, `before` the modal state before the line and `feed` the feed rate in
// force (0 when none was set). Gives Grbl's error number, or nothing when the
// line would be accepted:
//   1 a word must begin with a letter     2 a letter without a valid number
//  20 unsupported command or letter      21 two commands of one modal group
//  22 feed rate undefined                23 command value must be an integer
//  24 two commands that use axis words   25 the same letter twice
//  26 axis words missing                 28 a required value word missing
//  29 unsupported coordinate system      30 G53 without G0 or G1
//  31 axis words while motion is off     36 words the line does not use
//  37 G43.1 with axis words other than Z
std::optional<std::uint8_t> refusal(std::string_view code, std::span<const gcode::Word> words,
                                    const modes::Modes& before, double feed);

}  // namespace cnc_gcode::grbl
