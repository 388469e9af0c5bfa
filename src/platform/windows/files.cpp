// DOS file services on Windows: status, attributes, removal, and the lookup
// that turns a DOS path into something the host can open.
//
// Inside a walk every path is 'DIRECTORY\NAME' for the innermost directory
// being searched (search.cpp holds it open); NAME is opened relative to that
// handle, exactly as the search spelt it, so that no path length limit
// applies and the walk cannot be sent elsewhere meanwhile. Other paths are
// made full by the host's own rules (drive letters, UNC paths, "." and "..")
// and opened by their NT name, which has no MAX_PATH limit. Every operation
// opens the entry without following a reparse point and works through that
// handle, so a status and the change made from it concern the same file.
#include "platform/files.h"

#include <fcntl.h>
#include <io.h>

#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/progress.h"
#include "platform/search_core.h"
#include "platform/service_guard.h"
#include "platform/stack_guard.h"
#include "platform/windows/host_windows.h"
#include "platform/windows/nt_path.h"

namespace {

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG open_for_backup_intent = 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT

// The attributes FileBasicInfo can set; the others are the file system's.
constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The extended disposition (Windows 10 1607 and later). mingw-w64 hides the
// class and the record behind a wrong version test, so they are spelt here.
const auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_ex {
  DWORD flags;
};
constexpr DWORD disposition_delete = 0x1;
constexpr DWORD disposition_posix_semantics = 0x2;
bool disposition_ex_missing = false;

constexpr bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

constexpr bool is_real_directory(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(attributes);
}

// The full path of a DOS path by the host's rules, as an NT name.
int full_nt_name(std::string_view text, std::wstring* out) {
  std::wstring wide;
  if (!wide_from_utf8(text, &wide)) return fail_with_code(dos_code::no_such_file);  // no host name is spelt so
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return fail_with_win32();
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
  *out = nt_name_of(full);
  // The NT name's length is counted in 16-bit bytes.
  if (out->size() * sizeof(wchar_t) > 0xFFFE) return fail_with_code(dos_code::no_such_file);
  return 0;
}

// Removes an open file or directory: the name goes at once where the host can
// (POSIX semantics), otherwise when the handle is closed.
int dispose(HANDLE file) {
  if (!disposition_ex_missing) {
    disposition_ex info{disposition_delete | disposition_posix_semantics};
    if (SetFileInformationByHandle(file, file_disposition_info_ex, &info, sizeof info)) return 0;
    const DWORD error = GetLastError();
    // Older Windows, file systems without it, and Wine refuse the request itself.
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED)
      return fail_with_win32();
    disposition_ex_missing = true;
  }
  FILE_DISPOSITION_INFO info{TRUE};
  if (!SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info)) return fail_with_win32();
  return 0;
}

// Opens the entry a DOS path names with access, and reads its attributes.
int open_entry(const char* path, ACCESS_MASK access, host_target* t, unique_handle* file, DWORD* attributes) {
  if (resolve(path, t) != 0) return -1;
  HANDLE h;
  if (open_target(*t, access, share_all, 0, false, &h) != 0) return -1;
  file->reset(h);
  return attributes_of(h, attributes);
}

}  // namespace

// ------------------------------------------------------------------ lookup

int resolve(const char* path, host_target* t) {
  std::string_view text(path);
  if (text.empty() || has_wildcard(text)) return fail_with_code(dos_code::no_such_file);
  t->must_be_directory = is_dos_separator(text.back());
  const int walk = in_walk(text, t);
  if (walk < 0) return -1;
  if (walk > 0) {
    if (!wide_from_utf8(t->search_name, &t->name)) return fail_with_code(dos_code::no_such_file);
    return 0;
  }
  // Names are case-blind here, but a directory may be marked case-sensitive:
  // there the spelling the user typed is the one meant.
  if (const std::string* typed = typed_spelling_of(text)) text = *typed;
  t->dir = nullptr;
  return full_nt_name(text, &t->name);
}

int open_target(const host_target& t, ACCESS_MASK access, ULONG share, ULONG options, bool follow_last,
                HANDLE* out) {
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(t.name.c_str());
  name.Length = name.MaximumLength = static_cast<USHORT>(t.name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  // A full path is looked up as Windows does, without regard to case; an
  // entry found by a search is opened by exactly the name it was found by.
  InitializeObjectAttributes(&object, &name, t.dir ? 0 : OBJ_CASE_INSENSITIVE, t.dir, nullptr);
  IO_STATUS_BLOCK io;
  options |= FILE_SYNCHRONOUS_IO_NONALERT | open_for_backup_intent;
  if (!follow_last) options |= FILE_OPEN_REPARSE_POINT;
  NTSTATUS status = NtCreateFile(out, access | SYNCHRONIZE, &object, &io, nullptr, 0, share, FILE_OPEN, options, nullptr, 0);
  if (!NT_SUCCESS(status)) return fail_with_nt_status(status);
  return 0;
}

int attributes_of(HANDLE file, DWORD* attributes) {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) return fail_with_win32();
  *attributes = info.FileAttributes;
  return 0;
}

