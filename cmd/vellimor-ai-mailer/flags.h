// The service's command line: the single string option `config`, read with the rules of Go's flag
// package, which users of this service already know (one or two hyphens, "=value" or the next
// argument, "--" and the first non-option argument end the options). ParseFlags is a pure function:
// printing the usage or an error and choosing the exit status are left to the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailer {

inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError };

  Outcome outcome = Outcome::kRun;
  // kRun: the value of `config` (the default when the option is absent).
  std::string config_path;
  // kError: one line without its line feed, e.g. "flag provided but not defined: -nope".
  std::string error;
};

// `args` are the arguments after the program name. Arguments after the options are ignored.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The three-line usage text, naming `program` (the invocation path) in its first line.
std::string UsageText(std::string_view program);

}  // namespace mailer
