#include "cmd/vellimor-ai-mailer/flags.h"

#include <cstddef>
#include <optional>

namespace mailer {
namespace {

constexpr std::string_view kConfigFlag = "config";
constexpr std::string_view kCheckFlag = "check";
constexpr std::string_view kOnceFlag = "once";

// The spellings of a boolean's value that Go's strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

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

    if (name == kCheckFlag || name == kOnceFlag) {
      // A boolean takes its value only after "=": "-once false" is -once and then the first
      // non-option argument "false".
      std::optional<bool> on = has_value ? ParseBool(value) : true;
      if (!on) {
        return Failure("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      (name == kCheckFlag ? result.check : result.once) = *on;
      continue;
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
  if (result.check && result.once) return Failure("-check and -once cannot be used together");
  return result;
}

std::string UsageText(std::string_view program) {
  // Go lists the options in lexical order, a boolean without a type name.
  std::string text = "Usage of ";
  text += program;
  text += ":\n  -";
  text += kCheckFlag;
  text +=
      "\n    \tCheck the configuration, the IMAP login, the folders, the context pages and the "
      "chat API, then exit; changes nothing\n  -";
  text += kConfigFlag;
  text += " string\n    \tPath to configuration file (default \"";
  text += kDefaultConfigPath;  // a plain ASCII name: quoting it needs no escapes
  text += "\")\n  -";
  text += kOnceFlag;
  text +=
      "\n    \tRun one processing cycle, then exit (status 1 when the cycle or a message failed)\n";
  return text;
}

}  // namespace mailer
