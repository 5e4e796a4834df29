#include "xml/mxml.h"

#include <cstring>
#include <fstream>

namespace MXML {

void (*piece_observer)(int length, bool final) = nullptr;

namespace {

// The parse running on this thread, so that a handler can hand its error to
// parse_file instead of throwing through Expat.
struct parse_record {
  XML_Parser parser;
  std::exception_ptr error;
};

thread_local parse_record* current_parse = nullptr;

// Makes a parse current for the length of one parse_file call; a handler may
// itself parse another file, so the outer record comes back afterwards.
class current_parse_scope {
 public:
  explicit current_parse_scope(parse_record& record) : outer_(current_parse) { current_parse = &record; }
  ~current_parse_scope() { current_parse = outer_; }
  current_parse_scope(const current_parse_scope&) = delete;
  current_parse_scope& operator=(const current_parse_scope&) = delete;

 private:
  parse_record* outer_;
};

constexpr int piece_size = 4096;

}  // namespace

SyntaxException::SyntaxException(std::int32_t error_code, std::int32_t byte_index, std::int32_t line,
                                 std::int32_t column)
    : std::domain_error(""), error_code(error_code), byte_index(byte_index), line(line), column(column) {}

void parse_file(XML_Parser parser, const std::string& path) {
  parse_record record{parser, nullptr};
  current_parse_scope scope(record);

  // Default text mode. Windows streams turn CR LF into LF and stop at a 0x1A
  // byte; Linux streams translate nothing, so the parser gets the file's bytes
  // unchanged (Expat treats both line ends alike). A file that cannot be
  // opened simply delivers no bytes: the parser then fails on an empty input.
  std::ifstream file(path);
  char buffer[piece_size];
  bool final = false;
  // Ends with the first short piece, which is flagged final: also when the
  // stream is in a failed state and reads nothing at all.
  while (!final) {
    file.read(buffer, piece_size);
    const int length = static_cast<int>(file.gcount());
    final = length < piece_size;
    if (piece_observer) piece_observer(length, final);
    const XML_Status status = XML_Parse(parser, buffer, length, final ? XML_TRUE : XML_FALSE);
    if (record.error) {
      file.close();
      std::rethrow_exception(record.error);
    }
    if (status == XML_STATUS_ERROR) {
      const auto error_code = static_cast<std::int32_t>(XML_GetErrorCode(parser));
      const auto byte_index = static_cast<std::int32_t>(XML_GetCurrentByteIndex(parser));
      const auto line = static_cast<std::int32_t>(XML_GetCurrentLineNumber(parser));
      const auto column = static_cast<std::int32_t>(XML_GetCurrentColumnNumber(parser));
      file.close();
      throw SyntaxException(error_code, byte_index, line, column);
    }
  }
  file.close();
}

void fail_parse(std::exception_ptr error) {
  if (!error) return;
  if (!current_parse) std::rethrow_exception(error);
  if (current_parse->error) return;
  current_parse->error = std::move(error);
  XML_StopParser(current_parse->parser, XML_FALSE);
}

bool parse_failed() { return current_parse && current_parse->error; }

std::string get_attribute(const XML_Char** atts, const char* name) {
  if (!atts) return {};
  for (; atts[0]; atts += 2) {
    if (std::strcmp(atts[0], name) == 0) return atts[1];
  }
  return {};
}

}  // namespace MXML
