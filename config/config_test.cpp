/*
 * Tests the configuration loader at two levels. NumberRuleTest calls config_start_element directly
 * with a hand-built context and attribute list, so the number rule and its bounds are checked
 * without a file. The ConfigFileTest fixtures write a file into a fresh temporary directory, run
 * load_config, and then read the process-wide configuration record, which SetUp resets before each
 * test. Document cases check what the record holds after a load, a rejection or a syntax error.
 * Queue cases check every field of the queue element.
 */
#include "config/config_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "xml/mxml.h"
#include "tests/support/expat_index.h"

namespace {

namespace fs = std::filesystem;

// Equals 2^64 - 1: the value that "-1" wraps to and the largest number the rule accepts.
constexpr std::uint64_t max = UINT64_MAX;

// ---- The number rule, through the service element's handler ----

struct number_case {
  std::optional<std::string> text;  // both attributes carry it; nullopt: both absent
  std::uint64_t worker_num;         // from 7
  std::uint64_t wake_interval;      // from 4321
};

// Shows the attribute text, or "(absent)", when gtest prints a failing parameter.
void PrintTo(const number_case& c, std::ostream* out) {
  *out << (c.text ? "\"" + *c.text + "\"" : std::string("(absent)"));
}

class NumberRuleTest : public ::testing::TestWithParam<number_case> {};

TEST_P(NumberRuleTest, ServiceAttributesAreReadLenientlyAndBounded) {
  const auto& c = GetParam();
  service_config record;
  // The start values 7 and 4321 are neither defaults nor bounds, so the result shows whether a
  // field was kept, defaulted or replaced.
  record.worker_num = 7;
  record.wake_interval = 4321;
  config_parse_context context;
  // in_setting is the only position in which a service start tag is read.
  context.position = config_parse_context::in_setting;
  context.config = &record;
  std::vector<const XML_Char*> atts;
  // Name-value pairs closed by a null entry, the shape Expat passes to start handlers. The
  // pointers into c.text stay valid for the whole test.
  if (c.text) atts = {"worker_num", c.text->c_str(), "wake_interval", c.text->c_str()};
  atts.push_back(nullptr);

  config_start_element(&context, "service", atts.data());

  EXPECT_EQ(record.worker_num, c.worker_num);
  EXPECT_EQ(record.wake_interval, c.wake_interval);
  // The position moves to in_service even when neither number was read.
  EXPECT_EQ(context.position, config_parse_context::in_service);
}

// worker_num is raised to at least 1 and wake_interval to at least 1000, so "999" gives 999 and
// 1000. "-1000" wraps to 2^64 - 1000 = 18446744073709550616, and "-18446744073709551615" wraps to
// 1. For "18446744073709551616", the last digit fails the overflow test because
// 1844674407370955161 is above (2^64 - 1 - 6) / 10 = 1844674407370955160. Nothing is read, so 7
// and 4321 stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumberRuleTest,
    ::testing::Values(
        number_case{"12", 12, 1000}, number_case{"60000", 60000, 60000}, number_case{"0", 1, 1000},
        number_case{"999", 999, 1000}, number_case{"1000", 1000, 1000},
        // lenient forms
        number_case{" 2500 ms", 2500, 2500}, number_case{"\t\n\v\f\r 2500", 2500, 2500},
        number_case{"+3", 3, 1000}, number_case{"3.9", 3, 1000}, number_case{"1,000", 1, 1000},
        number_case{"0x10", 1, 1000}, number_case{"000000000000000000000000042", 42, 1000},
        // a minus sign negates modulo 2^64
        number_case{"-1", max, max}, number_case{"-0", 1, 1000},
        number_case{"-1000", 18446744073709550616u, 18446744073709550616u},
        number_case{"-18446744073709551615", 1, 1000},
        // the largest value, and no number just past it
        number_case{"18446744073709551615", max, max}, number_case{"18446744073709551616", 7, 4321},
        number_case{"99999999999999999999", 7, 4321}, number_case{"-18446744073709551616", 7, 4321},
        // no number: the field keeps its value
        number_case{"-", 7, 4321}, number_case{"+", 7, 4321}, number_case{"   ", 7, 4321},
        number_case{"abc", 7, 4321}, number_case{"+-3", 7, 4321}, number_case{"- 3", 7, 4321},
        number_case{"\xC2\xA0" "5", 7, 4321},
        // empty or absent: the defaults
        number_case{"", 5, 1000}, number_case{std::nullopt, 5, 1000}));

// ---- Whole files through load_config ----

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // load_config writes into the global record and never resets it, so each test starts from a
    // fresh default record.
    configuration = service_config{};
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("qm_config_test_" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(dir_, ignored);
  }
  std::string write(const std::string& bytes) {
    const fs::path path = dir_ / "config.xml";
    std::ofstream out(path, std::ios::binary);
    // Writes the exact bytes with no newline translation, which the UTF-16 and binary cases depend
    // on.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  fs::path dir_;
};

