#pragma once
// The loader's Expat handlers, for config.cpp and the tests and fuzzing that
// drive them directly; nothing else sees Expat through the configuration.
#include <expat.h>

#include "config/config.h"

// The loader's user data for one parse.
struct config_parse_context {
  enum position_kind { at_root = 0, in_setting = 1, in_service = 2, in_script = 3 };
  position_kind position = at_root;
  service_config* config = nullptr;
};

void XMLCALL config_start_element(void* context, const XML_Char* name, const XML_Char** atts);
void XMLCALL config_end_element(void* context, const XML_Char* name);
void XMLCALL config_character_data(void* context, const XML_Char* text, int length);
