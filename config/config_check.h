#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "xml/mxml.h"

// A second reading of a configuration file for the check mode: what the
// loader ignores or bends but a person probably meant. The loader itself
// keeps no record of that, so this pass follows its rules on its own.
// One thread at a time; touches no process-wide state.

struct config_note {
  std::int32_t line;  // first line is 1
  std::string text;
};

struct config_review {
  std::vector<config_note> warnings;  // in document order
  // The start tag that made the loader reject the file (its text is the
  // element's name), when there was one.
  std::optional<config_note> rejected;
};

// Never throws for the file's content; a file that cannot be read or parsed
// gives what was found up to there. May throw std::bad_alloc.
config_review review_config(const std::string& path);

// "line:column: the parser's message" for a file the reading frame rejected.
std::string syntax_error_text(const MXML::SyntaxException& e);

// " (did you mean \"service\"?)", or with a note that names are
// case-sensitive, or "" when `name` is like none of `known`.
std::string name_hint(const std::string& name, const std::vector<std::string>& known);

// The known name that `name` was probably meant to be ("" when none): the
// same name in another case, or one a typo or two away.
std::string meant_name(const std::string& name, const std::vector<std::string>& known);
