#include "config/config_parser.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "config/config_number.h"
#include "xml/mxml.h"

#if defined(__clang__) && __clang_major__ < 15
// Older clang cannot run libstdc++ 12's std::string constructor at compile
// time; the record is then initialized before main like any other global.
service_config configuration;
#else
constinit service_config configuration;
#endif

namespace {

constexpr std::uint64_t default_wake_interval = 1000;
constexpr std::uint64_t default_worker_num = 5;
constexpr std::uint64_t min_reclaim_after = 1000;
constexpr std::uint64_t default_reclaim_after = 60000;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Written by hand because stream extraction stores 0 or the maximum on
// failure, and the field must then stay as it was.
std::optional<std::uint64_t> read_config_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::uint64_t max = UINT64_MAX;
  std::uint64_t value = 0;
  bool any_digit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  return negative ? 0 - value : value;
}

namespace {

// Empty (or absent) sets the default; otherwise a number replaces the field
// and anything else leaves it. The lower bound holds in every case.
void read_field(const std::string& text, std::uint64_t& field, std::uint64_t fallback, std::uint64_t lower_bound) {
  if (text.empty()) {
    field = fallback;
  } else if (const auto number = read_config_number(text)) {
    field = *number;
  }
  if (field < lower_bound) field = lower_bound;
}

bool same_name(const XML_Char* name, const char* expected) { return std::strcmp(name, expected) == 0; }

// Like service, a queue element sets every value it holds, absent or empty
// ones to their defaults. It leaves the position alone: to a file without
// it, the loader reads as it always did.
void read_queue(const XML_Char** atts, queue_config& queue) {
  const auto text = [atts](const char* name, const char* fallback) {
    std::string value = MXML::get_attribute(atts, name);
    return value.empty() ? std::string(fallback) : value;
  };
  queue.type = text("type", "memory");
  queue.address = text("address", "127.0.0.1:6379");
  queue.stream = text("stream", "quillmoor");
  queue.group = text("group", "quillmoor");
  read_field(MXML::get_attribute(atts, "reclaim_after"), queue.reclaim_after, default_reclaim_after,
             min_reclaim_after);
  queue.password_file = MXML::get_attribute(atts, "password_file");
  queue.role = text("role", "both");
}

struct parser_free {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

// Each handler runs inside Expat's C frames: whatever it throws goes through
// MXML::fail_parse, and once a parse has failed, later callbacks are ignored.

void XMLCALL config_start_element(void* user_data, const XML_Char* name, const XML_Char** atts) {
  if (MXML::parse_failed()) return;
  try {
    auto& context = *static_cast<config_parse_context*>(user_data);
    switch (context.position) {
      case config_parse_context::at_root:
        if (!same_name(name, "setting")) throw load_exception("only \"setting\" could exist at root");
        context.position = config_parse_context::in_setting;
        break;
      case config_parse_context::in_setting:
        if (same_name(name, "service")) {
          read_field(MXML::get_attribute(atts, "wake_interval"), context.config->wake_interval,
                     default_wake_interval, min_wake_interval);
          read_field(MXML::get_attribute(atts, "worker_num"), context.config->worker_num, default_worker_num,
                     min_worker_num);
          context.position = config_parse_context::in_service;
        } else if (same_name(name, "script")) {
          context.config->script_path = MXML::get_attribute(atts, "path");
          context.position = config_parse_context::in_script;
        } else if (same_name(name, "queue")) {
          read_queue(atts, context.config->queue);
        }
        break;
      case config_parse_context::in_service:
      case config_parse_context::in_script:
        break;
    }
  } catch (...) {
    MXML::fail_parse(std::current_exception());
  }
}

void XMLCALL config_end_element(void* user_data, const XML_Char* name) {
  if (MXML::parse_failed()) return;
  auto& context = *static_cast<config_parse_context*>(user_data);
  switch (context.position) {
    case config_parse_context::in_setting:
      if (same_name(name, "setting")) context.position = config_parse_context::at_root;
      break;
    case config_parse_context::in_service:
      if (same_name(name, "service")) context.position = config_parse_context::in_setting;
      break;
    case config_parse_context::in_script:
      if (same_name(name, "script")) context.position = config_parse_context::in_setting;
      break;
    case config_parse_context::at_root:
      break;
  }
}

void XMLCALL config_character_data(void*, const XML_Char*, int) {}

void load_config(const std::string& path) {
  // No encoding name: the document's declaration or byte order mark decides.
  std::unique_ptr<XML_ParserStruct, parser_free> parser(XML_ParserCreate(nullptr));
  if (!parser) throw std::bad_alloc();

  config_parse_context context;
  context.position = config_parse_context::at_root;
  context.config = &configuration;

  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), config_start_element, config_end_element);
  XML_SetCharacterDataHandler(parser.get(), config_character_data);

  // On any exception the parser is freed on the way out and the same
  // exception object travels on.
  MXML::parse_file(parser.get(), path);
}
