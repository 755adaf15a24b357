/*
 * Sits between MuPDF's page interpreter and another device, passing the page through while noting
 * its lines. Filled and stroked paths are read into subpaths in device space; thin axis-parallel
 * boxes go to the rules, while curves, slanted lines and ticks go to the marks. Text calls first
 * charge a glyph budget that can abort the page, and the remaining hooks only forward.
 * new_ruling_device installs the hooks and stores the pointers they share.
 */
#include "engines/pdf_inspector/ruling_device.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

namespace rag::pdf_inspector {
namespace {

constexpr float kMaxThickness = 3.0f;    // points; thicker shapes are panels, not rules
constexpr float kMinLength = 4.0f;       // points; shorter marks are glyph parts or dots
constexpr float kAxisSlack = 0.5f;       // points a rule may drift off the axis
constexpr std::size_t kMaxRules = 5000;  // a page of plotted data stops being read for rules
constexpr std::size_t kMaxMarks = 5000;  // enough to show where the drawings of a page are
constexpr float kWhite = 0.95f;          // grey level from which a line is invisible on paper

// super has to stay the first member, since MuPDF hands the hooks an fz_device pointer that self
// casts back to this type. The other pointers are borrowed: no drop hook is set, so nothing here
// releases them, and they must stay valid as long as the device is used.
struct RulingDevice {
  fz_device super;
  fz_device* target;
  std::vector<fz_rect>* rules;
  std::vector<fz_rect>* marks;
  GlyphBudget* budget;
};

RulingDevice* self(fz_device* dev) { return reinterpret_cast<RulingDevice*>(dev); }

// Charges the glyphs of a text call to the page's budget; beyond it the page stops here.
void charge_glyphs(fz_context* ctx, fz_device* dev, const fz_text* text) {
  // The count adds up over the text calls that share the budget. A null text adds nothing, and a
  // negative span length counts as 0 rather than wrapping to a huge unsigned value.
  GlyphBudget& budget = *self(dev)->budget;
  for (const fz_text_span* span = text ? text->head : nullptr; span; span = span->next)
    budget.shown += static_cast<std::size_t>(std::max(span->len, 0));
  // An abort, which the content interpreter passes on instead of skipping to the next operator.
  if (budget.exceeded()) fz_throw(ctx, FZ_ERROR_ABORT, "page shows more than %zu glyphs", budget.limit);
}

// One subpath, its points in device space; curved subpaths are never rules.
struct Subpath {
  std::vector<fz_point> points;
  bool closed = false;
  bool curved = false;
};

// Transforms points as they arrive, so the thickness and length limits apply to the path as placed
// by ctm, not to its own units.
struct PathReader {
  fz_matrix ctm;
  std::vector<Subpath> subpaths;

