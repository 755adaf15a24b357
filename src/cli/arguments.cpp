/*
 * Parses a subcommand's arguments against its CommandSpec and builds the usage text from the same
 * spec. parse_arguments sorts them into operands and a list of values per option, which value,
 * values, positive_integer and server_url then read. Bad input raises UsageError.
 */
#include "cli/arguments.hpp"

#include "cli/service_client.hpp"

#include <algorithm>
#include <cstdlib>

namespace rag::cli {

namespace {

// Names must match in full. The pointer leads into spec.options and is valid as long as that is.
const OptionSpec* find_option(const CommandSpec& spec, const std::string& name) {
  const auto it = std::find_if(spec.options.begin(), spec.options.end(),
                               [&](const OptionSpec& option) { return name == option.name; });
  return it == spec.options.end() ? nullptr : &*it;
}

//! The column where an option's help begins.
constexpr std::size_t kHelpColumn = 16;

std::string pad(std::string text) {
  // Keeps at least two spaces before the help: an 8-character head is filled to 16, a 15-character
  // one grows to 17.
  text.resize(std::max(text.size() + 2, kHelpColumn), ' ');
  return text;
}

// Called only when the count is out of range, so not too few means too many.
std::string operand_count_problem(const CommandSpec& spec, std::size_t given) {
  if (given < spec.min_operands) return std::string("missing operand: ") + spec.operands;
  return "unexpected operand";
}

}  // namespace

std::optional<std::string> Arguments::value(const std::string& name) const {
  const auto it = options.find(name);
  if (it == options.end() || it->second.empty()) return std::nullopt;
  // The last occurrence of a repeated option wins.
  return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& name) const {
  const auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

Arguments parse_arguments(const CommandSpec& spec, const std::vector<std::string>& args) {
  Arguments parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an operand. One such as "-5" must come after "--", or it is looked up as an
    // option.
    if (options_ended || arg == "-" || !arg.starts_with("-")) {
      parsed.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    const std::size_t equals = arg.find('=');
    // Without '=' equals is npos, and substr takes the whole argument.
    const std::string name = arg.substr(0, equals);
    const OptionSpec* option = find_option(spec, name);
    if (!option) throw UsageError("unknown option: " + name);
    if (!option->value_name) {
      if (equals != std::string::npos) throw UsageError(name + " takes no value");
      // A flag stores an empty string per occurrence, so value() tells that it was given.
      parsed.options[name].emplace_back();
    } else if (equals != std::string::npos) {
      parsed.options[name].push_back(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even with a leading dash.
      parsed.options[name].push_back(args[++i]);
    } else {
      throw UsageError(name + " needs a value: " + option->value_name);
    }
  }
  if (parsed.operands.size() < spec.min_operands || parsed.operands.size() > spec.max_operands)
    throw UsageError(operand_count_problem(spec, parsed.operands.size()));
  return parsed;
}

std::string usage_text(const char* name, const CommandSpec& spec, bool details) {
  std::string text = std::string("usage: ragctl ") + name;
  // An empty string means the command has no operands to show.
  if (*spec.operands) text += std::string(" ") + spec.operands;
  for (const OptionSpec& option : spec.options) {
    text += std::string(" [") + option.name;
    if (option.value_name) text += std::string(" ") + option.value_name;
    text += "]";
  }
  text += "\n";
  if (!details) return text;
  text += std::string("\n") + spec.description;
  if (!spec.options.empty()) text += "\noptions:\n";
  for (const OptionSpec& option : spec.options) {
    std::string head = std::string("  ") + option.name;
    if (option.value_name) head += std::string(" ") + option.value_name;
    head = pad(head);
    std::string help = option.help;
    // Indents each further line of a help text to the help column.
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, std::string(kHelpColumn, ' '));
    text += head + help + "\n";
  }
  text += pad("  --help") + "show this help\n";
  return text;
}

long long positive_integer(const Arguments& args, const std::string& name, long long fallback) {
  const std::optional<std::string> text = args.value(name);
  if (!text) return fallback;
  char* end = nullptr;
  // "12x" leaves end at the "x" and is refused; 0 and -3 fail the range test.
  const long long value = std::strtoll(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || value < 1) throw UsageError(name + " needs a positive integer: " + *text);
  return value;
}

std::string server_url(const Arguments& args) {
  // An empty `--server=` still counts as given, whereas an empty RAG_SERVER falls through to the
  // default.
  if (auto given = args.value("--server")) return *given;
  if (const char* env = std::getenv("RAG_SERVER"); env && *env) return env;
  return kDefaultServer;
}

OptionSpec server_option() {
  return {"--server", "URL", "the service (default RAG_SERVER, else http://127.0.0.1:8002)"};
}

OptionSpec data_dir_option() {
  // usage_text aligns the part after the line break.
  return {"--data-dir", "D",
          "the data directory (default RAG_DATA_DIR, else storage.data_dir of the\nconfiguration, "
          "else the working directory)"};
}

}  // namespace rag::cli
