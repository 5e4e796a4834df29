#pragma once
#include <cstdint>
#include <string>

class script_state;
struct work_item;

// A failed callback: the lua_pcall status and the text of the error value.
struct script_exec_error {
  std::int32_t code;
  std::string message;
};

// Calls the global on_wake in the state; throws script_exec_error.
void call_on_wake(script_state& state);

// Calls the global on_work with a fresh table made from item and thread_id.
// Takes the item's ownership: it is freed inside this call in every case.
// Throws script_exec_error.
void call_on_work(script_state& state, work_item* item, std::int32_t thread_id);
