// Wraps PCRE2 in an interface of byte offsets. The constructor rewrites and compiles a pattern,
// and run makes one engine call and turns its result into a Match; search, match and fullmatch
// differ in the options they pass to it. scan repeats run along a subject, and for_each, find_all,
// subn, sub and split are built on that walk. A Match holds a view of the subject and a pointer to
// its Regex, so both must outlive it. The code unit width must be defined before pcre2.h, which
// picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex.hpp"

#include <pcre2.h>

namespace rag {
namespace {

// Work bounds for one match: generous for real text, finite for hostile input.
constexpr uint32_t kMatchLimit = 50'000'000;
// The depth and heap limits bind PCRE2's interpreter; JIT-compiled code ignores them and is held
// by the match limit and the size of its stack.
constexpr uint32_t kDepthLimit = 100'000;
// The unit is KiB, so this is 256 MiB.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

// One match context and JIT stack per thread, shared by every pattern.
struct ThreadMatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadMatchContext() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    // Starts at 64 KiB and may grow to 8 MiB. If it cannot be created, matching goes on with the
    // small default stack that JIT code uses by itself.
    jit_stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchContext() {
    pcre2_match_context_free(context);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
  }
};

// Built on a thread's first match and freed when the thread ends. A JIT stack must not serve two
// matches at once, hence one per thread. A callback may still run another pattern, because run has
// finished with the context before scan calls fn.
pcre2_match_context* thread_context() {
  thread_local ThreadMatchContext ctx;
  return ctx.context;
}

// Python's \Z means the very end of the subject; PCRE2 spells that \z.
std::string translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Escapes are consumed in pairs, so the Z in `\\Z` stays a literal Z after an escaped
    // backslash, while `\Z` becomes `\z`. A lone backslash at the end is copied and left for the
    // compiler to reject.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += '\\';
      out += pattern[i + 1] == 'Z' ? 'z' : pattern[i + 1];
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

}  // namespace

// Owns the compiled code. The pointer is still null when compilation fails and the constructor
// throws; pcre2_code_free accepts that.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  // UCP gives \w, \d and \s their Unicode meaning. MATCH_INVALID_UTF lets a subject with malformed
  // bytes be searched around them instead of failing with an error.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kVerbose) options |= PCRE2_EXTENDED;
  const std::string translated = translate(pattern);
  int err = 0;
  PCRE2_SIZE offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err,
                                  &offset, nullptr);
  if (!compiled_->code) {
    // The offset counts bytes of the translated text, but translate swaps one byte for one byte,
    // so it fits the original pattern too.
    throw RegexError("bad pattern " + std::string(pattern) + ": " + error_text(err) + " at " + std::to_string(offset));
  }
  // The result is ignored on purpose: without JIT code, pcre2_match falls back to the interpreter.
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Compiled type to
// delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

