// The check mode's second reading: which warnings a file gives, on which
// line, and which start tag made the loader reject it.
#include "config/config_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One file and what its review must give. Warnings are compared in order as "line: text" strings.
struct review_case {
  const char* name;
  const char* text;
  std::vector<std::string> warnings;  // "line: text"
  const char* rejected;               // "line: name", or nullptr
};
// Lets gtest print a case by its name instead of its contents when a test fails.
void PrintTo(const review_case& c, std::ostream* os) { *os << c.name; }

class ReviewConfigTest : public ::testing::TestWithParam<review_case> {
 protected:
  ReviewConfigTest() {
    std::random_device rd;
    // Two random_device draws make each test's directory name unlikely to clash with a parallel
    // run.
    dir_ = fs::temp_directory_path() / ("qm_config_check_test_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~ReviewConfigTest() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& text) {
    const fs::path path = dir_ / "config.xml";
    // Binary mode writes the text unchanged, so the lines in the expected warnings count its "\n"
    // characters.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_P(ReviewConfigTest, FindsWhatTheLoaderIgnoresOrBends) {
  const auto& c = GetParam();
  const config_review review = review_config(write(c.text));
  std::vector<std::string> warnings;
  for (const auto& w : review.warnings) warnings.push_back(std::to_string(w.line) + ": " + w.text);
  // Warnings come in document order. Within a service tag, wake_interval is checked before
  // worker_num whatever their order in the tag, while unknown attributes follow the tag's own
  // order.
  EXPECT_EQ(warnings, c.warnings);
  if (c.rejected) {
    ASSERT_TRUE(review.rejected);
    EXPECT_EQ(std::to_string(review.rejected->line) + ": " + review.rejected->text, c.rejected);
  } else {
    EXPECT_FALSE(review.rejected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewConfigTest,
    ::testing::Values(
        review_case{"Clean", "<setting>\n<service wake_interval='2000' worker_num='3'/>\n<script path='a.lua'/>\n</setting>",
                    {}, nullptr},
        review_case{"EmptyValuesAreDefaultsNotWarnings", "<setting><service wake_interval='' worker_num=''/></setting>", {},
                    nullptr},
        review_case{"TypoInAttributes",
                    "<setting>\n<service worker_nmu='2' wake_intreval='2000'/>\n<script pth='a.lua'/></setting>",
                    {"2: attribute \"worker_nmu\" of <service> is not read (did you mean \"worker_num\"?)",
                     "2: attribute \"wake_intreval\" of <service> is not read (did you mean \"wake_interval\"?)",
                     "3: attribute \"pth\" of <script> is not read (did you mean \"path\"?)",
                     "3: <script> has no path: the script path is empty"},
                    nullptr},
        review_case{"UnrelatedAttributeHasNoSuggestion", "<setting><service owner='ops'/></setting>",
                    {"1: attribute \"owner\" of <service> is not read"}, nullptr},
        review_case{"ElementsDirectlyUnderSetting",
                    "<setting>\n<Script path='a.lua'/>\n<services/>\n<group><other/><service worker_num='2'/></group>\n</setting>",
                    {"2: <Script> under <setting> is not read (names are case-sensitive: did you mean \"script\"?)",
                     "3: <services> under <setting> is not read (did you mean \"service\"?)",
                     "4: <group> under <setting> is not read (only <service>, <script> and <queue> are)"},
                    nullptr},
        review_case{"Numbers", "<setting><service wake_interval='500' worker_num='+3'/></setting>",
                    {"1: wake_interval 500 raised to 1000", "1: worker_num \"+3\" read as 3"}, nullptr},
        review_case{"NumberReadAndRaised", "<setting><service worker_num='0x10' wake_interval='-1'/></setting>",
                    {"1: wake_interval \"-1\" read as 18446744073709551615", "1: worker_num \"0x10\" read as 0, raised to 1"},
                    nullptr},
        review_case{"NotANumber", "<setting><service worker_num='abc'/></setting>",
                    {"1: worker_num \"abc\" is not a number and is ignored"}, nullptr},
        review_case{"SecondElements",
                    "<setting><service/><script path='a'/>\n<service/><script path='b'/></setting>",
                    {"2: a second <service> element: it sets both values again (an absent one to its default)",
                     "2: a second <script> element: its path replaces the first one's"},
                    nullptr},
        review_case{"NestedInsideEachOther", "<setting><service><script path='a'/></service></setting>",
                    {"1: <script> inside <service> is not read"}, nullptr},
        review_case{"WrongRoot", "<settings><service/></settings>", {}, "1: settings"},
        review_case{"StartAfterAnInnerSettingClosed", "<setting><a><setting/></a>\n<service/></setting>",
                    {"1: <a> under <setting> is not read (only <service>, <script> and <queue> are)"}, "2: service"},
        review_case{"MalformedGivesWhatCameBefore", "<setting>\n<service worker_num='2x'/>\n<oops>\n</setting>",
                    {"2: worker_num \"2x\" read as 2", "3: <oops> under <setting> is not read (only <service>, <script> and <queue> are)"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// "scirpt" is one swap from "script" and "servce" one deletion from "service". "logging" and
// "group" are more than two edits from both names, so they get no hint.
TEST(MeantNameTest, SameNameInAnotherCaseFirstThenATypoOrTwo) {
  const std::vector<std::string> known{"service", "script"};
  EXPECT_EQ(meant_name("SERVICE", known), "service");
  EXPECT_EQ(meant_name("scirpt", known), "script");
  EXPECT_EQ(meant_name("servce", known), "service");
  EXPECT_EQ(meant_name("logging", known), "");
  EXPECT_EQ(name_hint("Script", known), " (names are case-sensitive: did you mean \"script\"?)");
  EXPECT_EQ(name_hint("sevrice", known), " (did you mean \"service\"?)");
  EXPECT_EQ(name_hint("group", known), "");
}

}  // namespace
