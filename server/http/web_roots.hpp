#pragma once
// The public web root certificates compiled into the program, taken from the
// Mozilla set (Debian's ca-certificates) when the program is built.

#include <span>
#include <string_view>

namespace web_roots {

std::span<const std::string_view> certificates();

}  // namespace web_roots
