// The one argument convention of every ragctl command: options as "--name value" or
// "--name=value", "--" ending the options, "--help" on standard output with status 0, and
// usage errors (unknown option, missing value or operand) on standard error with status 2.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rag::cli {

//! One option: a flag when value_name is null, else an option that takes one value.
struct OptionSpec {
  const char* name;        //!< with its dashes: "--jobs"
  const char* value_name;  //!< "N"; nullptr for a flag
  std::string help;        //!< one line; more lines after "\n"
};

//! What a command takes, and the text its --help prints.
struct CommandSpec {
  const char* operands;     //!< the operands in the synopsis: "PATH...", "" for none
  std::string description;  //!< the paragraph after the synopsis in the command's --help
  std::vector<OptionSpec> options;
  std::size_t min_operands = 0;
  std::size_t max_operands = std::numeric_limits<std::size_t>::max();
};

//! The parsed arguments of one command.
struct Arguments {
  std::vector<std::string> operands;
  std::map<std::string, std::vector<std::string>> options;  //!< by name; a flag holds one ""

  bool has(const std::string& name) const { return options.contains(name); }
  //! The last value given for the option, if any.
  std::optional<std::string> value(const std::string& name) const;
  //! Every value given for the option, in order.
  std::vector<std::string> values(const std::string& name) const;
};

//! A usage error: shown on standard error with the synopsis; the command exits with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

//! Parses the arguments after the command's name; throws UsageError.
Arguments parse_arguments(const CommandSpec& spec, const std::vector<std::string>& args);

//! "usage: ragctl NAME OPERANDS [OPTIONS]" and, with details, the description and options.
std::string usage_text(const char* name, const CommandSpec& spec, bool details);

//! A positive integer option value; throws UsageError naming the option otherwise.
long long positive_integer(const Arguments& args, const std::string& name, long long fallback);

//! The --server option, else RAG_SERVER when set and not empty, else the local default.
std::string server_url(const Arguments& args);

//! The option line of --server, shared by the commands that talk to a running service.
OptionSpec server_option();

//! The option line of --data-dir, shared by the commands that read a data directory.
OptionSpec data_dir_option();

}  // namespace rag::cli
