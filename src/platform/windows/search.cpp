// Directory search on Windows: each directory searched is opened once and
// held until find_close, read through that handle, and its entries are
// opened relative to it. While held it cannot be renamed or removed (it is
// not shared for deletion), so nobody can swap it for a link mid-walk.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/files.h"
#include "platform/host_errors.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/search_core.h"
#include "platform/service_guard.h"
#include "platform/windows/host_windows.h"
#include "platform/windows/nt_path.h"

// A directory the walk is inside: searched by find_first, held until find_close.
struct held_dir {
  unique_handle dir;
  std::uint64_t serial = 0;        // unique for the run: names this search in the last-directory memory
  std::string key;                 // its DOS path, as the walk spells its entries' paths
  std::string folded_key;          // the same, folded as a search pattern arrives
  std::vector<char> names;         // every name with its NUL
  std::vector<std::size_t> order;  // offsets in names, in the order search_core gives
  std::size_t next = 0;            // next entry find_next hands out
};

namespace {

// The directories the walk is inside, innermost last.
std::vector<std::unique_ptr<held_dir>> held;

// Reads every entry of the held directory into s, in the order the walk wants.
// May throw std::bad_alloc; s owns what it has read so far.
int read_entries(held_dir* s) {
  // A large buffer fetches many entries per call, as FIND_FIRST_EX_LARGE_FETCH does.
  constexpr DWORD buffer_size = 64 * 1024;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  std::string name;
  for (auto info_class = FileFullDirectoryRestartInfo;; info_class = FileFullDirectoryInfo) {
    if (!GetFileInformationByHandleEx(s->dir.handle, info_class, buffer.get(), buffer_size)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return fail_with_win32();
    }
    for (const char* at = buffer.get();;) {
      auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      utf8_from_wide(std::wstring_view(entry->FileName, entry->FileNameLength / sizeof(wchar_t)), &name);
      s->order.push_back(s->names.size());
      s->names.insert(s->names.end(), name.c_str(), name.c_str() + name.size() + 1);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  const char* base = s->names.data();
  std::sort(s->order.begin(), s->order.end(),
            [base](std::size_t a, std::size_t b) { return listed_before(base + a, base + b); });
  return 0;
}

search_key innermost_search_key() {
  if (held.empty()) return {};
  const held_dir* top = held.back().get();
  return {top->serial, top->key, top->folded_key};
}

void pop_held() { held.pop_back(); }

// find_first itself, which may throw std::bad_alloc: until the search is
// held, its handle belongs to s and goes with it.
int start_search(const char* pattern, find_record* record) {
  static std::uint64_t searches = 0;
  std::string_view dir;
  if (const int code = search_directory_of(pattern, &dir)) return fail_with_code(code);

  host_target t;
  std::string key;
  bool in_search = false;
  const std::string* meant = last_dir_meant(dir, innermost_search_key(), &in_search);
  if (in_search) {
    // The entry of the innermost search that dos_stat just found.
    const held_dir* top = held.back().get();
    t.dir = top->dir.handle;
    if (!wide_from_utf8(*meant, &t.name)) return fail_with_code(dos_code::no_such_file);
    key.reserve(top->key.size() + 1 + meant->size());
    key.append(top->key).append(1, '\\').append(*meant);
  } else {
    key.assign(meant ? std::string_view(*meant) : dir);
    if (resolve(key.c_str(), &t) != 0) return -1;
  }
  auto s = std::make_unique<held_dir>();
  // Not shared for deletion: held, it can be neither renamed nor removed.
  HANDLE h;
  if (open_target(t, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  FILE_DIRECTORY_FILE, false, &h) != 0)
    return -1;
  s->dir.reset(h);
  DWORD attributes = 0;
  if (attributes_of(h, &attributes) != 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      read_entries(s.get()) != 0) {
    // A link is never searched as if it were its target.
    return fail_with_code((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 2 : error_code);
  }
  append_folded(key, &s->folded_key);
  s->key = std::move(key);
  s->serial = ++searches;
  held.push_back(std::move(s));
  record->search = held.back().get();
  return find_next(record);
}

}  // namespace

int in_walk(std::string_view path, host_target* t) {
  if (held.empty()) return 0;
  const held_dir* top = held.back().get();
  std::string_view name;
  const int in_search = name_in_search(path, top->key, &name);
  if (in_search <= 0) return in_search;
  t->dir = top->dir.handle;
  t->search = top->serial;
  t->search_name = name;
  return 1;
}

void close_all_searches() {
  while (!held.empty()) pop_held();
}

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  return without_memory_fails([&] { return start_search(pattern, record); });
}

int find_next(find_record* record) {
  held_dir* s = record->search;
  if (!s) return no_more_entries(record);
  return hand_out_next(record, &s->next, s->order.size(), [s](std::size_t i) { return s->names.data() + s->order[i]; });
}

void find_close(find_record* record) {
  held_dir* s = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!s) return;
  // The directory's own line and change come next: an event stops the run before them.
  if (stop_requested()) files_stop();
  close_searches_through(held, s, pop_held);
}