  void start(float x, float y) {
    subpaths.emplace_back();
    subpaths.back().points.push_back(fz_transform_point_xy(x, y, ctm));
  }
  void add(float x, float y) {
    if (subpaths.empty()) subpaths.emplace_back();
    subpaths.back().points.push_back(fz_transform_point_xy(x, y, ctm));
  }
};

void walk_move(fz_context*, void* arg, float x, float y) { static_cast<PathReader*>(arg)->start(x, y); }
void walk_line(fz_context*, void* arg, float x, float y) { static_cast<PathReader*>(arg)->add(x, y); }
// Only the end point is stored. The flag covers the whole subpath, so the straight sides of a
// rounded box are not tested as rules either.
void walk_curve(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* reader = static_cast<PathReader*>(arg);
  reader->add(x3, y3);
  reader->subpaths.back().curved = true;
}
void walk_close(fz_context*, void* arg) {
  auto* reader = static_cast<PathReader*>(arg);
  if (!reader->subpaths.empty()) reader->subpaths.back().closed = true;
}
void walk_rect(fz_context*, void* arg, float x1, float y1, float x2, float y2) {
  auto* reader = static_cast<PathReader*>(arg);
  reader->start(x1, y1);
  reader->add(x2, y1);
  reader->add(x2, y2);
  reader->add(x1, y2);
  reader->subpaths.back().closed = true;
}

// The three empty slots are the shorthand curve forms, which MuPDF then reports through
// walk_curve.
const fz_path_walker kWalker = {walk_move, walk_line, walk_curve, walk_close, nullptr, nullptr, nullptr, walk_rect};

std::vector<Subpath> read_path(fz_context* ctx, const fz_path* path, fz_matrix ctm) {
  PathReader reader{ctm, {}};
  fz_walk_path(ctx, path, &kWalker, &reader);
  return std::move(reader.subpaths);
}

// Needs at least one point, which holds for every subpath because start and add store one as they
// open it.
fz_rect bounds_of(const std::vector<fz_point>& points) {
  fz_rect r{points[0].x, points[0].y, points[0].x, points[0].y};
  for (const fz_point& p : points) r = fz_include_point_in_rect(r, p);
  return r;
}

// The shorter side must be at most 3 and the longer at least 4: 200 by 1 passes, 200 by 5 is too
// thick, 3 by 2 too short.
bool is_rule(const fz_rect& r) {
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  return std::min(w, h) <= kMaxThickness && std::max(w, h) >= kMinLength;
}

bool axis_parallel(fz_point a, fz_point b) {
  return std::abs(a.x - b.x) <= kAxisSlack || std::abs(a.y - b.y) <= kAxisSlack;
}

// A closed subpath whose edges all run along the axes: the shape of a filled rectangle.
bool is_rectangle(const Subpath& subpath) {
  // Five points allow for a path that returns to its start explicitly. The closed flag is not
  // asked for, as filling closes a subpath by itself; the last test covers that implied edge.
  const auto& p = subpath.points;
  if (subpath.curved || p.size() < 4 || p.size() > 5) return false;
  for (std::size_t i = 0; i + 1 < p.size(); ++i)
    if (!axis_parallel(p[i], p[i + 1])) return false;
  return axis_parallel(p.back(), p.front());
}

// A missing colour space or colour counts as visible. Grey runs from 0 for black to 1 for white,
// so 0.5 is seen and 0.97 is not.
bool visible(fz_context* ctx, fz_colorspace* colorspace, const float* color, float alpha) {
  if (alpha <= 0) return false;
  if (!colorspace || !color) return true;
  float grey = 0;
  fz_convert_color(ctx, colorspace, color, fz_device_gray(ctx), &grey, nullptr, fz_default_color_params);
  return grey < kWhite;
}

bool finite(const fz_rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
}

void keep(RulingDevice* dev, const fz_rect& rule) {
  if (finite(rule) && dev->rules->size() < kMaxRules && is_rule(rule)) dev->rules->push_back(rule);
}

// A stroked piece no table draws: a curve, a slanted line, or a tick too short to be a rule.
void keep_mark(RulingDevice* dev, const fz_rect& mark) {
  if (finite(mark) && dev->marks->size() < kMaxMarks) dev->marks->push_back(mark);
}

void fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm,
               fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params) {
  RulingDevice* d = self(dev);
  // Once the rules are full, paths are no longer read at all, so marks stop growing as well;
  // drawing goes on through the forward below.
  if (d->rules->size() < kMaxRules && visible(ctx, colorspace, color, alpha)) {
    try {
      for (const Subpath& subpath : read_path(ctx, path, ctm)) {
        // The outline of a filled rectangle is the rule itself, with no pen width to add; a panel
        // is turned away by is_rule inside keep.
        if (is_rectangle(subpath))
          keep(d, bounds_of(subpath.points));
        else if (subpath.curved)
          keep_mark(d, bounds_of(subpath.points));
      }
    } catch (const std::exception&) {
      // No C++ exception may cross MuPDF's C frames; a path that cannot be read is no rule.
    }
  }
  // Stays after the block, when the vectors are gone: MuPDF raises errors by longjmp, which runs
  // no C++ destructors.
  fz_fill_path(ctx, d->target, path, even_odd, ctm, colorspace, color, alpha, params);
}

void stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params) {
  RulingDevice* d = self(dev);
  if (d->rules->size() < kMaxRules && visible(ctx, colorspace, color, alpha)) {
    // The pen width is in the path's units, so the matrix scales it: width 1 under a doubling
    // gives 2 points, one on each side of the line.
    const float half = stroke->linewidth * fz_matrix_expansion(ctm) / 2;
    try {
      for (const Subpath& subpath : read_path(ctx, path, ctm)) {
        if (subpath.curved) {
          keep_mark(d, bounds_of(subpath.points));
          continue;
        }
        const auto& p = subpath.points;
        // A closed subpath has one more edge, from its last point to its first, which the modulo
        // below reaches: with 4 points, i = 3 pairs p[3] with p[0]. An open single point has no
        // edges.
        const std::size_t edges = subpath.closed ? p.size() : p.size() - 1;
        for (std::size_t i = 0; i < edges; ++i) {
          fz_point a = p[i], b = p[(i + 1) % p.size()];
          fz_rect r = bounds_of({a, b});
          if (!axis_parallel(a, b)) {
            keep_mark(d, r);
            continue;
          }
          // An edge has no thickness of its own, so the pen's is added across it: from (10, 100)
          // to (110, 100) with half 0.5, the box runs from 99.5 to 100.5 in y.
          if (r.y1 - r.y0 <= kAxisSlack)
            r.y0 -= half, r.y1 += half;
          else
            r.x0 -= half, r.x1 += half;
          // Tested after widening, so a 1-point edge drawn 6 points wide is a 1 by 6 box and
          // counts as a rule. A long line thicker than 3 points goes to keep and is dropped there.
          if (std::max(r.x1 - r.x0, r.y1 - r.y0) < kMinLength)
            keep_mark(d, r);
          else
            keep(d, r);
        }
      }
    } catch (const std::exception&) {
      // As for fills.
    }
  }
  fz_stroke_path(ctx, d->target, path, stroke, ctm, colorspace, color, alpha, params);
}

