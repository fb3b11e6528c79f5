#pragma once
// The JavaScript-like reading of a JSON value that apps may send as a number
// or as text: Number() and truthiness.

#include "json/fwd.hpp"

namespace js {

// Number(value): null 0, booleans 0 and 1, numbers themselves, strings read as
// trimmed decimal text ("" is 0, "Infinity" with an optional sign, no
// hexadecimal), an empty array 0, an array of one scalar that scalar's number,
// anything else NaN.
double number(const json::Value& value);

// null false; a boolean itself; a number unless 0 or NaN; a string unless
// empty; arrays and objects true.
bool truthy(const json::Value& value);

}  // namespace js
