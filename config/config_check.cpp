/*
 * Reads a configuration file a second time with its own Expat parser and gathers what the loader
 * would skip or bend without a word. review_config passes each start and end tag to a
 * review_context, which moves through the same positions as the loader and keeps a stack of open
 * element names to tell children of <setting> from deeper elements. Each warning carries the
 * parser's current line. A root start tag other than setting is recorded as the rejection and
 * stops the parse. Unknown names get a hint from meant_name, which tries a case-insensitive match
 * before an edit distance of at most two.
 */
#include "config/config_check.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "config/config_number.h"
#include "config/config_parser.h"
#include "xml/mxml.h"

namespace {

// The names the loader acts on. Attributes outside these lists are reported as not read, and when
// several names are close the list order decides which one a hint names.
const std::vector<std::string> top_names{"service", "script", "queue"};
const std::vector<std::string> queue_attributes{"type",          "address", "stream", "group", "reclaim_after",
                                                "password_file", "role"};
const std::vector<std::string> service_attributes{"wake_interval", "worker_num"};
const std::vector<std::string> script_attributes{"path"};

// The cast to unsigned char keeps negative char values, such as the bytes of UTF-8 names, out of
// std::tolower, where they would be undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Edit distance where swapping two neighbours counts once ("worker_nmu").
std::size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j characters of b.
  // Row 0 and column 0 hold the cost of inserting or deleting all of them.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours reaches back two cells. For "nmu" against "num" the last two
      // letters cross, so the cost is d[i-2][j-2] + 1 = 1 instead of 2 for two substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string name_hint(const std::string& name, const std::vector<std::string>& known) {
  const std::string meant = meant_name(name, known);
  if (meant.empty()) return "";
  if (lower(meant) == lower(name)) return " (names are case-sensitive: did you mean \"" + meant + "\"?)";
  return " (did you mean \"" + meant + "\"?)";
}

namespace {

struct review_context {
  XML_Parser parser = nullptr;
  config_review* review = nullptr;
  // The loader's own position, with the same moves.
  enum { at_root, in_setting, in_service, in_script } position = at_root;
  std::vector<std::string> open;  // names of the open elements
  // For a root <setting>, open is empty when it starts, so setting_depth is 1. A direct child is
  // then seen while open holds only "setting".
  std::size_t setting_depth = 0;  // open.size() inside the setting element being read
  int services = 0;
  int scripts = 0;

  void warn(std::string text) {
    review->warnings.push_back({static_cast<std::int32_t>(XML_GetCurrentLineNumber(parser)), std::move(text)});
  }

  // The attributes of the element that are not among `known`.
  void unknown_attributes(const char* element, const XML_Char** atts, const std::vector<std::string>& known) {
    // atts alternates names and values and ends with a null name, so stepping by two visits each
    // name once.
    for (const XML_Char** a = atts; *a; a += 2) {
      const std::string name = *a;
      if (std::find(known.begin(), known.end(), name) == known.end())
        warn("attribute \"" + name + "\" of <" + element + "> is not read" + name_hint(name, known));
    }
  }

  void number(const XML_Char** atts, const char* name, std::uint64_t bound) {
    const std::string text = MXML::get_attribute(atts, name);
    if (text.empty()) return;  // the default, as documented
    const auto value = read_config_number(text);
    if (!value) {
      warn(std::string(name) + " \"" + text + "\" is not a number and is ignored");
      return;
    }
    std::string note;
    // A note is due whenever the text is not the plain digits of its value. For example "+3" is
    // read as 3, and "-1" is read as 18446744073709551615.
    if (text != std::to_string(*value)) note = std::string(name) + " \"" + text + "\" read as " + std::to_string(*value);
    if (*value < bound) {
      // A raise extends an existing note: "0x10" stops at the x, reads as 0, and gives "read as 0,
      // raised to 1". With no earlier note, the warning starts with the name and value, as in
      // "wake_interval 500 raised to 1000".
      note += note.empty() ? std::string(name) + " " + std::to_string(*value) : std::string(",");
      note += " raised to " + std::to_string(bound);
    }
    if (!note.empty()) warn(note);
  }

