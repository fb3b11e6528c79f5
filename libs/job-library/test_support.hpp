#pragma once
// Helpers the job library's tests share: the output of a checking command, a
// sink that keeps the product in memory, a source over bytes, and the analysis
// of a whole program.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "job-library/analysis.hpp"
#include "job-library/produce.hpp"

namespace job_library::test_support {

// What `command` prints on standard output (empty when it cannot be started).
inline std::string shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

class StringSink : public produce::Sink {
 public:
  support::Result<> write_all(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  support::Result<> flush() override { return {}; }
  std::string out;
};

// A source that reads `bytes`, which must outlive every reader it opens.
inline produce::OpenSource opener(const std::string& bytes) {
  return [&bytes]() -> support::Result<std::unique_ptr<produce::ByteReader>> {
    return std::make_unique<produce::BytesReader>(bytes);
  };
}

inline schema::Analysis analyse(const std::string& bytes) {
  analysis::Pass pass;
  produce::BytesReader in(bytes);
  produce::LineReader lines(in);
  std::string line;
  std::uint64_t n = 0;
  while (*lines.next(line)) pass.line(++n, text::Parsed::parse(produce::without_ending(line)));
  return std::move(pass).finish();
}

}  // namespace job_library::test_support
