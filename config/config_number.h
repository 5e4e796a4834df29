#pragma once
#include <cstdint>
#include <optional>
#include <string>

// How the loader reads wake_interval and worker_num: blanks, one sign, digits
// up to the first other character. Nothing when there are no digits or the
// value passes 2^64 - 1; a minus sign negates modulo 2^64.
std::optional<std::uint64_t> read_config_number(const std::string& text);

constexpr std::uint64_t min_wake_interval = 1000;
constexpr std::uint64_t min_worker_num = 1;
