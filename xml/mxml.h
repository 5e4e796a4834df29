#pragma once
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <expat.h>

namespace MXML {

// The parser rejected the file. what() is empty: the fields say it all.
class SyntaxException : public std::domain_error {
 public:
  SyntaxException(std::int32_t error_code, std::int32_t byte_index, std::int32_t line, std::int32_t column);

  std::int32_t error_code;  // Expat's XML_Error, unchanged
  std::int32_t byte_index;  // -1 when the parser has no position
  std::int32_t line;        // first line is 1
  std::int32_t column;      // first column is 0
};

// Feeds the file to the prepared parser in pieces of 4096 bytes, the last one
// flagged final. Throws SyntaxException on a parse error. An exception that a
// handler records with fail_parse() (or throws) reaches the caller unchanged.
// The caller owns and frees the parser.
void parse_file(XML_Parser parser, const std::string& path);

// Called by a handler (which must never let an exception cross Expat's C
// frames): records the error, stops the parser, and has parse_file rethrow it
// unchanged once XML_Parse has returned. Only valid inside parse_file.
void fail_parse(std::exception_ptr error);

// Value of the first attribute named exactly `name`, or "" when there is none.
std::string get_attribute(const XML_Char** atts, const char* name);

}  // namespace MXML
