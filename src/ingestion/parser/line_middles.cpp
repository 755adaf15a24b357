#include "ingestion/parser/line_middles.hpp"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace rag {
namespace {

using Entry = std::pair<double, std::size_t>;  // (middle, line)

// Where a middle lies from the heights a query accepts: below them, among them, or above.
enum class Side { kBelow, kWithin, kAbove };

// Keeps in every node the smallest line number of its subtree, so that the first line of any
// run of middles is read from O(log n) nodes.
template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
class SmallestLineUpdate {
 public:
  using metadata_type = std::size_t;

  void operator()(NodeItr node, NodeCItr end) const {
    std::size_t smallest = (*node)->second;
    if (NodeItr left = node.get_l_child(); left != end) smallest = std::min(smallest, left.get_metadata());
    if (NodeItr right = node.get_r_child(); right != end) smallest = std::min(smallest, right.get_metadata());
    const_cast<metadata_type&>(node.get_metadata()) = smallest;
  }

  //! The smallest line among the entries classified kWithin; side must be monotone in the
  //! middle (kBelow, then kWithin, then kAbove).
  template <class Classify>
  std::size_t smallest_line_within(const Classify& side) const {
    const NodeCItr end = node_end();
    NodeCItr top = node_begin();
    while (top != end) {
      const Side s = side((*top)->first);
      if (s == Side::kWithin) break;
      top = s == Side::kBelow ? top.get_r_child() : top.get_l_child();
    }
    if (top == end) return LineMiddles::npos;
    const std::size_t smallest =
        std::min((*top)->second, smallest_line_short_of(top.get_l_child(), Side::kBelow, side));
    return std::min(smallest, smallest_line_short_of(top.get_r_child(), Side::kAbove, side));
  }

  virtual ~SmallestLineUpdate() = default;

 private:
  //! The smallest line within under `node`, a child of the first node found within: there only
  //! the limit on side `beyond` still cuts. Below that first node the right children lead back
  //! toward it, above it the left ones.
  template <class Classify>
  std::size_t smallest_line_short_of(NodeCItr node, Side beyond, const Classify& side) const {
    const NodeCItr end = node_end();
    const bool inward_is_right = beyond == Side::kBelow;
    std::size_t smallest = LineMiddles::npos;
    while (node != end) {
      const NodeCItr inward = inward_is_right ? node.get_r_child() : node.get_l_child();
      const NodeCItr outward = inward_is_right ? node.get_l_child() : node.get_r_child();
      if (side((*node)->first) == beyond) {
        node = inward;
        continue;
      }
      smallest = std::min(smallest, (*node)->second);
      if (inward != end) smallest = std::min(smallest, inward.get_metadata());
      node = outward;
    }
    return smallest;
  }

  virtual NodeCItr node_begin() const = 0;
  virtual NodeCItr node_end() const = 0;
};

}  // namespace

struct LineMiddles::Tree
    : __gnu_pbds::tree<Entry, __gnu_pbds::null_type, std::less<Entry>, __gnu_pbds::rb_tree_tag, SmallestLineUpdate> {};

LineMiddles::LineMiddles() : tree_(std::make_unique<Tree>()) {}

LineMiddles::~LineMiddles() = default;

void LineMiddles::set(std::size_t line, double middle) {
  if (line < middles_.size()) {
    if (!std::isnan(middles_[line])) tree_->erase(Entry{middles_[line], line});
  } else {
    middles_.resize(line + 1, std::nan(""));
  }
  middles_[line] = middle;
  if (!std::isnan(middle)) tree_->insert(Entry{middle, line});
}

std::size_t LineMiddles::first_within(double centre, double tolerance) const {
  if (std::isnan(centre) || std::isnan(tolerance)) return npos;
  if (std::isinf(centre)) {
    // m - centre is infinite for every other middle and NaN for the same infinity: only an
    // infinite tolerance reaches, and then every middle but that infinity.
    if (!std::isinf(tolerance)) return npos;
    return tree_->smallest_line_within([centre](double middle) {
      if (middle != centre) return Side::kWithin;
      return centre > 0 ? Side::kAbove : Side::kBelow;
    });
  }
  // For a finite centre m - centre grows with m, so the accepted middles form one run.
  return tree_->smallest_line_within([centre, tolerance](double middle) {
    const double offset = middle - centre;
    if (offset < -tolerance) return Side::kBelow;
    return offset > tolerance ? Side::kAbove : Side::kWithin;
  });
}

}  // namespace rag
