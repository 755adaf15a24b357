// The cleaner's fixed rule set: line rules that drop whole lines (running headers, cover
// metadata, journal and licence lines) and substitutions over the whole text (watermarks, HTML
// table tags, private-use and control characters, runs of one character, &nbsp;).
#pragma once

#include "base/regex.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rag {

//! A rule that removes whole lines.
struct LineRule {
  std::string name;
  std::vector<Regex> patterns;       //!< a line matching any of them is removed
  std::optional<std::size_t> limit;  //!< when set, only lines with a 0-based index below it are tested
  bool full = false;                 //!< the pattern must match the whole trimmed line instead of being searched for

  //! True when the trimmed line at index i is to be removed by this rule.
  bool removes(std::string_view trimmed_line, std::size_t index) const;
};

//! A substitution over the whole text.
class RegexRule {
 public:
  explicit RegexRule(std::string name) : name_(std::move(name)) {}
  virtual ~RegexRule() = default;
  const std::string& name() const { return name_; }
  //! Replaces every match, left to right; returns the number of replacements.
  virtual std::size_t apply(std::string& text) const = 0;

 private:
  std::string name_;
};

//! A regex rule whose replacement is computed from the match. A replacement of nullopt leaves the
//! matched text as it is and is not counted: patterns use it to consume, in one step, text in
//! which no later attempt could match, which keeps every rule linear in the text.
class PatternRule final : public RegexRule {
 public:
  using Replacement = std::function<std::optional<std::string>(const Regex::Match&)>;
  PatternRule(std::string name, Regex pattern, Replacement repl);
  std::size_t apply(std::string& text) const override;

 private:
  Regex pattern_;
  Replacement repl_;
};

//! "([^\s\-\.=\*|_~#])\1{50,}" -> the character three times: a run of 51 or more of one
//! character (not white space or a Markdown rule character) shrinks to 3. Matched by a scan,
//! since a repeated back reference costs the regex engine stack per repetition.
class CharRunRule final : public RegexRule {
 public:
  using RegexRule::RegexRule;
  std::size_t apply(std::string& text) const override;
};

//! Holds the rule lists in their fixed order; cheap to build, the rules are shared.
class Cleaner {
 public:
  Cleaner();
  //! The Chinese line rules, then the English line rules (6 in all).
  const std::vector<LineRule>& line_rules() const { return *line_rules_; }
  //! The Chinese, English and generic regex rules (8 in all).
  const std::vector<std::unique_ptr<RegexRule>>& regex_rules() const { return *regex_rules_; }

 private:
  const std::vector<LineRule>* line_rules_;
  const std::vector<std::unique_ptr<RegexRule>>* regex_rules_;
};

}  // namespace rag
