#pragma once
// The controller side of the Grbl wire protocol (Grbl 1.1 and 0.9, grblHAL,
// FluidNC): one received line in, one typed reply out. Pure: no state, no
// input or output, no failure; what cannot be classified is Unrecognized.

#include <string_view>

#include "cnc-controller/dialect/grbl/response.hpp"

namespace cnc_controller::parser {

// Parses one line as received, with its line ending and trailing blanks
// already removed. Leading blanks are kept, so " ok" is not an ok.
dialect::Response parse_line(std::string_view line);

}  // namespace cnc_controller::parser