// Everything else goes to the target unchanged.
void clip_path(fz_context* ctx, fz_device* dev, const fz_path* path, int even_odd, fz_matrix ctm, fz_rect scissor) {
  fz_clip_path(ctx, self(dev)->target, path, even_odd, ctm, scissor);
}
void clip_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_rect scissor) {
  fz_clip_stroke_path(ctx, self(dev)->target, path, stroke, ctm, scissor);
}
void fill_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_colorspace* colorspace,
               const float* color, float alpha, fz_color_params params) {
  // Charged before forwarding, so the target never gets the text that breaks the budget. Text that
  // is both filled and stroked arrives through two hooks and is charged in each.
  charge_glyphs(ctx, dev, text);
  fz_fill_text(ctx, self(dev)->target, text, ctm, colorspace, color, alpha, params);
}
void stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace* colorspace, const float* color, float alpha, fz_color_params params) {
  charge_glyphs(ctx, dev, text);
  fz_stroke_text(ctx, self(dev)->target, text, stroke, ctm, colorspace, color, alpha, params);
}
void clip_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm, fz_rect scissor) {
  charge_glyphs(ctx, dev, text);
  fz_clip_text(ctx, self(dev)->target, text, ctm, scissor);
}
void clip_stroke_text(fz_context* ctx, fz_device* dev, const fz_text* text, const fz_stroke_state* stroke,
                      fz_matrix ctm, fz_rect scissor) {
  charge_glyphs(ctx, dev, text);
  fz_clip_stroke_text(ctx, self(dev)->target, text, stroke, ctm, scissor);
}
void ignore_text(fz_context* ctx, fz_device* dev, const fz_text* text, fz_matrix ctm) {
  charge_glyphs(ctx, dev, text);
  fz_ignore_text(ctx, self(dev)->target, text, ctm);
}
void fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float alpha, fz_color_params params) {
  fz_fill_shade(ctx, self(dev)->target, shade, ctm, alpha, params);
}
void fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float alpha, fz_color_params params) {
  fz_fill_image(ctx, self(dev)->target, image, ctm, alpha, params);
}
void fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace* colorspace,
                     const float* color, float alpha, fz_color_params params) {
  fz_fill_image_mask(ctx, self(dev)->target, image, ctm, colorspace, color, alpha, params);
}
void clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect scissor) {
  fz_clip_image_mask(ctx, self(dev)->target, image, ctm, scissor);
}
// Must reach the target for each clip forwarded above, or its clip stack would be left unbalanced;
// the same goes for the begin and end pairs below.
void pop_clip(fz_context* ctx, fz_device* dev) { fz_pop_clip(ctx, self(dev)->target); }
void begin_mask(fz_context* ctx, fz_device* dev, fz_rect area, int luminosity, fz_colorspace* colorspace,
                const float* bc, fz_color_params params) {
  fz_begin_mask(ctx, self(dev)->target, area, luminosity, colorspace, bc, params);
}
void end_mask(fz_context* ctx, fz_device* dev) { fz_end_mask(ctx, self(dev)->target); }
void begin_group(fz_context* ctx, fz_device* dev, fz_rect area, fz_colorspace* cs, int isolated, int knockout,
                 int blendmode, float alpha) {
  fz_begin_group(ctx, self(dev)->target, area, cs, isolated, knockout, blendmode, alpha);
}
void end_group(fz_context* ctx, fz_device* dev) { fz_end_group(ctx, self(dev)->target); }
int begin_tile(fz_context* ctx, fz_device* dev, fz_rect area, fz_rect view, float xstep, float ystep, fz_matrix ctm,
               int id) {
  // The result has to go back, since the interpreter skips a tile's contents when the target
  // reports them cached.
  return fz_begin_tile_id(ctx, self(dev)->target, area, view, xstep, ystep, ctm, id);
}
void end_tile(fz_context* ctx, fz_device* dev) { fz_end_tile(ctx, self(dev)->target); }
void render_flags(fz_context* ctx, fz_device* dev, int set, int clear) {
  fz_render_flags(ctx, self(dev)->target, set, clear);
}
void set_default_colorspaces(fz_context* ctx, fz_device* dev, fz_default_colorspaces* colorspaces) {
  fz_set_default_colorspaces(ctx, self(dev)->target, colorspaces);
}
void begin_layer(fz_context* ctx, fz_device* dev, const char* name) { fz_begin_layer(ctx, self(dev)->target, name); }
void end_layer(fz_context* ctx, fz_device* dev) { fz_end_layer(ctx, self(dev)->target); }

}  // namespace