// ------------------------------------------------------------ file services
//
// Each service's public name runs its body through without_memory_fails: a
// lookup that finds no memory fails with code 12 rather than ending the program.

// The read-only attribute blocks a delete here, so the walk's attribute
// change before each removal is made at once in every kind of run.
void dos_declare_run(file_run, bool) {}

// Every path is read whole here.
void dos_declare_entry_paths(std::size_t) {}

void dos_typed_spelling(const char* typed) {
  progress_operand(typed);
  typed_spelling_note(typed);
}

static int stat_of(const char* path, file_status* status) {
  host_target t;
  unique_handle file;
  DWORD attributes;
  if (open_entry(path, FILE_READ_ATTRIBUTES, &t, &file, &attributes) != 0) return -1;
  if (t.must_be_directory && !is_real_directory(attributes)) return fail_with_code(dos_code::no_such_file);
  // A directory is walked one level deeper: near the end of the stack that
  // is refused as for want of memory, and the walk goes on.
  if (is_real_directory(attributes) && stack_guard_short()) return fail_with_code(dos_code::out_of_memory);
  // The mode word as the DOS C library gave it: the type, then read and write.
  std::uint16_t mode = is_link(attributes) ? 0xA000 : is_real_directory(attributes) ? 0x4000 : 0x8000;
  mode |= 0x0100;
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) mode |= 0x0080;
  status->mode = mode;
  // A search pattern arrives lower-cased: this says which directory it means.
  if (is_real_directory(attributes)) last_dir_note(t.search, t.dir ? t.search_name : std::string_view(path));
  return 0;
}

int dos_stat(const char* path, file_status* status) {
  // Every visit starts here, before its line is printed: an event stops the run.
  if (stop_requested()) files_stop();
  progress_entry();
  return without_memory_fails([&] { return stat_of(path, status); });
}

static int change_mode(const char* path, unsigned mode) {
  host_target t;
  if (resolve(path, &t) != 0) return -1;
  HANDLE h;
  if (open_target(t, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, 0, false, &h) != 0) {
    // Wine refuses write-attribute access to a file without Unix write
    // permission, yet lets its attributes be set through any handle.
    if (error_code != 13 || open_target(t, FILE_READ_ATTRIBUTES, share_all, 0, false, &h) != 0) return -1;
  }
  unique_handle file(h);
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return fail_with_win32();
  const DWORD current = info.FileAttributes;
  if (t.must_be_directory && !is_real_directory(current)) return fail_with_code(dos_code::no_such_file);
  if (is_link(current)) return 0;  // a link has no attributes of its own to us, and its target is not ours
  const DWORD wanted = (mode & 0x80) ? current & ~FILE_ATTRIBUTE_READONLY : current | FILE_ATTRIBUTE_READONLY;
  if (wanted == current) return 0;
  // Times left 0 stay as they are; attributes 0 would mean the same, hence NORMAL.
  FILE_BASIC_INFO change{};
  change.FileAttributes = (wanted & settable_attributes) ? (wanted & settable_attributes) : FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return fail_with_win32();
  return 0;
}

int dos_chmod(const char* path, unsigned mode) {
  return without_memory_fails([&] { return change_mode(path, mode); });
}

static int unlink_file(const char* path) {
  host_target t;
  unique_handle file;
  DWORD attributes;
  if (open_entry(path, DELETE | FILE_READ_ATTRIBUTES, &t, &file, &attributes) != 0) return -1;
  if (t.must_be_directory && !is_real_directory(attributes)) return fail_with_code(dos_code::no_such_file);
  if (is_real_directory(attributes)) return fail_with_code(dos_code::access_denied);
  return dispose(file.handle);
}

int dos_unlink(const char* path) {
  return without_memory_fails([&] { return unlink_file(path); });
}

static int remove_directory(const char* path) {
  host_target t;
  unique_handle file;
  DWORD attributes;
  if (open_entry(path, DELETE | FILE_READ_ATTRIBUTES, &t, &file, &attributes) != 0) return -1;
  if (!is_real_directory(attributes)) return fail_with_code(dos_code::no_such_file);
  return dispose(file.handle);
}

int dos_rmdir(const char* path) {
  return without_memory_fails([&] { return remove_directory(path); });
}

// ------------------------------------------------------------ platform use

void files_startup() {}

void files_finish() { close_all_searches(); }

void files_stop() {
  // From here on no cancel may cut the stop's own writes short.
  input_wakes_end();
  files_finish();
  con_flush();
  console_restore_code_page();
  end_by_signal();
}

void files_reset() {
  files_finish();
  typed_spelling_forget();
  last_dir_forget();
}

static int open_path_for_reading(const char* path) {
  host_target t;
  if (resolve(path, &t) != 0) return -1;
  HANDLE h;
  // Reading follows a link, as it does everywhere; a directory is refused.
  if (open_target(t, FILE_GENERIC_READ, share_all, FILE_NON_DIRECTORY_FILE, true, &h) != 0) return -1;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return fail_with_code(dos_code::too_many_open_files);
  }
  return fd;
}

int open_for_reading(const char* path) {
  return without_memory_fails([&] { return open_path_for_reading(path); });
}
