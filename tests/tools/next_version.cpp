// The version of the "next release" test program: the same library as
// vantrel-core, reporting a version above it, so the hand-over tests have a
// new server to switch to without a second build of the tree.
#include "server/run_facts.hpp"

#ifndef VANTREL_NEXT_VERSION
#define VANTREL_NEXT_VERSION "0.7.0"
#endif

namespace run {

const char* program_version() { return VANTREL_NEXT_VERSION; }

}  // namespace run
