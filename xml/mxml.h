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
// flagged final (a file of a multiple of 4096 bytes ends with an empty final
// piece). Throws SyntaxException on a parse error. An exception that a handler
// records with fail_parse() reaches the caller unchanged, and no further piece
// is read. The file is closed before the call ends. The caller owns and frees
// the parser; its handlers and user data are left alone. Uses the parser and
// the file on the calling thread only.
void parse_file(XML_Parser parser, const std::string& path);

// Called by a handler (which must never let an exception cross Expat's C
// frames): records the error, stops the parser, and has parse_file rethrow it
// unchanged once XML_Parse has returned. The first recorded error wins; a null
// one is ignored. Outside parse_file (a handler called directly, no Expat
// frame in between) the error is rethrown at once.
void fail_parse(std::exception_ptr error);

// True once a handler of the current parse on this thread has called
// fail_parse. Expat may still deliver a callback or two after the stop (the end
// of an empty element): handlers must then do nothing.
bool parse_failed();

// Value of the first attribute named exactly `name`, or "" when there is none.
std::string get_attribute(const XML_Char** atts, const char* name);

// Test seam: when set, called with each piece's size and final flag just
// before it goes to XML_Parse. Null in the service.
extern void (*piece_observer)(int length, bool final);

}  // namespace MXML
