// The vertical middles of the lines grouped so far, ordered so that the first line made whose
// middle lies near a height is found in logarithmic time, however many lines a page holds.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace rag {

class LineMiddles {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  LineMiddles();
  ~LineMiddles();

  //! Sets the middle of line `line` (lines are numbered from 0 in the order they were made);
  //! a NaN middle is never within reach of any height.
  void set(std::size_t line, double middle);

  //! The smallest line number whose middle m has |m - centre| <= tolerance (as computed in
  //! doubles), or npos.
  std::size_t first_within(double centre, double tolerance) const;

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;   // (middle, line) of every line with a middle that is not NaN
  std::vector<double> middles_;  // each line's current middle, indexed by line
};

}  // namespace rag
