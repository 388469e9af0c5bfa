// Inside the Windows platform layer only: error translation, handles, and
// what the lookup and the held directories share.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_errors.h"

// The DOS-style code for a Win32 error.
int code_from_win32(DWORD error);

// Set error_code from GetLastError() (or from an NT status) and return -1.
int fail_with_win32();
int fail_with_nt_status(NTSTATUS status);

// A handle closed on every way out.
struct unique_handle {
  HANDLE handle = nullptr;
  unique_handle() = default;
  explicit unique_handle(HANDLE h) : handle(h) {}
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  ~unique_handle() { reset(); }
  void reset(HANDLE h = nullptr) {
    if (handle) CloseHandle(handle);
    handle = h;
  }
  HANDLE release() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};

// Where a DOS path leads: a name relative to a held directory (the entry
// exactly as the search spelt it), or a whole NT name.
struct host_target {
  HANDLE dir = nullptr;
  std::wstring name;
  bool must_be_directory = false;  // the DOS path ended in a separator
  std::uint64_t search = 0;        // the held directory's serial, when dir is one
  std::string_view search_name;    // and the entry's name there, in the path resolved
};

// Fills t for a DOS path: inside a walk relative to the innermost held
// directory, elsewhere from the full path. 0, or -1 with error_code.
int resolve(const char* path, host_target* t);

// Opens what t names. The last component is not followed when it is a
// reparse point unless follow_last is set. 0, or -1 with error_code.
int open_target(const host_target& t, ACCESS_MASK access, ULONG share, ULONG options, bool follow_last,
                HANDLE* out);

// The attributes of an open file (FILE_ATTRIBUTE_*). 0, or -1 with error_code.
int attributes_of(HANDLE file, DWORD* attributes);

// --- held directories (search.cpp)

// When path is 'DIRECTORY\NAME' for the innermost held directory: t's
// directory and name set to its handle and NAME. Returns 1 if so, 0 if the
// path is not of that form, -1 (with error_code) for a name no DOS path can spell.
int in_walk(std::string_view path, host_target* t);

// Closes every search still held (at the end of the process).
void close_all_searches();

// --- the console's control events (interruption.cpp)

// The handler of Ctrl+C, Ctrl+Break and the console's close event, which
// interruption_startup installs; the system calls it on a thread of its own.
BOOL WINAPI console_control_event(DWORD event);

// The stop has begun: from here on no event cancels a read or write of
// this thread, so that the stop's own writes are made.
void input_wakes_end();

// --- the console's code page (terminal.cpp)

// Names are UTF-8 in the program (the manifest declares its code page); a
// console shows them right only when it is told so too. Put back at the end.
void console_use_utf8();
void console_restore_code_page();