  void start(const XML_Char* name_text, const XML_Char** atts) {
    const std::string name = name_text;
    switch (position) {
      case at_root:
        if (name != "setting") {
          // XML_StopParser without resuming ends the parse, so no tag after the rejected one is
          // reviewed.
          review->rejected = config_note{static_cast<std::int32_t>(XML_GetCurrentLineNumber(parser)), name};
          XML_StopParser(parser, XML_FALSE);
          return;
        }
        position = in_setting;
        setting_depth = open.size() + 1;
        break;
      case in_setting:
        if (name == "service") {
          if (++services == 2)
            warn("a second <service> element: it sets both values again (an absent one to its default)");
          unknown_attributes("service", atts, service_attributes);
          number(atts, "wake_interval", min_wake_interval);
          number(atts, "worker_num", min_worker_num);
          position = in_service;
        } else if (name == "script") {
          if (++scripts == 2) warn("a second <script> element: its path replaces the first one's");
          unknown_attributes("script", atts, script_attributes);
          if (MXML::get_attribute(atts, "path").empty()) warn("<script> has no path: the script path is empty");
          position = in_script;
        } else if (name == "queue") {
          unknown_attributes("queue", atts, queue_attributes);
        } else if (open.size() == setting_depth) {
          const std::string hint = name_hint(name, top_names);
          warn("<" + name + "> under <setting> is not read" +
               (hint.empty() ? " (only <service>, <script> and <queue> are)" : hint));
        }
        break;
      case in_service:
      case in_script:
        if (name == "service" || name == "script")
          warn("<" + name + "> inside <" + open.back() + "> is not read");
        break;
    }
    // The push comes after the checks, so inside them open.back() and open.size() still describe
    // the parent.
    open.push_back(name);
  }

  void end(const XML_Char* name_text) {
    const std::string name = name_text;
    // The position moves back only on the name that set it. A nested <service> closing inside
    // <service> therefore returns to in_setting, and an inner <setting> closing returns to
    // at_root.
    if (!open.empty()) open.pop_back();
    if (position == in_setting && name == "setting") position = at_root;
    else if (position == in_service && name == "service") position = in_setting;
    else if (position == in_script && name == "script") position = in_setting;
  }
};

// Nothing may cross Expat's frames; a note that cannot be kept is lost.
void XMLCALL on_start(void* user_data, const XML_Char* name, const XML_Char** atts) {
  try {
    static_cast<review_context*>(user_data)->start(name, atts);
  } catch (...) {
  }
}

void XMLCALL on_end(void* user_data, const XML_Char* name) {
  try {
    static_cast<review_context*>(user_data)->end(name);
  } catch (...) {
  }
}

struct parser_free {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::string meant_name(const std::string& name, const std::vector<std::string>& known) {
  for (const auto& k : known)
    if (lower(k) == lower(name)) return k;
  // lower(name) is compared with k as written, and the first name within distance 2 in list order
  // wins. For example, "servce" is one deletion from "service".
  for (const auto& k : known)
    if (distance(lower(name), k) <= 2) return k;
  return "";
}

config_review review_config(const std::string& path) {
  config_review review;
  std::unique_ptr<XML_ParserStruct, parser_free> parser(XML_ParserCreate(nullptr));
  if (!parser) throw std::bad_alloc();
  review_context context;
  context.parser = parser.get();
  context.review = &review;
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  try {
    MXML::parse_file(parser.get(), path);
  } catch (const MXML::SyntaxException&) {
    // A stopped or broken parse: the loader has said what there is to say.
  }
  return review;
}

std::string syntax_error_text(const MXML::SyntaxException& e) {
  // The column is printed one higher than stored, so it counts from 1 like the line.
  return std::to_string(e.line) + ":" + std::to_string(e.column + 1) + ": " +
         XML_ErrorString(static_cast<XML_Error>(e.error_code));
}
