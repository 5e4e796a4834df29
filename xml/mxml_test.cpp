/*
 * Tests parse_file, fail_parse, parse_failed and get_attribute from MXML against real files
 * written into a fresh temporary folder. The fixture builds an Expat parser whose element handlers
 * append "<name" and "/name" to a recorder. It also installs piece_observer to log each piece's
 * length and final flag in a global vector, and TearDown sets the observer back to null. Cases
 * cover piece splitting around 4096 bytes, the codes and positions of bad documents, and a
 * handler's error passing through unchanged while later callbacks are ignored.
 */
#include "xml/mxml.h"
#include "tests/support/expat_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using piece = std::pair<int, bool>;  // length, final
// Global because piece_observer is a plain function pointer, so the capture-less observer can
// reach no other state; SetUp clears it for each case.
std::vector<piece> pieces_seen;

// What the handlers saw, in document order.
struct recorder {
  std::vector<std::string> events;
  // Empty by default, which no element name equals, so nothing fails unless a case sets it.
  std::string fail_on_start;  // element whose start tag fails the parse
  std::exception_ptr failure;
  // Overwritten at every start tag, so it is "" after a tag without a path attribute.
  std::string last_path;      // value of the path attribute of the last start tag
};

// Returns first once the parse has failed, so callbacks that Expat delivers after the stop record
// nothing; a matching name then records the failure and stops the parser.
void XMLCALL record_start(void* data, const XML_Char* name, const XML_Char** atts) {
  if (MXML::parse_failed()) return;
  auto& r = *static_cast<recorder*>(data);
  r.events.push_back(std::string("<") + name);
  r.last_path = MXML::get_attribute(atts, "path");
  if (r.fail_on_start == name) MXML::fail_parse(r.failure);
}

// The same guard covers the end of an empty element whose start tag failed the parse, which
// arrives after the stop.
void XMLCALL record_end(void* data, const XML_Char* name) {
  if (MXML::parse_failed()) return;
  static_cast<recorder*>(data)->events.push_back(std::string("/") + name);
}

