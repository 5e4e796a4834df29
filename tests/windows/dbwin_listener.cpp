// Receives the debugger output stream the way DebugView does (the DBWIN
// shared buffer and its two events) and appends every message to a file as
// "<process id> <text>", byte for byte. Used by the service-life test.
//
//   dbwin_listener <output file> <stop file> [seconds]
//
// The output file exists once the listener is ready; it ends when the stop
// file appears or after `seconds` (default 300).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dbwin_listener <output file> <stop file> [seconds]\n");
    return 2;
  }
  const DWORD seconds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 300;

  HANDLE buffer_ready = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
  const bool taken = GetLastError() == ERROR_ALREADY_EXISTS;
  HANDLE data_ready = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "DBWIN_BUFFER");
  if (!buffer_ready || !data_ready || !mapping || taken) {
    std::fprintf(stderr, "dbwin_listener: cannot own the DBWIN objects (another listener?)\n");
    return 1;
  }
  const auto* buffer = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4096));
  std::FILE* out = buffer ? std::fopen(argv[1], "wb") : nullptr;
  if (!out) {
    std::fprintf(stderr, "dbwin_listener: cannot map the buffer or open %s\n", argv[1]);
    return 1;
  }

  const ULONGLONG deadline = GetTickCount64() + 1000ull * seconds;
  SetEvent(buffer_ready);
  while (GetTickCount64() < deadline &&
         GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
    if (WaitForSingleObject(data_ready, 100) != WAIT_OBJECT_0) continue;
    DWORD pid;
    std::memcpy(&pid, buffer, sizeof pid);
    const char* text = buffer + sizeof pid;
    std::fprintf(out, "%lu ", static_cast<unsigned long>(pid));
    std::fwrite(text, 1, strnlen(text, 4096 - sizeof pid), out);
    std::fflush(out);
    SetEvent(buffer_ready);
  }
  std::fclose(out);
  return 0;
}
