// Alone in this file and weak: a test program that stands for a newer
// release links its own definition and the same library.
#include "server/run_facts.hpp"

namespace run {

[[gnu::weak]] const char* program_version() { return VANTREL_VERSION; }

}  // namespace run
