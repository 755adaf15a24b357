#include "engines/pdf_inspector/drawings.hpp"

#include <algorithm>

namespace rag::pdf_inspector {
namespace {

constexpr double kJoin = 40.0;        // points between marks of one drawing (ticks of an axis)
constexpr std::size_t kMinMarks = 4;  // fewer marks are ornaments (a rounded frame, a brace)

struct Area {
  Box box;
  std::size_t marks = 0;
};

bool near(const Box& a, const Box& b) {
  return a.x0 - kJoin <= b.x1 && b.x0 - kJoin <= a.x1 && a.y0 - kJoin <= b.y1 && b.y0 - kJoin <= a.y1;
}

Box cover(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

std::vector<Box> drawing_areas(const std::vector<Box>& marks) {
  std::vector<Area> areas;
  for (const Box& mark : marks) {
    auto it = std::find_if(areas.begin(), areas.end(), [&](const Area& a) { return near(a.box, mark); });
    if (it == areas.end()) {
      areas.push_back({mark, 1});
    } else {
      it->box = cover(it->box, mark);
      ++it->marks;
    }
  }
  // Areas that grew into each other are one drawing.
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < areas.size() && !merged; ++i)
      for (std::size_t j = i + 1; j < areas.size() && !merged; ++j)
        if (near(areas[i].box, areas[j].box)) {
          areas[i].box = cover(areas[i].box, areas[j].box);
          areas[i].marks += areas[j].marks;
          areas.erase(areas.begin() + static_cast<long>(j));
          merged = true;
        }
  }
  std::vector<Box> out;
  for (const Area& a : areas)
    if (a.marks >= kMinMarks) out.push_back(a.box);
  return out;
}

}  // namespace rag::pdf_inspector