// Lets unique_ptr free the parser with XML_ParserFree, also when a case resets it to a new one.
struct parser_free {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

class ParseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Two random numbers make the folder name; create_directories does not fail if it already
    // exists.
    dir_ = fs::temp_directory_path() / ("qm_xml_test_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    parser_.reset(XML_ParserCreate(nullptr));
    ASSERT_TRUE(parser_);
    XML_SetUserData(parser_.get(), &rec_);
    XML_SetElementHandler(parser_.get(), record_start, record_end);
    pieces_seen.clear();
    // A capture-less lambda converts to the function pointer that piece_observer holds.
    MXML::piece_observer = [](int length, bool final) { pieces_seen.emplace_back(length, final); };
  }
  void TearDown() override {
    MXML::piece_observer = nullptr;
    std::error_code ignored;
    // Gives the owner full rights to the folder before removing it; errors are ignored so teardown
    // itself never fails.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Binary mode writes the bytes unchanged, CR LF and NUL included; the stream closes when out
  // leaves scope, before any parse reads the file.
  std::string write(const std::string& bytes, const std::string& name = "doc.xml") {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Any other exception type passes through to the case; when nothing is thrown, it records a
  // failure and returns an all-zero exception so the caller's checks still run.
  MXML::SyntaxException parse_expecting_error(const std::string& path) {
    try {
      MXML::parse_file(parser_.get(), path);
    } catch (const MXML::SyntaxException& e) {
      return e;
    }
    ADD_FAILURE() << "no SyntaxException for " << path;
    return MXML::SyntaxException(0, 0, 0, 0);
  }

  fs::path dir_;
  recorder rec_;
  std::unique_ptr<XML_ParserStruct, parser_free> parser_;
};

using testing_support::empty_input_byte_index;

// A well-formed document of exactly `size` bytes: <r> padded with a comment.
std::string document_of_size(std::size_t size) {
  // For example, 4096 gives 7 + 4082 'x' + 7 bytes; the size must be at least 14, the length of
  // head and tail together.
  const std::string head = "<r><!--", tail = "--></r>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ParseFileTest, MissingFileIsNoElementsWithEmptyWhat) {
  const auto e = parse_expecting_error((dir_ / "absent.xml").string());
  EXPECT_EQ(e.error_code, XML_ERROR_NO_ELEMENTS);
  EXPECT_EQ(e.byte_index, empty_input_byte_index());
  EXPECT_EQ(e.line, 1);
  EXPECT_EQ(e.column, 0);
  EXPECT_STREQ(e.what(), "");
  EXPECT_EQ(pieces_seen, (std::vector<piece>{{0, true}}));
}

TEST_F(ParseFileTest, EmptyFileAndDirectoryAreLikeMissing) {
  for (const auto& path : {write(""), dir_.string()}) {
    SCOPED_TRACE(path);
    // A new parser for each path, since the previous one has already taken a final piece.
    parser_.reset(XML_ParserCreate(nullptr));
    pieces_seen.clear();
    const auto e = parse_expecting_error(path);
    EXPECT_EQ(e.error_code, XML_ERROR_NO_ELEMENTS);
    EXPECT_EQ(e.byte_index, empty_input_byte_index());
    EXPECT_EQ(pieces_seen, (std::vector<piece>{{0, true}}));
  }
}

TEST_F(ParseFileTest, UnreadableFileIsLikeMissing) {
  const auto path = write("<r/>");
  fs::permissions(path, fs::perms::none);
  // Skips when the file still opens without permissions, since the case would then not test an
  // unreadable file.
  if (std::ifstream(path).is_open()) GTEST_SKIP() << "permissions do not stop this user";
  EXPECT_EQ(parse_expecting_error(path).error_code, XML_ERROR_NO_ELEMENTS);
}

TEST_F(ParseFileTest, ExceptionIsCopyableAndCaughtAsItsBases) {
  const MXML::SyntaxException original(9, 12, 2, 4);
  const MXML::SyntaxException copy = original;
  EXPECT_EQ(copy.error_code, 9);
  EXPECT_EQ(copy.byte_index, 12);
  EXPECT_EQ(copy.line, 2);
  EXPECT_EQ(copy.column, 4);
  try {
    throw copy;
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

struct size_case {
  std::size_t size;
  std::vector<piece> pieces;
};

void PrintTo(const size_case& c, std::ostream* out) { *out << c.size << " bytes"; }

class PieceTest : public ParseFileTest, public ::testing::WithParamInterface<size_case> {};

TEST_P(PieceTest, FileGoesInPiecesOf4096WithTheShortOneFinal) {
  const auto& c = GetParam();
  MXML::parse_file(parser_.get(), write(document_of_size(c.size)));
  EXPECT_EQ(pieces_seen, c.pieces);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"<r", "/r"}));
}

// 4097 gives a full piece and a final 1-byte piece; 4096 and 8192 read no short piece until an
// empty final one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PieceTest,
    ::testing::Values(size_case{4095, {{4095, true}}}, size_case{4096, {{4096, false}, {0, true}}},
                      size_case{4097, {{4096, false}, {1, true}}},
                      size_case{8192, {{4096, false}, {4096, false}, {0, true}}}));

struct bad_document {
  const char* name;
  std::string text;
  XML_Error code;
  std::vector<std::string> events;  // what the handlers saw before the error
};

void PrintTo(const bad_document& c, std::ostream* out) { *out << c.name; }

class BadDocumentTest : public ParseFileTest, public ::testing::WithParamInterface<bad_document> {};

TEST_P(BadDocumentTest, FailsWithTheParsersCodeAfterHandlingWhatCameBefore) {
  const auto& c = GetParam();
  const auto e = parse_expecting_error(write(c.text));
  EXPECT_EQ(e.error_code, c.code);
  EXPECT_EQ(rec_.events, c.events);
}

