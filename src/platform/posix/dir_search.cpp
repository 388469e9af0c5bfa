// Directory search on the host: the whole directory is read with getdents64
// into one array of entries, "." and ".." first and the rest in bytewise order,
// so that every run on the same tree goes the same way.
#include "platform/posix/dir_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>
#include <utility>

#include "platform/error_code.h"
#include "platform/dos_path.h"
#include "platform/host_errors.h"

namespace {

// One buffer for every directory a thread reads (the walk's, and each
// worker's). Taken with malloc and never cleared, so only the part the host
// fills costs memory; a thread's goes when the thread ends.
constexpr std::size_t entry_buffer_size = 128 * 1024;

struct entry_buffer_holder {
  char* block = nullptr;
  std::size_t size = entry_buffer_size;
  ~entry_buffer_holder() { std::free(block); }
};
thread_local entry_buffer_holder entry_buffer;

void add_entry(void* context, const char* name, unsigned char type, ino_t ino) {
  auto* out = static_cast<dir_contents*>(context);
  const std::size_t length = std::strlen(name);
  if (out->names.size() > UINT32_MAX - length - 1) throw std::bad_alloc();
  out->entries.push_back({ino, static_cast<std::uint32_t>(out->names.size()), type});
  out->names.append(name, length + 1);
}

// Called with each block of entries the host returns, before its entries
// are handed out one by one.
using host_block_fn = void (*)(void* context, const char* block, std::size_t bytes);

// for_each_host_entry without error_code: 0, or the host's errno (ENOMEM
// when there is no buffer).
int each_host_entry(int fd, host_entry_fn fn, void* context, host_block_fn before_block = nullptr) {
  if (!entry_buffer.block) entry_buffer.block = static_cast<char*>(std::malloc(entry_buffer.size));
  if (!entry_buffer.block) return ENOMEM;
  for (;;) {
    ssize_t n = getdents64(fd, entry_buffer.block, entry_buffer.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (before_block) before_block(context, entry_buffer.block, static_cast<std::size_t>(n));
    for (ssize_t at = 0; at < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(entry_buffer.block + at);
      fn(context, d->d_name, d->d_type, d->d_ino);
      at += d->d_reclen;
    }
  }
}

// Makes room for a block's entries at once: a small directory then costs no
// allocation (its entries and names fit in place), a larger one two, not one
// for each doubling of its arrays. Exactly the room the
// block needs, so a deep walk, which holds every level's listing, holds no
// more memory than before. (Growing still doubles when the block is not the
// first: a huge directory stays linear to read.)
void room_for_block(void* context, const char* block, std::size_t bytes) {
  auto* out = static_cast<dir_contents*>(context);
  std::size_t count = 0, name_bytes = 0;
  for (std::size_t at = 0; at < bytes;) {
    const auto* d = reinterpret_cast<const struct dirent64*>(block + at);
    ++count;
    name_bytes += std::strlen(d->d_name) + 1;
    at += d->d_reclen;
  }
  const auto reserve = [](auto& v, std::size_t more) {
    if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, v.empty() ? 0 : 2 * v.capacity()));
  };
  reserve(out->entries, count);
  reserve(out->names, name_bytes);
}

// read_directory without error_code: 0, or the host's errno. Throws
// std::bad_alloc when there is no memory for the entries.
// Below this many entries a listing is sorted in place by its names; above
// it, by listing keys kept beside the entries for the sort (16 bytes an
// entry while it lasts), which costs a large directory's sort half its time.
constexpr std::size_t keyed_sort_from = 64;

struct keyed_entry {
  std::uint64_t key;
  std::uint32_t name;
  std::uint32_t at;  // the entry's index before the sort
};

void sort_by_keys(dir_contents* out) {
  const char* base = out->names.data();
  const char* end = base + out->names.size();
  entry_array& entries = out->entries;
  std::vector<keyed_entry> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys[i] = {listing_key(base + entries[i].name), entries[i].name, static_cast<std::uint32_t>(i)};
  std::sort(keys.begin(), keys.end(), [base, end](const keyed_entry& a, const keyed_entry& b) {
    if (a.key != b.key) return a.key < b.key;
    return listed_before_past_key(a.key, base + a.name, base + b.name, end);
  });
  // Each entry to its place, cycle by cycle, with no second array of entries.
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].at == start) continue;
    const search_entry first = entries[start];
    std::size_t to = start;
    for (;;) {
      const std::size_t from = keys[to].at;
      keys[to].at = static_cast<std::uint32_t>(to);
      if (from == start) {
        entries[to] = first;
        break;
      }
      entries[to] = entries[from];
      to = from;
    }
  }
}

