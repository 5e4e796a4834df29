#pragma once
// What the installed Expat reports, for tests of the reading frame and the loader.
#include <expat.h>

namespace testing_support {

// Where the parser places an error on empty input: -1 in older Expat 2.5
// builds, 0 in later Debian revisions. The frame passes it on unchanged.
inline long empty_input_byte_index() {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_Parse(p, "", 0, 1);
  const long index = static_cast<long>(XML_GetCurrentByteIndex(p));
  XML_ParserFree(p);
  return index;
}

}  // namespace testing_support
