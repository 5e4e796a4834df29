#pragma once
#include <optional>
#include <string>

// The options a person types at a console. Returns the exit status when the
// command line is one of them (--help, --version, --check CONFIG, or an
// unknown option, which is a usage error), nothing when argument 1 names a
// configuration for the service. Writes to standard output and error.
std::optional<int> run_command_line(int argc, char** argv);

// What the failed-start line tells a person to run, e.g.
// "for the reason run: quillmoor --check /etc/quillmoor/config.xml".
std::string failed_start_advice(int argc, char** argv);
