#pragma once
// The served program as the actor publishes it for the HTTP routes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cnc-controller/program.hpp"

namespace native::service {

// A held stored program: its bytes as a program source, and its checksum.
class StoredProgram : public cnc_controller::program::ProgramSource {
 public:
  virtual const std::string& sha256() const = 0;
};
using Pin = std::shared_ptr<const StoredProgram>;

// The served job's snapshot; its content belongs to job serving.
struct ServedJob;

struct Served {
  std::shared_ptr<const ServedJob> job;
  Pin source;   // present with `job`
  Pin product;  // the job's product, when produced
  Pin loaded;   // the program the controller has loaded

  // The first of loaded, source and product with this checksum.
  Pin program(std::string_view sha256) const;
};

}  // namespace native::service
