// Compiled by a test that expects the compiler to refuse it: a Result dropped
// without a look is a fault the build must catch.
#include "support/error.hpp"
#include "json/error.hpp"

support::Result<> save() { return support::fail("disk full"); }
json::Result<int> parse() { return json::fail("expected a number"); }

void caller() {
  save();
  parse();
}
