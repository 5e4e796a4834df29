// The command line a person types: --check (-t) on good and broken
// configurations and scripts, --help, --version and unknown options, and the
// failed-start line that points to the check.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/service_run.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;

namespace {

// Status is -1 only when waitpid fails; otherwise it holds the exit status, or 128 plus the signal
// number (a child killed by SIGKILL, 9, gives 137).
struct console_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the binary as from a console, keeping standard output and standard
// error apart.
console_result run_console(const temp_dir& dir, const std::vector<std::string>& args) {
  // Both files sit in the case's own folder and are truncated by the child on each run, so a
  // second option's run never reads the first run's text.
  const std::string out = dir.file("console.out"), err = dir.file("console.err");
  const pid_t pid = fork();
  // The child gets standard input from /dev/null, so nothing can wait on a terminal, and separate
  // files for standard output and standard error, so each stream can be checked on its own.
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Dropping these keeps the environment of whatever runs the tests out of the result: no
    // notifications go to a service manager and no journal priority marks enter the text.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("JOURNAL_STREAM");
    // execv takes non-const pointers but does not change the strings; argv[0] is the binary's
    // path, followed by the case's arguments and the closing nullptr.
    std::vector<char*> argv{const_cast<char*>(QUILLMOOR_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only when it fails; _exit then ends the forked copy of the test runner with
    // 127 without running its atexit handlers or static destructors.
    execv(argv[0], argv.data());
    _exit(127);
  }
  console_result r;
  int status = 0;
  // A normal exit gives its status; a signal gives 128 plus the signal number, as a shell reports
  // it.
  if (waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The next search starts after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends; e.g. "DIR/DIR" with DIR set to "/t" becomes "/t//t".
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Defines both callbacks as functions, so the check prints no warning about them.
const char* good_script = R"(
function on_wake() end
function on_work(item) end
)";

// One configuration and script, the check's expected exit status and the text each stream must
// show.
struct check_case {
  const char* name;
  const char* config;  // SCRIPT and DIR are replaced; nullptr: no file at all
  const char* script;
  // The exit status expected from the check: 0 when the start would go ahead, 1 when it would not.
  int status;
  std::vector<std::string> out;  // each must appear on standard output (DIR replaced)
  std::vector<std::string> err;  // regexes, each must match somewhere on standard error (DIR replaced)
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// Each case gets a fresh temporary folder, so files from one case never reach another.
class check_mode : public ::testing::TestWithParam<check_case> {
 protected:
  temp_dir dir;
};

TEST_P(check_mode, prints_values_warnings_and_errors_and_exits_as_the_start_would) {
  const auto& c = GetParam();
  const std::string d = dir.path().string();
  // The line placed before the case's script appends "x" to the file "ran" each time its top level
  // runs, so the line count shows how many Lua states ran it.
  write_file(dir.file("job.lua"), std::string("local f = io.open(") + lua_quote(dir.file("ran")) +
                                      ", 'a') f:write('x\\n') f:close()\n" + c.script);
  // With a null configuration no config.xml is written, which is how the missing_file case gets
  // its open error.
  if (c.config) {
    std::string config = c.config;
    replace_all(config, "SCRIPT", dir.file("job.lua"));
    replace_all(config, "DIR", d);
    write_file(dir.file("config.xml"), config);
  }
  // Both spellings run against the same files, so every expectation below is checked twice, and
  // "ran" collects lines from both runs.
  for (const auto option : {"--check", "-t"}) {
    SCOPED_TRACE(option);
    const auto r = run_console(dir, {option, dir.file("config.xml")});
    // Both streams follow a wrong status, so the reason shows in the failure.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (std::string part : c.out) {
      replace_all(part, "DIR", d);
      EXPECT_TRUE(contains(r.out, part)) << "missing on standard output: " << part << "\n" << r.out;
    }
    for (std::string pattern : c.err) {
      replace_all(pattern, "DIR", d);
      EXPECT_TRUE(std::regex_search(r.err, std::regex(pattern))) << "missing on standard error: " << pattern << "\n"
                                                                  << r.err;
    }
    // A case with no expected error patterns requires an empty standard error, so any extra
    // warning fails it.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // The closing verdict on standard output must agree with the status: status 0 goes with "would
    // start", anything else with "would not start".
    EXPECT_TRUE(contains(r.out, c.status == 0 ? "the service would start\n" : "the service would not start\n")) << r.out;
    // Nothing of the service itself: no start, no failed-start line.
    EXPECT_FALSE(contains(r.err, "stopped with exit code"));
  }
  // The top level ran once per check, in one state, when the script got that far.
  const auto ran = read_lines(dir.file("ran")).size();
  // The check runs the top level in one state each time, so two runs give 2 lines when the script
  // loads far enough to start, even when a later top-level line raises. They give 0 when loading
  // stops earlier: no configuration, no script element, a script that cannot be opened or one with
  // a syntax error.
  EXPECT_TRUE(ran == 0 || ran == 2) << ran;
}

// Each case is named after its first field. Some values are derived: in "good" the path
// DIR/./job.lua resolves to DIR/job.lua and worker_num 3 means 4 runs (1 + 3). In
// "number_raised_to_its_bound", 500 is raised to 1000 and "0x10" is read as 0 and then raised to
// 1. In "too_many_workers", 2000 is printed but exceeds 1024, so the status is 1.
INSTANTIATE_TEST_SUITE_P(
    cases, check_mode,
    ::testing::Values(
        check_case{"good", "<setting><service wake_interval='2000' worker_num='3'/><script path='DIR/./job.lua'/></setting>",
                   good_script, 0,
                   {"wake_interval: 2000 ms\n", "worker_num: 3\n", "script path: DIR/./job.lua\n",
                    "script resolves to: DIR/job.lua\n", "runs 4 times (1 + worker_num)"},
                   {}},
        check_case{"defaults", "<setting><script path='SCRIPT'/></setting>", good_script, 0,
                   {"wake_interval: 1000 ms\n", "worker_num: 5\n"}, {}},
        check_case{"top_level_add_work", "<setting><script path='SCRIPT'/></setting>",
                   "add_work{n = 1}\nadd_work{n = 2}\nfunction on_wake() end\nfunction on_work() end\n", 0,
                   {"top-level code queued 2 item(s)"}, {}},
        check_case{"unknown_service_attribute",
                   "<setting>\n<service worker_nmu='2' wake_intreval='2000'/>\n<script path='SCRIPT'/></setting>",
                   good_script, 0, {"worker_num: 5\n", "wake_interval: 1000 ms\n"},
                   {R"(warning: DIR/config.xml:2: attribute "worker_nmu" of <service> is not read \(did you mean "worker_num"\?\))",
                    R"(warning: DIR/config.xml:2: attribute "wake_intreval" of <service> is not read \(did you mean "wake_interval"\?\))"}},
        check_case{"unknown_script_attribute", "<setting><script path='SCRIPT' Path='x.lua'/></setting>", good_script, 0,
                   {},
                   {R"(attribute "Path" of <script> is not read \(names are case-sensitive: did you mean "path"\?\))"}},
        check_case{"element_in_another_case",
                   "<setting>\n<service worker_num='2'/>\n<Service worker_num='7'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {"worker_num: 2\n"},
                   {R"(:3: <Service> under <setting> is not read \(names are case-sensitive: did you mean "service"\?\))"}},
        check_case{"redis_queue", "<setting><queue type='redis' address='10.0.0.9:6380' stream='jobs' role='consumer'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {"queue: redis at 10.0.0.9:6380, stream jobs, group quillmoor, role consumer\n"}, {}},
        check_case{"unknown_queue_type", "<setting><queue type='Redis'/><script path='SCRIPT'/></setting>",
                   good_script, 1, {}, {R"(error: queue type "Redis" is unknown \(memory or redis\))"}},
        check_case{"unknown_element", "<setting><logging level='debug'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {}, {R"(:1: <logging> under <setting> is not read \(only <service>, <script> and <queue> are\)\n)"}},
        check_case{"number_read_leniently", "<setting><service worker_num='3'/><service worker_num='2s' wake_interval=' 2500ms'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {"worker_num: 2\n", "wake_interval: 2500 ms\n"},
                   {R"(worker_num "2s" read as 2\n)", R"(wake_interval " 2500ms" read as 2500\n)",
                    R"(a second <service> element)"}},
        check_case{"number_raised_to_its_bound", "<setting><service wake_interval='500' worker_num='0x10'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {"wake_interval: 1000 ms\n", "worker_num: 1\n"},
                   {R"(wake_interval 500 raised to 1000\n)", R"(worker_num "0x10" read as 0, raised to 1\n)"}},
        check_case{"not_a_number", "<setting><service worker_num='many'/><script path='SCRIPT'/></setting>",
                   good_script, 0, {"worker_num: 5\n"}, {R"(worker_num "many" is not a number and is ignored)"}},
        check_case{"missing_on_work", "<setting><script path='SCRIPT'/></setting>", "function on_wake() end\n", 0, {},
                   {R"(warning: on_work is not a function \(nil\): every item will log an error line)"}},
        check_case{"on_wake_not_a_function", "<setting><script path='SCRIPT'/></setting>",
                   "on_wake = 5\nfunction on_work() end\n", 0, {},
                   {R"(warning: on_wake is not a function \(number\): every wake will log an error line)"}},
        check_case{"malformed_xml", "<setting>\n  <service worker_num='2'>\n</setting>\n", good_script, 1, {},
                   {R"(error: DIR/config.xml:3:3: mismatched tag\n)"}},
        check_case{"empty_file", "", good_script, 1, {}, {R"(error: DIR/config.xml:1:1: no element found\n)"}},
        check_case{"wrong_root", "<settings><script path='SCRIPT'/></settings>", good_script, 1, {},
                   {R"(error: DIR/config.xml:1: <settings> where <setting> must be: only "setting" could exist at root)"}},
        check_case{"missing_file", nullptr, good_script, 1, {},
                   {R"(error: cannot open the configuration DIR/config.xml: No such file or directory)"}},
        check_case{"no_script_element", "<setting><service worker_num='2'/></setting>", good_script, 1, {},
                   {R"(error: the configuration names no script)"}},
        check_case{"script_missing", "<setting><script path='DIR/none.lua'/></setting>", good_script, 1, {},
                   {R"(error: the script does not load: cannot open DIR/none.lua)"}},
        check_case{"script_syntax_error", "<setting><script path='SCRIPT'/></setting>", "function on_wake(\n  x = \n", 1,
                   {}, {R"(error: the script does not load: DIR/job.lua:3: '\)' expected near '=')"}},
        check_case{"script_error_at_top_level", "<setting><script path='SCRIPT'/></setting>",
                   "function on_wake() end\nlocal t = nil\nprint(t.field)\n", 1, {},
                   {R"(error: the script does not load: DIR/job.lua:4: attempt to index local 't' \(a nil value\))"}},
        check_case{"too_many_workers", "<setting><service worker_num='2000'/><script path='SCRIPT'/></setting>",
                   good_script, 1, {"worker_num: 2000\n"}, {R"(error: worker_num 2000 is above 1024: the start would fail)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both help spellings and --version must write only to standard output and exit with 0.
TEST(command_line, help_and_version_go_to_standard_output_with_status_0) {
  temp_dir dir;
  for (const auto option : {"--help", "-h"}) {
    const auto r = run_console(dir, {option});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "--check CONFIG")) << r.out;
    EXPECT_TRUE(contains(r.out, "its top-level code runs, once")) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const auto r = run_console(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  // QUILLMOOR_VERSION is a string macro joined to the literal at compile time, so the output must
  // be exactly the name, a space, the version and a newline.
  EXPECT_EQ(r.out, "quillmoor " QUILLMOOR_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

// Each argument list here is malformed: unknown short and long options, a lone "-", a check option
// without its path, a check option with two paths, and a value attached to --version.
TEST(command_line, unknown_options_and_missing_arguments_are_usage_errors) {
  temp_dir dir;
  const std::vector<std::vector<std::string>> cases{
      {"-x"}, {"--frobnicate"}, {"-"}, {"--check"}, {"-t"}, {"--check", "a.xml", "b.xml"}, {"--version=2"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const auto r = run_console(dir, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // regex_match must cover all of standard error, so it must be exactly two lines: the program's
    // message, then the fixed usage line.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("quillmoor: [^\n]+\nusage: quillmoor CONFIG \\| --check CONFIG \\| -t CONFIG \\| --help \\| --version\n")))
        << r.err;
  }
}

// The failed-start line names the command that explains it, and that command
// does explain it.
using failed_start_advice = service_run_test;

// The script stops inside a function definition, so the service start fails. Its standard error
// must then be exactly the line that names the check command with the same configuration path.
// Running that command must give status 1 and the load error.
TEST_F(failed_start_advice, names_the_check_that_tells_why) {
  const std::string config = setup("function on_wake(\n");
  auto p = run({config});
  const int code = p->exit_code();
  ASSERT_NE(code, 0);
  const std::string expected = "quillmoor: stopped with exit code " + std::to_string(code) +
                               "; for the reason run: " + QUILLMOOR_BINARY + " --check " + config + "\n";
  // ASSERT stops here, so the check below runs only after the advice line proved right.
  ASSERT_EQ(read_file(dir.file("stderr")), expected);
  const auto r = run_console(dir, {"--check", config});
  EXPECT_EQ(r.status, 1);
  // The load error must carry the script's path and a line number.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("the script does not load: .*job.lua:\\d+: "))) << r.err;
}

// Without any argument there is no configuration to check, so the advice points to --help instead.
TEST_F(failed_start_advice, without_a_configuration_points_to_help) {
  auto p = run({});
  const int code = p->exit_code();
  ASSERT_NE(code, 0);
  EXPECT_EQ(read_file(dir.file("stderr")), "quillmoor: stopped with exit code " + std::to_string(code) +
                                               "; no configuration file was given; run " + QUILLMOOR_BINARY +
                                               " --help\n");
}

}  // namespace