int Regex::group_index(std::string_view name) const {
  // PCRE2 wants a zero-terminated name, which a string_view does not promise.
  const std::string n(name);
  const int idx = pcre2_substring_number_from_name(compiled_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return idx < 0 ? -1 : idx;
}

// Returns nullopt when nothing matches and throws RegexError for other engine errors, such as a
// limit being reached. The whole subject is passed along with pos, so `^` and lookbehinds see the
// text before pos.
std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t pos, unsigned options) const {
  // Sized from the pattern, so there is an offset pair for group 0 and each capture group.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                             options, md, thread_context());
  if (rc == PCRE2_ERROR_NOMATCH) {
    pcre2_match_data_free(md);
    return std::nullopt;
  }
  if (rc < 0) {
    pcre2_match_data_free(md);
    throw RegexError("pattern " + pattern_ + " failed: " + error_text(rc));
  }
  const uint32_t pairs = pcre2_get_ovector_count(md);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t groups = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::vector<std::pair<std::size_t, std::size_t>> spans(groups + 1, {std::string::npos, std::string::npos});
  for (uint32_t g = 0; g <= groups && g < pairs; ++g) {
    // rc is one more than the highest group that matched. For `(a)|(b)`, subject "a" gives rc 2
    // and group 2 stays npos; subject "b" gives rc 3 with group 1 marked PCRE2_UNSET.
    if (g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) spans[g] = {ov[2 * g], ov[2 * g + 1]};
  }
  // ov points into md, so the offsets must be copied out before this.
  pcre2_match_data_free(md);
  return Match(subject, std::move(spans), this);
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t pos) const {
  // PCRE2 reports a start beyond the end as an error; here it is simply no match. pos equal to the
  // size is allowed, since an empty match can occur there.
  if (pos > subject.size()) return std::nullopt;
  return run(subject, pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t pos) const {
  if (pos > subject.size()) return std::nullopt;
  return run(subject, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  // Anchoring the end makes the engine backtrack until a match reaches it: `a|ab` on "ab" matches
  // "ab", not just "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// For `a*` on "baac" this reports [0,0), [1,3), [3,3) and [4,4): after each empty match it first
// tries a non-empty one at the same place, then steps on one character. Without that it would
// report the same empty match forever.
void Regex::scan(std::string_view subject, const std::function<bool(const Match&)>& fn) const {
  std::size_t pos = 0;
  bool last_empty_at = false;  // the previous match was empty and ended at pos
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (last_empty_at) {
      // An empty match at pos was just reported: look for a non-empty one starting here,
      // else move on by one character.
      m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        // Skips the rest of the code point as well, so that the next search does not start inside
        // it: over "é" (C3 A9) pos moves by 2.
        ++pos;
        while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        last_empty_at = false;
        continue;
      }
    } else {
      m = run(subject, pos, 0);
      if (!m) break;
    }
    if (!fn(*m)) break;
    last_empty_at = m->start() == m->end();
    pos = m->end();
  }
}

void Regex::for_each(std::string_view subject, const std::function<void(const Match&)>& fn) const {
  scan(subject, [&](const Match& m) {
    fn(m);
    return true;
  });
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each(subject, [&](const Match& m) { out.push_back(m); });
  return out;
}

// Copies the text between matches and the replacer's output in turn, with last marking the end of
// what has been consumed. Replacing `\d` by "#" in "a1b2" appends "a", "#", "b", "#" and returns n
// = 2.
std::pair<std::string, std::size_t> Regex::subn(std::string_view subject, const Replacer& replacer,
                                                std::size_t count) const {
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  std::size_t n = 0;
  scan(subject, [&](const Match& m) {
    // The limit is tested when the next match arrives, so the replacer never runs more than count
    // times.
    if (count != 0 && n >= count) return false;
    out.append(subject.substr(last, m.start() - last));
    out += replacer(m);
    last = m.end();
    ++n;
    return true;
  });
  out.append(subject.substr(last));
  return {std::move(out), n};
}

std::string Regex::sub(std::string_view subject, const Replacer& replacer, std::size_t count) const {
  return subn(subject, replacer, count).first;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement, std::size_t count) const {
  // Without a backslash the template has nothing to expand, so the same text serves each match.
  const bool literal = replacement.find('\\') == std::string_view::npos;
  const std::string repl(replacement);
  return subn(
             subject, [&](const Match& m) { return literal ? repl : expand_template(m, replacement); }, count)
      .first;
}

std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  std::size_t n = 0;
  for (const Match& m : find_all(subject)) {
    // find_all has already collected all matches, so maxsplit limits the pieces, not the matching
    // work.
    if (maxsplit != 0 && n >= maxsplit) break;
    out.emplace_back(subject.substr(last, m.start() - last));
    // Splitting "a,b" by `(,)` gives "a", ",", "b". A group that took no part adds an empty
    // string.
    for (std::size_t g = 1; g <= m.group_count(); ++g) out.emplace_back(m.group(g));
    last = m.end();
    ++n;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

std::string_view Regex::Match::group(std::size_t g) const {
  // at throws std::out_of_range for a group number the pattern does not have; an unset group gives
  // empty text instead.
  const auto& [s, e] = spans_.at(g);
  if (s == std::string::npos) return {};
  return subject_.substr(s, e - s);
}

std::string_view Regex::Match::group(std::string_view name) const {
  const int idx = regex_->group_index(name);
  if (idx < 0) throw RegexError("no group named " + std::string(name));
  return group(static_cast<std::size_t>(idx));
}

std::string expand_template(const Regex::Match& match, std::string_view r) {
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // A backslash that ends the template is copied as it is.
    if (r[i] != '\\' || i + 1 >= r.size()) {
      out += r[i];
      continue;
    }
    const char c = r[++i];
    if (c >= '0' && c <= '9') {
      std::size_t g = static_cast<std::size_t>(c - '0');
      // A second digit is taken only if that group exists: with 3 groups `\12` is group 1 followed
      // by "2", with 12 groups it is group 12.
      if (i + 1 < r.size() && r[i + 1] >= '0' && r[i + 1] <= '9' && g * 10 + (r[i + 1] - '0') <= match.group_count()) {
        g = g * 10 + static_cast<std::size_t>(r[++i] - '0');
      }
      out += match.group(g);
    } else if (c == 'g' && i + 1 < r.size() && r[i + 1] == '<') {
      const auto close = r.find('>', i + 2);
      if (close == std::string_view::npos) throw RegexError("bad replacement template");
      const std::string_view name = r.substr(i + 2, close - i - 2);
      // All digits means a number, so `\g<1>0` can put a "0" right after group 1.
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
        out += match.group(static_cast<std::size_t>(std::stoul(std::string(name))));
      } else {
        out += match.group(name);
      }
      // Leaves i on the '>', which the loop's increment then passes.
      i = close;
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == '\\') {
      out += '\\';
    } else {
      // Unknown escapes keep their backslash.
      out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace rag
