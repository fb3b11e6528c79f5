#pragma once
// The marks of an estimate: cumulative seconds after given lines. The table
// never holds more than 4096 marks: when it would, the spacing between kept
// marks doubles and the table is thinned, so a program of any length is
// described in bounded memory and the time between two lines is interpolated.

#include <cstdint>
#include <span>
#include <vector>

namespace job_library::estimate::marks {

struct Mark {
  std::uint64_t line = 0;
  double feed = 0;
  double rapid = 0;
  double other = 0;

  double sum() const { return feed + rapid + other; }
  friend bool operator==(const Mark&, const Mark&) = default;
};

inline constexpr std::size_t most_marks = 4096;
inline constexpr double first_spacing = 0.000001;

class Table {
 public:
  // One mark at line 0 with no seconds; room for one mark past the limit.
  Table();

  // Adds a mark at the end, thinning the table when it grows past the limit.
  void append(const Mark& mark);

  const Mark& back() const { return marks_.back(); }
  std::size_t size() const { return marks_.size(); }
  double spacing() const { return spacing_; }
  std::vector<Mark> take() && { return std::move(marks_); }

 private:
  void thin();

  std::vector<Mark> marks_;
  double spacing_ = first_spacing;
};

// The cumulative seconds at line `k`, interpolated between the marks around it;
// the last mark's seconds beyond the table. `marks` is ascending by line and
// not empty.
Mark at(std::span<const Mark> marks, std::uint64_t k);

}  // namespace job_library::estimate::marks