// second_root and text_after_root finish <a/> before the junk. truncated still has <a> open at the
// end of the input. binary is 11 bytes with a NUL and fails on its first token, so nothing is
// handled. entity_expansion nests nine entity levels, each expanding ten times, so the attribute
// would be 40 × 10^8 characters; Expat's amplification limit stops the parse before any element is
// handled.
INSTANTIATE_TEST_SUITE_P(
    Documents, BadDocumentTest,
    ::testing::Values(
        bad_document{"second_root", "<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, {"<a", "/a"}},
        bad_document{"text_after_root", "<a></a>\nmore", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, {"<a", "/a"}},
        bad_document{"truncated", "<a><b/>", XML_ERROR_NO_ELEMENTS, {"<a", "<b", "/b"}},
        bad_document{"mismatched", "<a><b></a>", XML_ERROR_TAG_MISMATCH, {"<a", "<b"}},
        bad_document{"binary", std::string("\x00\xff\x13\x80garbage", 11), XML_ERROR_INVALID_TOKEN, {}},
        bad_document{"entity_expansion",
                     "<!DOCTYPE a [<!ENTITY a0 '0123456789012345678901234567890123456789'>"
                     "<!ENTITY a1 '&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;&a0;'>"
                     "<!ENTITY a2 '&a1;&a1;&a1;&a1;&a1;&a1;&a1;&a1;&a1;&a1;'>"
                     "<!ENTITY a3 '&a2;&a2;&a2;&a2;&a2;&a2;&a2;&a2;&a2;&a2;'>"
                     "<!ENTITY a4 '&a3;&a3;&a3;&a3;&a3;&a3;&a3;&a3;&a3;&a3;'>"
                     "<!ENTITY a5 '&a4;&a4;&a4;&a4;&a4;&a4;&a4;&a4;&a4;&a4;'>"
                     "<!ENTITY a6 '&a5;&a5;&a5;&a5;&a5;&a5;&a5;&a5;&a5;&a5;'>"
                     "<!ENTITY a7 '&a6;&a6;&a6;&a6;&a6;&a6;&a6;&a6;&a6;&a6;'>"
                     "<!ENTITY a8 '&a7;&a7;&a7;&a7;&a7;&a7;&a7;&a7;&a7;&a7;'>]>"
                     "<a x='&a8;'/>",
                     XML_ERROR_AMPLIFICATION_LIMIT_BREACH,
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParseFileTest, SyntaxErrorInTheSecondPieceComesAfterTheHandlersOfBoth) {
  // "<r><one/><!--" is 13 bytes, so the first 4096-byte piece ends inside the comment and the
  // start tags of <two/> and <three> come in the second piece.
  std::string text = "<r><one/><!--" + std::string(4096, 'x') + "--><two/><three>";
  const auto error_at = text.size();
  text += "</r>";
  const auto e = parse_expecting_error(write(text));
  EXPECT_EQ(e.error_code, XML_ERROR_TAG_MISMATCH);
  // error_at is the offset of "</r>", which closes r while three is open; the reported index is 2
  // past it.
  EXPECT_EQ(e.byte_index, static_cast<std::int32_t>(error_at) + 2);  // after "</"
  EXPECT_EQ(e.line, 1);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"<r", "<one", "/one", "<two", "/two", "<three"}));
  // The text is 4129 bytes, so the second and final piece is 33 bytes.
  EXPECT_EQ(pieces_seen, (std::vector<piece>{{4096, false}, {static_cast<int>(text.size()) - 4096, true}}));
}

TEST_F(ParseFileTest, PositionCountsTheFilesOwnBytes) {
  // No text-mode translation on Linux: CR LF stays two bytes.
  const auto e = parse_expecting_error(write("<a>\r\n<b>\r\n</a>"));
  EXPECT_EQ(e.error_code, XML_ERROR_TAG_MISMATCH);
  EXPECT_EQ(e.line, 3);
#ifdef _WIN32
  EXPECT_EQ(e.byte_index, 8 + 2);
#else
  EXPECT_EQ(e.byte_index, 10 + 2);
#endif
}

// Not derived from std::exception, so only its own type can catch it.
struct handler_error {
  int code;
};

