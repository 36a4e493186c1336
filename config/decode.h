// Decoding of the configuration file's YAML text into a Config (private to config/). A pure
// function over bytes: no file access, no environment, no logging, no secret references. Safe to
// call from any thread. Fails with the YAML reader's error: a text or syntax error naming its line
// and column, or all conversion errors of the file in one message, each naming its line.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/base/result.h"

namespace config {

// Checks that `text` is UTF-8 made only of YAML's printable characters (YAML 1.2 section 5.1) with
// a byte order mark, if any, only at the very start.
base::Status ValidateYamlText(std::string_view text);

// The most nodes that the aliases of a document (merge keys included) may stand for in all.
inline constexpr std::size_t kMaxAliasNodes = 100000;

// Decodes the first YAML document of `text`; later documents are not parsed. An empty file or
// document gives a Config of zero values. A document whose aliases stand for more than
// kMaxAliasNodes nodes fails (kOverLimit) with "yaml: aliases stand for more than 100000 nodes"
// before it is resolved. Keys that name no setting are appended to `unknown_keys` when given: a key
// of a known section that is not one of its keys, or a top-level key that is no section (then
// only the section is reported, not what it holds); a key that is a collection or null names
// nothing and is passed over.
base::Result<Config> DecodeConfig(std::string_view text,
                                  std::vector<UnknownKey>* unknown_keys = nullptr);

}  // namespace config