void sort_listing(dir_contents* out) {
  if (out->entries.size() >= keyed_sort_from) return sort_by_keys(out);
  const char* base = out->names.data();
  const char* end = base + out->names.size();
  std::sort(out->entries.begin(), out->entries.end(), [base, end](const search_entry& a, const search_entry& b) {
    return listed_before_in_block(base + a.name, base + b.name, end);
  });
}

int read_whole_directory(int fd, dir_contents* out) {
  if (const int e = each_host_entry(fd, add_entry, out, room_for_block)) return e;
  sort_listing(out);
  while (out->sorted_from < out->entries.size() && dot_rank(out->name_of(out->sorted_from)) < 2) ++out->sorted_from;
  // The walk skips "." and "..": the first entry it asks about is the one after them.
  out->visited = out->sorted_from;
  return 0;
}

}  // namespace

int for_each_host_entry(int fd, host_entry_fn fn, void* context) {
  const int e = each_host_entry(fd, fn, context);
  if (e == ENOMEM && !entry_buffer.block) return fail_with_code(dos_code::out_of_memory);
  if (e != 0) {
    errno = e;
    return fail_with_errno();
  }
  return 0;
}

int read_directory(int fd, dir_contents* out) {
  try {
    if (const int e = read_whole_directory(fd, out)) {
      if (e == ENOMEM && !entry_buffer.block) return fail_with_code(dos_code::out_of_memory);
      errno = e;
      return fail_with_errno();
    }
  } catch (const std::bad_alloc&) {
    return fail_with_code(dos_code::out_of_memory);
  }
  return 0;
}

int read_directory_quietly(int fd, dir_contents* out) {
  try {
    return read_whole_directory(fd, out) == 0 ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

std::size_t dir_contents::find(const char* name) {
  const std::size_t count = entries.size();
  // The walk asks about the entries in the order the search gave them, each
  // a few times over (its status, its change, the work after it): the one
  // asked about last, else the next one. Names often part at their first
  // byte, which is looked at before a call.
  for (std::size_t i : {visited - 1, visited}) {
    if (i < count && name_of(i)[0] == name[0] && std::strcmp(name_of(i), name) == 0) {
      visited = i + 1;
      return i;
    }
  }
  for (std::size_t i = 0; i < sorted_from && i < count; ++i)
    if (std::strcmp(name_of(i), name) == 0) return i;
  const char* base = names.data();
  auto it = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(sorted_from), entries.end(), name,
                             [base](const search_entry& e, const char* n) { return std::strcmp(base + e.name, n) < 0; });
  if (it == entries.end() || std::strcmp(base + it->name, name) != 0) return npos;
  visited = static_cast<std::size_t>(it - entries.begin()) + 1;
  return visited - 1;
}

namespace {

struct case_blind_scan {
  std::string_view component;
  std::string* best;
  bool found;
};

void consider(void* context, const char* name, unsigned char, ino_t) {
  auto* scan = static_cast<case_blind_scan*>(context);
  if (same_name_ignoring_case(name, scan->component) && (!scan->found || std::strcmp(name, scan->best->c_str()) < 0)) {
    scan->best->assign(name);
    scan->found = true;
  }
}

}  // namespace

int first_name_ignoring_case(int fd, std::string_view component, std::string* out) {
  // A separate handle: the caller's may be O_PATH, and its read position is its own.
  const int dir = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail_with_errno();
  case_blind_scan scan{component, out, false};
  int r;
  try {
    r = for_each_host_entry(dir, consider, &scan);
  } catch (const std::bad_alloc&) {
    r = fail_with_code(dos_code::out_of_memory);
  }
  ::close(dir);
  if (r != 0) return -1;
  if (!scan.found) return fail_with_code(dos_code::no_such_file);
  return 0;
}

void dir_search_small_buffer() {
  if (!entry_buffer.block) entry_buffer.size = 16 * 1024;
}

void dir_search_reset() {
  std::free(entry_buffer.block);
  entry_buffer.block = nullptr;
}
