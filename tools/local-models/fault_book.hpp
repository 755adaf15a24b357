// Fault injection for tests: rules that pick requests (by endpoint, by their number on that
// endpoint, by a text they contain, by the key they carry) and say what to do to the answer
// (a status code, a delay, an empty OCR answer, a wrong number of vectors, reversed order, a
// given JSON body, a malformed body). Rules come from the command line or from POST /_control/faults.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace rag::local_models {

//! What happens to one request: every matching rule adds its part.
struct FaultAction {
  std::optional<unsigned> status;
  double delay = 0.0;
  std::optional<std::string> empty_finish_reason;
  int vector_delta = 0;
  bool reverse = false;
  bool malformed = false;
  std::optional<boost::json::value> body;  // answered as is, instead of the model's answer
};

class FaultBook {
 public:
  //! Replaces the rules with a JSON array of rule objects; throws on a malformed rule.
  void replace(const boost::json::value& rules);

  //! The action for a request: number is its 1-based count on the endpoint.
  FaultAction on_request(const std::string& endpoint, int number, const std::string& key, const std::string& text);

 private:
  struct Rule {
    std::string endpoint;      // empty: any
    std::optional<int> nth;    // only the nth request of the endpoint
    std::string match;         // a text the request must contain
    std::string key;           // the bearer key the request must carry
    std::optional<int> times;  // fires at most this often
    int fired = 0;
    FaultAction action;
  };
  std::vector<Rule> rules_;
};

}  // namespace rag::local_models
