#include "job-library/estimate/marks.hpp"

#include <algorithm>

namespace job_library::estimate::marks {

Table::Table() {
  marks_.reserve(most_marks + 1);
  marks_.push_back(Mark{});
}

void Table::append(const Mark& mark) {
  marks_.push_back(mark);
  while (marks_.size() > most_marks) {
    spacing_ *= 2;
    thin();
  }
}

void Table::thin() {
  // One pass in place: the first mark stays; a later one stays when it is the
  // last, when it lies at least the spacing past the last kept mark, or when
  // the next one lies at least the spacing past it (it ends a quiet stretch).
  const std::size_t n = marks_.size();
  std::size_t kept = 1;
  for (std::size_t i = 1; i < n; ++i) {
    const Mark& m = marks_[i];
    const bool keep = i + 1 == n || m.sum() - marks_[kept - 1].sum() >= spacing_ ||
                      marks_[i + 1].sum() - m.sum() >= spacing_;
    if (keep) marks_[kept++] = m;
  }
  marks_.resize(kept);
}

Mark at(std::span<const Mark> marks, std::uint64_t k) {
  // The last mark whose line is k or less (the first mark when there is none).
  auto next = std::upper_bound(marks.begin(), marks.end(), k,
                               [](std::uint64_t line, const Mark& m) { return line < m.line; });
  if (next == marks.begin()) return Mark{k, next->feed, next->rapid, next->other};
  const Mark& taken = *(next - 1);
  if (next == marks.end() || k == taken.line) return Mark{k, taken.feed, taken.rapid, taken.other};
  const double f = static_cast<double>(k - taken.line) / static_cast<double>(next->line - taken.line);
  return Mark{k, taken.feed + (next->feed - taken.feed) * f, taken.rapid + (next->rapid - taken.rapid) * f,
              taken.other + (next->other - taken.other) * f};
}

}  // namespace job_library::estimate::marks