TEST_F(ParseFileTest, HandlerErrorOnFirstStartTagStopsAndReachesTheCallerUnchanged) {
  rec_.fail_on_start = "first";
  rec_.failure = std::make_exception_ptr(handler_error{42});
  // The address of the object held by rec_.failure, against which the caught object is compared.
  const handler_error* recorded = nullptr;
  try {
    std::rethrow_exception(rec_.failure);
  } catch (const handler_error& e) {
    recorded = &e;
  }
  // The file is 12303 bytes, but the failure happens in the first 4096-byte piece, so only that
  // piece is read.
  const auto path = write("<first/><r>" + std::string(3 * 4096, ' ') + "</r>");
  try {
    MXML::parse_file(parser_.get(), path);
    FAIL() << "no exception";
  } catch (const handler_error& e) {
    EXPECT_EQ(e.code, 42);
    EXPECT_EQ(&e, recorded);
  }
  // Expat calls the end handler of the empty element after the stop; it did
  // nothing, and no further piece was read.
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"<first"}));
  EXPECT_EQ(pieces_seen, (std::vector<piece>{{4096, false}}));
  // False again after parse_file returns, because the scope restored the outer record, which here
  // is none.
  EXPECT_FALSE(MXML::parse_failed());
}

TEST_F(ParseFileTest, HandlerErrorInTheFinalPieceIsNotASyntaxError) {
  rec_.fail_on_start = "late";
  rec_.failure = std::make_exception_ptr(std::runtime_error("late"));
  // <late/> starts at offset 5003, inside the second piece of 918 bytes, which is the final one;
  // the handler's error still wins over any parser error.
  const auto path = write("<r>" + std::string(5000, ' ') + "<late/></r>");
  EXPECT_THROW(MXML::parse_file(parser_.get(), path), std::runtime_error);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"<r", "<late"}));
}

TEST_F(ParseFileTest, HugeFileAndMegabyteAttributePassThrough) {
  const std::string value(1 << 20, 'v');
  // 9437203 bytes: 2304 full pieces and a final 19-byte piece, so size / 4096 + 1 pieces; the same
  // formula holds for an exact multiple, whose last piece is empty.
  const auto text = "<r>" + std::string(8 << 20, 'x') + "<s path='" + value + "'/></r>";
  MXML::parse_file(parser_.get(), write(text));
  EXPECT_EQ(rec_.last_path, value);
  EXPECT_EQ(pieces_seen.size(), text.size() / 4096 + 1);
  EXPECT_TRUE(pieces_seen.back().second);
}

// No parse is current here, so fail_parse rethrows at once; a null error is ignored even then.
TEST(FailParseTest, OutsideAParseTheErrorIsThrownAtOnce) {
  EXPECT_FALSE(MXML::parse_failed());
  EXPECT_THROW(MXML::fail_parse(std::make_exception_ptr(handler_error{1})), handler_error);
  EXPECT_NO_THROW(MXML::fail_parse(nullptr));
}

struct attribute_case {
  // Name and value pairs; each case appends the terminating null before the call.
  std::vector<const XML_Char*> atts;
  const char* name;
  std::string value;
};

void PrintTo(const attribute_case& c, std::ostream* out) { *out << c.name; }

class GetAttributeTest : public ::testing::TestWithParam<attribute_case> {};

TEST_P(GetAttributeTest, ValueOfTheFirstExactName) {
  auto atts = GetParam().atts;
  atts.push_back(nullptr);
  EXPECT_EQ(MXML::get_attribute(atts.data(), GetParam().name), GetParam().value);
}

// Matching is exact and case-sensitive, so neither "Path", a prefix, a longer name nor "x:path"
// matches. With duplicates the first value wins; empty values and surrounding spaces come back as
// they are, and an empty list gives "".
INSTANTIATE_TEST_SUITE_P(Cases, GetAttributeTest,
                         ::testing::Values(attribute_case{{"name", "n", "path", "job.lua"}, "path", "job.lua"},
                                           attribute_case{{"name", "n", "path", "job.lua"}, "Path", ""},
                                           attribute_case{{"name", "n", "path", "job.lua"}, "pat", ""},
                                           attribute_case{{"name", "n", "path", "job.lua"}, "paths", ""},
                                           attribute_case{{"x:path", "a", "path", "b"}, "path", "b"},
                                           attribute_case{{"path", "first", "path", "second"}, "path", "first"},
                                           attribute_case{{"path", ""}, "path", ""},
                                           attribute_case{{"a", " 2 "}, "a", " 2 "},
                                           attribute_case{{}, "path", ""}));

}  // namespace
