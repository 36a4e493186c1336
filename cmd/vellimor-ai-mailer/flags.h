// The service's command line: the string option `config` and the boolean options `check` and
// `once`, read with the rules of Go's flag package, which users of this service already know (one
// or two hyphens, "=value" or the next argument for a string, "=value" only for a boolean, "--" and
// the first non-option argument end the options). ParseFlags is a pure function: printing the usage
// or an error and choosing the exit status are left to the caller.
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
  // kRun: what to do instead of serving: report whether the set-up works (`check`), or run one
  // processing cycle and exit (`once`). Never both: that is a kError.
  bool check = false;
  bool once = false;
  // kError: one line without its line feed, e.g. "flag provided but not defined: -nope".
  std::string error;
};

// `args` are the arguments after the program name. Arguments after the options are ignored.
ParsedFlags ParseFlags(const std::vector<std::string>& args);

// The usage text (two lines per option), naming `program` (the invocation path) in its first line.
std::string UsageText(std::string_view program);

}  // namespace mailer