enum class outcome { loaded, rejected, syntax_error };

// What a file must leave in the record, and how its load must end. result defaults to loaded.
struct document_case {
  const char* name;
  std::string text;
  std::uint64_t wake_interval;
  std::uint64_t worker_num;
  std::string script_path;
  outcome result = outcome::loaded;
  int error_code = 0;  // for syntax_error
};

void PrintTo(const document_case& c, std::ostream* out) { *out << c.name; }

class DocumentTest : public ConfigFileTest, public ::testing::WithParamInterface<document_case> {};

// The record is checked whatever the outcome, because a failed load keeps what was read before the
// failure.
TEST_P(DocumentTest, LeavesTheRecord) {
  const auto& c = GetParam();
  const auto path = write(c.text);
  outcome result = outcome::loaded;
  try {
    load_config(path);
  } catch (const load_exception& e) {
    result = outcome::rejected;
    // The root rule is the only load_exception that config_start_element throws, so every
    // rejection carries this message.
    EXPECT_STREQ(e.what(), "only \"setting\" could exist at root");
  } catch (const MXML::SyntaxException& e) {
    result = outcome::syntax_error;
    EXPECT_EQ(e.error_code, c.error_code);
    // A syntax error carries its reason in error_code and leaves what() empty.
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(configuration.wake_interval, c.wake_interval);
  EXPECT_EQ(configuration.worker_num, c.worker_num);
  EXPECT_EQ(configuration.script_path, c.script_path);
}

std::string utf16le_with_bom(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Short names for the outcomes in the case list below.
constexpr auto rejected = outcome::rejected;
constexpr auto syntax_error = outcome::syntax_error;

// In names_are_exact, the parser is created without namespace processing, so <x:service> arrives
// as "x:service" and matches nothing. In nested_service_only_outer_read, the inner </service>
// already returns to in_setting, so the outer end tag changes nothing and a later <script> is
// read. In inner_setting_closes_root, the inner </setting> returns to at_root, so the next start
// tag is rejected and worker_num stays 5. In second_service_sets_both_again, the absent worker_num
// is empty and resets to 5.
INSTANTIATE_TEST_SUITE_P(
    Files, DocumentTest,
    ::testing::Values(
        document_case{"empty_setting", "<setting/>", 1000, 5, ""},
        document_case{"below_bounds",
                      "<setting><service wake_interval='250' worker_num='0'/><script path='job.lua'/></setting>",
                      1000, 1, "job.lua"},
        document_case{"plain_values", "<setting><service wake_interval='60000' worker_num='12'/></setting>", 60000,
                      12, ""},
        document_case{"empty_values", "<setting><service wake_interval='' worker_num=''/></setting>", 1000, 5, ""},
        document_case{"lenient_values",
                      "<setting><service wake_interval=' 2500 ms' worker_num='3.9'/></setting>", 2500, 3, ""},
        document_case{"minus_one", "<setting><service wake_interval='-1' worker_num='-1'/></setting>", max, max,
                      ""},
        document_case{"tab_by_reference", "<setting><service worker_num='&#9;42'/></setting>", 1000, 42, ""},
        document_case{"entity_value",
                      "<!DOCTYPE setting [<!ENTITY n '7'>]><setting><service worker_num='&n;'/></setting>", 1000,
                      7, ""},
        document_case{"no_number_keeps_earlier",
                      "<setting><service worker_num='8'/><service wake_interval='3000' worker_num='abc'/></setting>",
                      3000, 8, ""},
        document_case{"no_number_keeps_initial", "<setting><service worker_num='-'/></setting>", 1000, 5, ""},
        document_case{"second_service_sets_both_again",
                      "<setting><service worker_num='8'/><service wake_interval='2000'/></setting>", 2000, 5, ""},
        document_case{"last_script_wins", "<setting><script path='a.lua'/><script path='b.lua'/></setting>", 1000,
                      5, "b.lua"},
        document_case{"script_without_path_empties",
                      "<setting><script path='a.lua'/><script name='b.lua'/></setting>", 1000, 5, ""},
        document_case{"names_are_exact",
                      "<setting><Service worker_num='2'/><services worker_num='3'/>"
                      "<x:service xmlns:x='u' worker_num='4'/><Script path='a.lua'/></setting>",
                      1000, 5, ""},
        document_case{"ignored_attributes_and_text",
                      "<setting wake_interval='5000' worker_num='9'>text<service foo='1' Worker_num='7' "
                      "worker_num='4'>text</service><script Path='q.lua' path='p.lua'>text</script></setting>",
                      1000, 4, "p.lua"},
        document_case{"prolog_comments_and_instructions",
                      "<?xml version='1.0'?>\r\n<!-- c -->\r\n<?pi x?>\r\n<setting>\r\n<service "
                      "worker_num='6'/>\r\n</setting>\r\n",
                      1000, 6, ""},
        document_case{"service_inside_other_element",
                      "<setting><group><service worker_num='2'/></group></setting>", 1000, 2, ""},
        document_case{"script_inside_service_ignored",
                      "<setting><service><script path='a.lua'/></service></setting>", 1000, 5, ""},
        document_case{"nested_service_only_outer_read",
                      "<setting><service worker_num='2'><service worker_num='9'/></service></setting>", 1000, 2,
                      ""},
        document_case{"after_nested_service_back_in_setting",
                      "<setting><service worker_num='2'><service/></service><script path='s.lua'/></setting>",
                      1000, 2, "s.lua"},
        document_case{"iso_8859_1_path_arrives_as_utf8",
                      "<?xml version='1.0' encoding='ISO-8859-1'?><setting><script path='caf\xE9.lua'/></setting>",
                      1000, 5, "caf\xC3\xA9.lua"},
        document_case{"utf16_path_arrives_as_utf8",
                      utf16le_with_bom(u"<setting><script path='\u00E9t\u00E9.lua'/></setting>"), 1000, 5,
                      "\xC3\xA9t\xC3\xA9.lua"},
        // rejected structure: nothing after the rejected tag takes effect
        document_case{"root_Setting", "<Setting><service worker_num='2'/></Setting>", 1000, 5, "", rejected},
        document_case{"root_settings", "<settings><service worker_num='2'/></settings>", 1000, 5, "", rejected},
        document_case{"root_service", "<service wake_interval='3000' worker_num='9'/>", 1000, 5, "", rejected},
        document_case{"root_prefixed", "<x:setting xmlns:x='u'/>", 1000, 5, "", rejected},
        document_case{"inner_setting_closes_root",
                      "<setting><a><setting/></a><service worker_num='2'/><script path='a.lua'/></setting>", 1000,
                      5, "", rejected},
        document_case{"rejected_after_reading",
                      "<setting><service worker_num='3'/><a><setting/></a><script path='a.lua'/></setting>", 1000,
                      3, "", rejected},
        // not well-formed: what came before the error stays
        document_case{"late_failure_unclosed",
                      "<setting><service wake_interval='3000' worker_num='4'/><script path='s.lua'/>", 3000, 4,
                      "s.lua", syntax_error, XML_ERROR_NO_ELEMENTS},
        document_case{"late_failure_mismatch", "<setting><service worker_num='4'/><oops></setting>", 1000, 4, "",
                      syntax_error, XML_ERROR_TAG_MISMATCH},
        document_case{"junk_after_root", "<setting><service worker_num='4'/></setting><setting/>", 1000, 4, "",
                      syntax_error, XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
        document_case{"text_after_root", "<setting/>junk", 1000, 5, "", syntax_error,
                      XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
        document_case{"empty_file", "", 1000, 5, "", syntax_error, XML_ERROR_NO_ELEMENTS},
        document_case{"blank_file", " \n", 1000, 5, "", syntax_error, XML_ERROR_NO_ELEMENTS},
        document_case{"binary_file", std::string("\x00\x01\xfe\xff\x80", 5), 1000, 5, "", syntax_error,
                      XML_ERROR_INVALID_TOKEN}),
    [](const auto& info) { return std::string(info.param.name); });

using testing_support::empty_input_byte_index;

TEST_F(ConfigFileTest, MissingFileIsASyntaxErrorWithCode3) {
  try {
    load_config((dir_ / "absent.xml").string());
    FAIL() << "no exception";
  } catch (const MXML::SyntaxException& e) {
    EXPECT_EQ(e.error_code, 3);
    EXPECT_EQ(e.byte_index, empty_input_byte_index());
    EXPECT_EQ(e.line, 1);
    EXPECT_EQ(e.column, 0);
  }
  // Nothing was read, so the record keeps the defaults that SetUp set.
  EXPECT_EQ(configuration.worker_num, 5u);
}

TEST_F(ConfigFileTest, RecordIsNeverReset) {
  // The aggregate order is wake_interval, worker_num, script_path, queue. The file has no service
  // element, so 2000 and 3 survive, while path='' empties the path.
  configuration = service_config{2000, 3, "old.lua", {}};
  load_config(write("<setting><script path=''/></setting>"));
  EXPECT_EQ(configuration.wake_interval, 2000u);
  EXPECT_EQ(configuration.worker_num, 3u);
  EXPECT_EQ(configuration.script_path, "");
}

TEST_F(ConfigFileTest, RejectionIsALoadExceptionCaughtAsItsBases) {
  const auto path = write("<settings/>");
  // load_exception derives from std::domain_error, which is a std::logic_error, so handlers for
  // either base catch it. Each EXPECT_THROW loads the file again.
  EXPECT_THROW(load_config(path), std::domain_error);
  EXPECT_THROW(load_config(path), std::logic_error);
}

TEST_F(ConfigFileTest, MegabytePathIsKept) {
  // A 2^20-byte attribute value must reach the record whole.
  const std::string path_value(1 << 20, 'p');
  load_config(write("<setting><script path='" + path_value + "'/></setting>"));
  EXPECT_EQ(configuration.script_path, path_value);
}

// ---- The optional queue element ----

struct queue_case {
  const char* name;
  std::string text;
  queue_config expected;
  // Checks that a service inside a queue element is still read. 5 is the default.
  std::uint64_t worker_num = 5;
};

void PrintTo(const queue_case& c, std::ostream* out) { *out << c.name; }

class QueueElementTest : public ConfigFileTest, public ::testing::WithParamInterface<queue_case> {};

TEST_P(QueueElementTest, LeavesTheRecord) {
  const auto& c = GetParam();
  load_config(write(c.text));
  // Every field is compared, because each queue element sets all of them.
  const queue_config& q = configuration.queue;
  EXPECT_EQ(q.type, c.expected.type);
  EXPECT_EQ(q.address, c.expected.address);
  EXPECT_EQ(q.stream, c.expected.stream);
  EXPECT_EQ(q.group, c.expected.group);
  EXPECT_EQ(q.reclaim_after, c.expected.reclaim_after);
  EXPECT_EQ(q.password_file, c.expected.password_file);
  EXPECT_EQ(q.role, c.expected.role);
  EXPECT_EQ(configuration.worker_num, c.worker_num);
}

// Builds a redis queue in queue_config's field order. password_file and role default to their
// unset values.
queue_config redis_queue(std::string address, std::string stream, std::string group, std::uint64_t reclaim_after,
                         std::string password_file = "", std::string role = "both") {
  return queue_config{"redis", std::move(address), std::move(stream), std::move(group), reclaim_after,
                      std::move(password_file), std::move(role)};
}

// In second_element_sets_all_again, the second <queue> holds only group, so type returns to memory
// and stream to quillmoor. reclaim_after='10' is raised to 1000. type='Redis' is kept exactly as
// written. In service_inside_queue_still_read, <queue> leaves the position at in_setting, so its
// <service> child sets worker_num to 2.
INSTANTIATE_TEST_SUITE_P(
    Files, QueueElementTest,
    ::testing::Values(
        queue_case{"absent_is_memory", "<setting/>", queue_config{}},
        queue_case{"every_attribute",
                   "<setting><queue type='redis' address='/run/redis.sock' stream='s' group='g' "
                   "reclaim_after='5000' password_file='/etc/pw' role='consumer'/></setting>",
                   redis_queue("/run/redis.sock", "s", "g", 5000, "/etc/pw", "consumer")},
        queue_case{"empty_values_are_defaults",
                   "<setting><queue type='' address='' stream='' group='' reclaim_after='' role=''/></setting>",
                   queue_config{}},
        queue_case{"reclaim_after_lenient", "<setting><queue type='redis' reclaim_after=' 2500 ms'/></setting>",
                   redis_queue("127.0.0.1:6379", "quillmoor", "quillmoor", 2500)},
        queue_case{"reclaim_after_bounded", "<setting><queue type='redis' reclaim_after='10'/></setting>",
                   redis_queue("127.0.0.1:6379", "quillmoor", "quillmoor", 1000)},
        queue_case{"reclaim_after_no_number_keeps_earlier",
                   "<setting><queue type='redis' reclaim_after='7000'/>"
                   "<queue type='redis' reclaim_after='abc'/></setting>",
                   redis_queue("127.0.0.1:6379", "quillmoor", "quillmoor", 7000)},
        queue_case{"second_element_sets_all_again",
                   "<setting><queue type='redis' stream='s'/><queue group='g'/></setting>",
                   queue_config{"memory", "127.0.0.1:6379", "quillmoor", "g", 60000, "", "both"}},
        queue_case{"unknown_type_kept_for_the_start", "<setting><queue type='Redis'/></setting>",
                   queue_config{"Redis", "127.0.0.1:6379", "quillmoor", "quillmoor", 60000, "", "both"}},
        queue_case{"inside_service_ignored", "<setting><service><queue type='redis'/></service></setting>",
                   queue_config{}},
        // the queue element keeps the position: what it holds is read as before
        queue_case{"service_inside_queue_still_read",
                   "<setting><queue type='redis'><service worker_num='2'/></queue></setting>",
                   redis_queue("127.0.0.1:6379", "quillmoor", "quillmoor", 60000), 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
