#pragma once
// One table of work items for every queue: what a script hands to add_work
// and what on_work must then see, byte for byte. A script made by
// item_round_trip_script adds every case once, in order, from on_wake and
// writes one line per item it receives to the file "out".
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct item_case {
  const char* name;
  std::string lua;  // a Lua expression whose value is the table for add_work
  std::vector<std::pair<std::string, std::string>> expected;
};

inline std::vector<item_case> item_cases() {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 1; i <= 300; ++i) many.emplace_back("k" + std::to_string(i), std::string(i, 'v'));
  return {
      {"numbers_as_text", "{1, 2.5, [10] = -3, n = 1e15, [0.1] = 1/3}",
       {{"1", "1"}, {"2", "2.5"}, {"10", "-3"}, {"n", "1e+15"}, {"0.1", "0.33333333333333"}}},
      {"zero_byte_cut", "{['a\\0b'] = 'x\\0y', c = '\\0'}", {{"a", "x"}, {"c", ""}}},
      {"empty_item", "{}", {}},
      {"empty_key_and_value", "{[''] = ''}", {{"", ""}}},
      {"many_fields",
       "(function() local t = {} for i = 1, 300 do t['k' .. i] = string.rep('v', i) end return t end)()", many},
      {"bytes_not_utf8", "{['\\255\\254'] = '\\128\\193\\1', x = '\\237\\160\\128'}",
       {{"\xff\xfe", "\x80\xc1\x01"}, {"x", "\xed\xa0\x80"}}},
      {"large_value", "{big = string.rep('0123456789', 10000)}", {{"big", [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += "0123456789";
         return s;
       }()}}},
  };
}

inline std::string hex(const std::string& s) {
  std::string out;
  char buffer[3];
  for (unsigned char c : s) {
    std::snprintf(buffer, sizeof buffer, "%02x", c);
    out += buffer;
  }
  return out;
}

// The line that on_work writes for an item: keys in byte order, hex=hex, commas.
inline std::string item_line(std::vector<std::pair<std::string, std::string>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string line;
  for (const auto& [key, value] : entries) {
    if (!line.empty()) line += ',';
    line += hex(key) + "=" + hex(value);
  }
  return line;
}

// The script body (after the common prelude).
inline std::string item_round_trip_script() {
  std::string cases = "CASES = {\n";
  for (const auto& c : item_cases()) cases += "  " + c.lua + ",\n";
  cases += "}\n";
  return cases + R"(
local function hex(s) return (s:gsub(".", function(c) return string.format("%02x", c:byte()) end)) end
function on_wake()
  if sent then return end
  sent = true
  for i = 1, #CASES do add_work(CASES[i]) end
end
function on_work(item)
  local keys = {}
  for k in pairs(item) do keys[#keys + 1] = k end
  table.sort(keys)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = hex(k) .. "=" .. hex(item[k]) end
  append("out", table.concat(parts, ","))
end
)";
}

}  // namespace testing_support
