/*
 * Keeps a list of fault rules and merges those that match a request into one action. replace swaps
 * in a new list with its fire counts at zero; on_request tests the rules in list order and counts
 * the ones that fire, so its answer can depend on the requests seen before.
 */
#include "fault_book.hpp"

#include <stdexcept>

namespace rag::local_models {

namespace json = boost::json;

void FaultBook::replace(const json::value& rules) {
  // Parsed apart from rules_, so an exception from a bad rule leaves the old rules and their
  // counts in place.
  std::vector<Rule> parsed;
  for (const auto& entry : rules.as_array()) {
    const auto& object = entry.as_object();
    Rule rule;
    for (const auto& [name, value] : object) {
      if (name == "endpoint")
        rule.endpoint = value.as_string();
      else if (name == "nth")
        rule.nth = value.to_number<int>();
      else if (name == "match")
        rule.match = value.as_string();
      else if (name == "key")
        rule.key = value.as_string();
      else if (name == "times")
        rule.times = value.to_number<int>();
      else if (name == "status")
        rule.action.status = value.to_number<unsigned>();
      else if (name == "delay")
        rule.action.delay = value.to_number<double>();
      else if (name == "empty")
        rule.action.empty_finish_reason = std::string(value.as_string());
      else if (name == "vector_delta")
        rule.action.vector_delta = value.to_number<int>();
      else if (name == "reverse")
        rule.action.reverse = value.as_bool();
      else if (name == "malformed")
        rule.action.malformed = value.as_bool();
      else if (name == "body")
        rule.action.body = value;
      else
        throw std::invalid_argument("unknown fault rule field: " + std::string(name));
    }
    parsed.push_back(std::move(rule));
  }
  rules_ = std::move(parsed);
}

FaultAction FaultBook::on_request(const std::string& endpoint, int number, const std::string& key,
                                  const std::string& text) {
  FaultAction result;
  for (auto& rule : rules_) {
    if (!rule.endpoint.empty() && rule.endpoint != endpoint) continue;
    if (rule.nth && *rule.nth != number) continue;
    if (!rule.match.empty() && text.find(rule.match) == std::string::npos) continue;
    if (!rule.key.empty() && rule.key != key) continue;
    // Tested after the other conditions, so requests the rule doesn't pick use up none of its
    // times: with times 2 the first two matching requests fire it, the third doesn't.
    if (rule.times && rule.fired >= *rule.times) continue;
    ++rule.fired;
    // For status, finish reason and body the last matching rule that sets one wins, while delays
    // and vector deltas add up: delays 0.5 and 1.0 give 1.5.
    if (rule.action.status) result.status = rule.action.status;
    result.delay += rule.action.delay;
    if (rule.action.empty_finish_reason) result.empty_finish_reason = rule.action.empty_finish_reason;
    result.vector_delta += rule.action.vector_delta;
    result.reverse = result.reverse || rule.action.reverse;
    result.malformed = result.malformed || rule.action.malformed;
    if (rule.action.body) result.body = rule.action.body;
  }
  return result;
}

}  // namespace rag::local_models
