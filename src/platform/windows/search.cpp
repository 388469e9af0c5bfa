// Directory search on Windows: each directory searched is opened once and
// held until find_close, read through that handle, and its entries are
// opened relative to it. While held it cannot be renamed or removed (it is
// not shared for deletion), so nobody can swap it for a link mid-walk.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/files.h"
#include "platform/host_errors.h"
#include "platform/windows/host_windows.h"
#include "platform/windows/nt_path.h"

// A directory the walk is inside: searched by find_first, held until find_close.
struct host_search {
  unique_handle dir;
  std::string key;                 // its DOS path, as the walk spells its entries' paths
  std::vector<char> names;         // every name with its NUL
  std::vector<std::size_t> order;  // offsets in names: "." and ".." first, then bytewise
  std::size_t next = 0;            // next entry find_next hands out
};

namespace {

// The directories the walk is inside, innermost last.
std::vector<std::unique_ptr<host_search>> held;

std::string last_dir_path;

constexpr int dot_rank(const char* name) {
  if (name[0] == '.' && name[1] == '\0') return 0;
  if (name[0] == '.' && name[1] == '.' && name[2] == '\0') return 1;
  return 2;
}

// Reads every entry of the held directory into s, in the order the walk wants.
int read_entries(host_search* s) {
  // A large buffer fetches many entries per call, as FIND_FIRST_EX_LARGE_FETCH does.
  constexpr DWORD buffer_size = 64 * 1024;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[buffer_size]);
  if (!buffer) return fail_with_code(12);
  std::string name;
  try {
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
    std::sort(s->order.begin(), s->order.end(), [base](std::size_t a, std::size_t b) {
      const char* x = base + a;
      const char* y = base + b;
      int rx = dot_rank(x), ry = dot_rank(y);
      if (rx != ry) return rx < ry;
      return std::strcmp(x, y) < 0;  // compares as unsigned bytes: UTF-8 order
    });
  } catch (const std::bad_alloc&) {
    return fail_with_code(12);
  }
  return 0;
}

void pop_held() { held.pop_back(); }

}  // namespace

int in_walk(std::string_view path, HANDLE* dir, std::string_view* name) {
  if (held.empty()) return 0;
  const host_search* top = held.back().get();
  const std::size_t k = top->key.size();
  if (path.size() <= k + 1 || path[k] != '\\' || path.compare(0, k, top->key) != 0) return 0;
  std::string_view rest = path.substr(k + 1);
  if (rest == "." || rest == "..") return 0;
  // A host name holding a separator or a wildcard cannot be spelt in DOS;
  // it is never looked up anywhere else.
  if (rest.find_first_of("\\/?*") != std::string_view::npos) return fail_with_code(2);
  *dir = top->dir.handle;
  *name = rest;
  return 1;
}

void remember_directory(const char* path) {
  try {
    last_dir_path.assign(path);
  } catch (const std::bad_alloc&) {
    last_dir_path.clear();  // a search pattern is then taken as it stands
  }
}

void close_all_searches() {
  while (!held.empty()) pop_held();
}

// find_first itself, which may throw std::bad_alloc: until the search is
// held, its handle belongs to s and goes with it.
static int start_search(const char* pattern, find_record* record) {
  std::string_view text(pattern);
  const std::size_t cut = text.find_last_of("\\/");
  const std::string_view wanted = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (wanted != "*.*" && wanted != "*") return fail_with_code(2);  // only whole-directory searches
  std::string dir(cut == std::string_view::npos ? std::string_view(".") : text.substr(0, cut + 1));
  if (!last_dir_path.empty() && same_dos_path(dir, last_dir_path)) dir = last_dir_path;

  host_target t;
  if (resolve(dir.c_str(), &t) != 0) return -1;
  auto s = std::make_unique<host_search>();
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
  s->key = std::move(dir);
  held.push_back(std::move(s));
  record->search = held.back().get();
  return find_next(record);
}

int find_first(const char* pattern, unsigned /*attributes: every entry is found*/, find_record* record) {
  record->name = nullptr;
  record->search = nullptr;
  return without_memory_fails([&] { return start_search(pattern, record); });
}

int find_next(find_record* record) {
  host_search* s = record->search;
  if (!s || s->next >= s->order.size()) {
    record->name = nullptr;
    error_code = 2;  // DOS "no more files"
    return find_no_more;
  }
  record->name = s->names.data() + s->order[s->next++];
  return 0;
}

void find_close(find_record* record) {
  host_search* s = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (!s) return;
  if (std::find_if(held.begin(), held.end(), [s](const auto& h) { return h.get() == s; }) == held.end()) return;
  // Searches end innermost first; any still open inside this one end with it.
  while (held.back().get() != s) pop_held();
  pop_held();
}
