// Regular expressions with Unicode semantics (PCRE2: UTF + UCP, JIT), compiled once and
// bounded by match limits so that no input can make a pattern run away. The interface
// follows Python's re module; positions are byte offsets into the subject.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rag {

//! A pattern that does not compile, or a match that hit the engine's limits.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum Flag : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4, kVerbose = 8 };

  //! One match: byte ranges of the whole match (group 0) and every group; unset groups are npos.
  class Match {
   public:
    Match(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans, const Regex* regex)
        : subject_(subject), spans_(std::move(spans)), regex_(regex) {}
    std::size_t start(std::size_t group = 0) const { return spans_.at(group).first; }
    std::size_t end(std::size_t group = 0) const { return spans_.at(group).second; }
    bool matched(std::size_t group) const { return spans_.at(group).first != std::string::npos; }
    //! The text of a group; empty when the group did not take part.
    std::string_view group(std::size_t group = 0) const;
    std::string_view group(std::string_view name) const;
    std::size_t group_count() const { return spans_.size() - 1; }
    std::string_view subject() const { return subject_; }

   private:
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    const Regex* regex_;
  };

  using Replacer = std::function<std::string(const Match&)>;

  //! Compiles a pattern written in Python's syntax; throws RegexError when it does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  //! First match at or after byte offset pos.
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  //! A match that starts exactly at pos (re.match).
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  //! A match of the whole subject (re.fullmatch).
  std::optional<Match> fullmatch(std::string_view subject) const;
  //! True when the pattern matches anywhere.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  //! Every non-overlapping match, with Python's rules for empty matches.
  std::vector<Match> find_all(std::string_view subject) const;
  //! Calls fn for every non-overlapping match, in order.
  void for_each(std::string_view subject, const std::function<void(const Match&)>& fn) const;
  //! Replaces matches (count 0 = all) by the replacer's text.
  std::string sub(std::string_view subject, const Replacer& replacer, std::size_t count = 0) const;
  //! Replaces matches by a Python replacement template (\1, \g<1>, \g<name>, \n, \\).
  std::string sub(std::string_view subject, std::string_view replacement, std::size_t count = 0) const;
  //! Like sub, also reporting how many replacements were made (re.subn).
  std::pair<std::string, std::size_t> subn(std::string_view subject, const Replacer& replacer,
                                           std::size_t count = 0) const;
  //! re.split: pieces between matches, with the groups' texts in between when the pattern has any.
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

  //! Index of a named group, or -1.
  int group_index(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned options) const;
  // Walks the non-overlapping matches in order until fn returns false.
  void scan(std::string_view subject, const std::function<bool(const Match&)>& fn) const;

  std::string pattern_;
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

//! Expands a Python replacement template for one match.
std::string expand_template(const Regex::Match& match, std::string_view replacement);

}  // namespace rag
