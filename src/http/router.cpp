/*
 * Stores routes and chooses one for a request. A raw target goes through split_target first, and
 * match then compares the decoded path, so an encoded slash (%2F) separates segments just like a
 * plain one. Query pairs take no part in the choice.
 */
#include "http/router.hpp"

#include "base/hex_digit.hpp"

#include <algorithm>
#include <stdexcept>

namespace rag::http {
namespace {

// Cuts at every slash and keeps empty pieces: "/a/b" gives "", "a", "b", and "/a/" gives "", "a",
// "", so a trailing slash changes the count. The views point into path, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches a template against a path; fills params on success.
bool match_template(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  const auto ps = segments(pattern);
  const auto xs = segments(path);
  if (ps.size() != xs.size()) return false;
  // Collected apart, so a mismatch in a later segment leaves params untouched.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto p = ps[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      // A placeholder needs at least one character: "/api/papers/" does not match
      // "/api/papers/{paper_id}".
      if (xs[i].empty()) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::string(xs[i]);
    } else if (p != xs[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

Route make_route(boost::beast::http::verb method, std::string pattern, Handler handler) {
  Route r;
  r.method = method;
  r.pattern = std::move(pattern);
  r.handler = std::move(handler);
  return r;
}

}  // namespace

// The reference points into a vector, so a later add may invalidate it; finish setting up one
// route before adding the next. The same holds for RouteMatch::route.
Route& Router::add(Route route) {
  routes_.push_back(std::move(route));
  return routes_.back();
}

Route& Router::get(std::string pattern, Handler handler) {
  return add(make_route(boost::beast::http::verb::get, std::move(pattern), std::move(handler)));
}
Route& Router::post(std::string pattern, Handler handler) {
  return add(make_route(boost::beast::http::verb::post, std::move(pattern), std::move(handler)));
}
Route& Router::patch(std::string pattern, Handler handler) {
  return add(make_route(boost::beast::http::verb::patch, std::move(pattern), std::move(handler)));
}
Route& Router::del(std::string pattern, Handler handler) {
  return add(make_route(boost::beast::http::verb::delete_, std::move(pattern), std::move(handler)));
}

void Router::add_schema(const std::string& name, boost::json::object schema) {
  // emplace keeps the existing entry when the name is taken, so a duplicate throws instead of
  // replacing it.
  if (!schemas_.emplace(name, std::move(schema)).second) throw std::logic_error("schema declared twice: " + name);
}

RouteMatch Router::match(boost::beast::http::verb method, std::string_view path) const {
  RouteMatch result;
  // Literal paths first, then templates in registration order; every route of the path is seen,
  // so that a wrong method learns which ones the path has.
  for (const bool templates : {false, true}) {
    for (const Route& r : routes_) {
      if (r.is_template() != templates) continue;
      std::map<std::string, std::string> params;
      if (templates ? !match_template(r.pattern, path, params) : r.pattern != path) continue;
      result.path_known = true;
      if (std::find(result.allowed.begin(), result.allowed.end(), r.method) == result.allowed.end())
        result.allowed.push_back(r.method);
      // The first route that fits wins; later ones only add to allowed. A literal path with only
      // GET does not hide a template's POST for the same path.
      if (r.method == method && !result.route) {
        result.route = &r;
        result.params = std::move(params);
      }
    }
  }
  return result;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must be present and valid, otherwise the percent sign is kept as it is: "%41"
    // gives 4 * 16 + 1 = 65, "A", while "100%" stays unchanged.
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void split_target(std::string_view target, std::string& path, std::vector<std::pair<std::string, std::string>>& query) {
  const auto q = target.find('?');
  // Without a "?" q is npos, and substr takes the whole target.
  path = percent_decode(target.substr(0, q), false);
  query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value. Only the
      // first "=" counts: "a=b=c" gives "a" and "b=c".
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        query.emplace_back(percent_decode(pair, true), "");
      } else {
        query.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
      }
    }
    // Needed to end the loop: npos + 1 wraps to 0 and would yield the same rest again.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
}

}  // namespace rag::http
