#include "cmd/vellimor-ai-mailer/flags.h"

#include <cstddef>

namespace mailer {
namespace {

constexpr std::string_view kConfigFlag = "config";

ParsedFlags Failure(std::string message) {
  ParsedFlags result;
  result.outcome = ParsedFlags::Outcome::kError;
  result.error = std::move(message);
  return result;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags result;
  result.config_path = std::string(kDefaultConfigPath);

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and anything not starting with a hyphen is the first non-option argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = 1;
    if (arg[1] == '-') {
      hyphens = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    ++i;

    bool has_value = false;
    std::string value;
    // The name is never empty here, so an '=' at its very start was refused above; the search
    // starts at 1 as Go's does, so "-a=b=c" gives the name "a" and the value "b=c".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    if (name != kConfigFlag) {
      if (name == "help" || name == "h") {
        result.outcome = ParsedFlags::Outcome::kHelp;
        return result;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    // A string option takes the next argument whatever it looks like ("-config -h" sets "-h").
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Failure("flag needs an argument: -" + name);
    result.config_path = std::move(value);
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -";
  text += kConfigFlag;
  text += " string\n    \tPath to configuration file (default \"";
  text += kDefaultConfigPath;  // a plain ASCII name: quoting it needs no escapes
  text += "\")\n";
  return text;
}

}  // namespace mailer