// The caller gets the reference and drops it. No close hook is set, so closing this device does
// not close the target.
fz_device* new_ruling_device(fz_context* ctx, fz_device* target, std::vector<fz_rect>* rules,
                             std::vector<fz_rect>* marks, GlyphBudget* budget) {
  RulingDevice* dev = fz_new_derived_device(ctx, RulingDevice);
  dev->target = target;
  dev->rules = rules;
  dev->marks = marks;
  dev->budget = budget;
  // The interpreter reads hints from the device it is given, so without the copy the target's
  // wishes would be lost.
  dev->super.hints = target->hints;
  // MuPDF skips a null hook silently, so an operation missing from this list would never reach the
  // target.
  dev->super.fill_path = fill_path;
  dev->super.stroke_path = stroke_path;
  dev->super.clip_path = clip_path;
  dev->super.clip_stroke_path = clip_stroke_path;
  dev->super.fill_text = fill_text;
  dev->super.stroke_text = stroke_text;
  dev->super.clip_text = clip_text;
  dev->super.clip_stroke_text = clip_stroke_text;
  dev->super.ignore_text = ignore_text;
  dev->super.fill_shade = fill_shade;
  dev->super.fill_image = fill_image;
  dev->super.fill_image_mask = fill_image_mask;
  dev->super.clip_image_mask = clip_image_mask;
  dev->super.pop_clip = pop_clip;
  dev->super.begin_mask = begin_mask;
  dev->super.end_mask = end_mask;
  dev->super.begin_group = begin_group;
  dev->super.end_group = end_group;
  dev->super.begin_tile = begin_tile;
  dev->super.end_tile = end_tile;
  dev->super.render_flags = render_flags;
  dev->super.set_default_colorspaces = set_default_colorspaces;
  dev->super.begin_layer = begin_layer;
  dev->super.end_layer = end_layer;
  return &dev->super;
}

}  // namespace rag::pdf_inspector
