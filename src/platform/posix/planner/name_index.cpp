// The case-blind name index: lookups answer from an index of the directory,
// kept while its identity and change times stay the same, and only if those
// times were older than the reading by more than the file system's timestamp
// granularity (one second; two on FAT): a change in the same second as the
// reading, where times have whole seconds, leaves them as they were. A
// directory changed more lately than that is scanned as the plain walk scans
// it, one that changed while being read is read again next time, and
// kavrin's own removal of a looked-up entry has its index read again.
#include "platform/posix/planner/name_index.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "platform/dos_path.h"
#include "platform/error_code.h"
#include "platform/host_errors.h"
#include "platform/posix/dir_search.h"
#include "platform/posix/planner.h"

namespace {

dir_stamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctim, st.st_mtim}; }

int stamp_directory(int dirfd, const char* name, dir_stamp* out) {
  struct stat st;
  const int r = name ? fstatat(dirfd, name, &st, 0) : fstat(dirfd, &st);
  if (r != 0) return -1;
  *out = stamp_of(st);
  return 0;
}

// Compares without regard to ASCII case; bytes 0x80-0xFF as they are.
int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(a[i]);
    const unsigned char y = ascii_lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

long time_granularity(int fd) {
  struct statfs fs;
  const int r = fd == AT_FDCWD ? statfs(".", &fs) : fstatfs(fd, &fs);
  return r == 0 ? time_granularity_of(static_cast<long>(fs.f_type)) : 1;
}

// Whether time is older than read_at by more than granularity seconds.
bool older_by_more_than(const struct timespec& time, const struct timespec& read_at, long granularity) {
  const long long t = static_cast<long long>(time.tv_sec) + granularity;
  return t < read_at.tv_sec || (t == read_at.tv_sec && time.tv_nsec < read_at.tv_nsec);
}

// Whether the directory dirfd's times are within its granularity of the
// clock (or ahead): an index read now would not stand for the next lookup.
bool changed_lately(const dir_stamp& s, int dirfd) {
  struct timespec clock {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &clock) != 0) return true;
  const long granularity = time_granularity(dirfd);
  return !older_by_more_than(s.ctime, clock, granularity) || !older_by_more_than(s.mtime, clock, granularity);
}

// A directory's names, ordered without regard to case and then bytewise.
struct name_index {
  dir_stamp when;
  // when is the directory's stamp as of the reading, and a change after the
  // reading began cannot have left it so.
  bool current = false;
  std::uint64_t last_use = 0;
  std::vector<char> names;
  std::vector<std::uint32_t> order;  // offsets in names

  std::string_view at(std::uint32_t offset) const { return names.data() + offset; }
  std::vector<std::uint32_t>::iterator first_folded(std::string_view component) {
    return std::lower_bound(order.begin(), order.end(), component, [this](std::uint32_t o, std::string_view c) {
      return compare_folded(at(o), c) < 0;
    });
  }
};

constexpr std::size_t max_indexes = 8;

// The readings kept, the least lately used going first.
struct index_cache {
  std::vector<name_index> indexes;
  std::uint64_t use_clock = 0;
  name_index* removal_index = nullptr;  // valid just before kavrin's removal in it
};

index_cache name_indexes;

void add_name(void* context, const char* name, unsigned char, ino_t) {
  auto* index = static_cast<name_index*>(context);
  const std::size_t length = std::strlen(name);
  if (index->names.size() > UINT32_MAX - length - 1) throw std::bad_alloc();
  index->order.push_back(static_cast<std::uint32_t>(index->names.size()));
  index->names.insert(index->names.end(), name, name + length + 1);
}

void sort_index(name_index* index) {
  std::sort(index->order.begin(), index->order.end(), [index](std::uint32_t a, std::uint32_t b) {
    const int c = compare_folded(index->at(a), index->at(b));
    return c != 0 ? c < 0 : std::strcmp(index->at(a).data(), index->at(b).data()) < 0;
  });
}

// Reads the directory into a fresh index. 0, or -1 with error_code.
int build_index(int dirfd, const dir_stamp& before, name_index* index) {
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_with_errno();
  index->names.clear();
  index->order.clear();
  // The clock file times are taken from, read before the directory is.
  struct timespec read_at {};
  const bool clock_read = clock_gettime(CLOCK_REALTIME_COARSE, &read_at) == 0;
  const int r = for_each_host_entry(fd, add_name, index);
  dir_stamp after;
  const bool stamped = r == 0 && clock_read && stamp_directory(fd, nullptr, &after) == 0;
  const bool settled = stamped && reading_stands(before, after, read_at, time_granularity(fd));
  ::close(fd);
  if (r != 0) return -1;
  sort_index(index);
  index->when = before;
  // Changed while it was read, or so lately that a change since would not
  // show: good for this answer, not for the next.
  index->current = settled;
  return 0;
}

// Whether index is a reading of the directory stamped s that stands for its next lookup.
bool stands_for(const name_index* index, const dir_stamp& s) { return index && index->current && index->when == s; }

name_index* index_for(const dir_stamp& s) {
  for (name_index& index : name_indexes.indexes)
    if (index.when.dev == s.dev && index.when.ino == s.ino) return &index;
  return nullptr;
}

name_index* fresh_slot() {
  std::vector<name_index>& indexes = name_indexes.indexes;
  if (indexes.size() < max_indexes) return &indexes.emplace_back();
  return &*std::min_element(indexes.begin(), indexes.end(),
                            [](const name_index& a, const name_index& b) { return a.last_use < b.last_use; });
}

// The index of the directory stamped now, read afresh unless the one kept
// stands; none when the directory changed too lately to be indexed (a scan
// answers). Sets *failed (with error_code) if it cannot be read.
name_index* current_index(int dirfd, const dir_stamp& now, bool* failed) {
  name_index* index = index_for(now);
  if (stands_for(index, now)) return index;
  // Changed within the granularity: an index read now could not be
  // trusted next time, so one scan answers, as the plain walk's does.
  if (changed_lately(now, dirfd)) return nullptr;
  if (!index) index = fresh_slot();
  if (build_index(dirfd, now, index) != 0) {
    index->when = dir_stamp{};
    index->current = false;
    *failed = true;
    return nullptr;
  }
  return index;
}

// The first name of index equal to component ignoring case. 0, or -1 with code 2.
int first_in_index(name_index* index, std::string_view component, std::string* out) {
  index->last_use = ++name_indexes.use_clock;
  auto it = index->first_folded(component);
  if (it == index->order.end() || compare_folded(index->at(*it), component) != 0)
    return fail_with_code(dos_code::no_such_file);
  out->assign(index->at(*it));
  return 0;
}

// The directory an entry looked up outside a walk is in.
int entry_directory(const target& t, dir_stamp* out) {
  const std::string_view path(t.name);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return stamp_directory(t.dirfd, t.dirfd == AT_FDCWD ? "." : nullptr, out);
  const std::string dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
  return stamp_directory(t.dirfd, dir.c_str(), out);
}

}  // namespace

bool dir_stamp::operator==(const dir_stamp& o) const {
  return dev == o.dev && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

// Times with finer steps than a second are not told from whole seconds by
// anything the host says, so one second is the least; FAT keeps two.
long time_granularity_of(long file_system_type) {
  constexpr long fat_magic = 0x4d44;  // MSDOS_SUPER_MAGIC
  return file_system_type == fat_magic ? 2 : 1;
}

bool reading_stands(const dir_stamp& before, const dir_stamp& after, const struct timespec& read_at,
                    long granularity) {
  return after == before && older_by_more_than(before.ctime, read_at, granularity) &&
         older_by_more_than(before.mtime, read_at, granularity);
}

bool name_index_stands(int dirfd) {
  dir_stamp now;
  if (stamp_directory(dirfd, dirfd == AT_FDCWD ? "." : nullptr, &now) != 0) return false;
  return stands_for(index_for(now), now);
}

void name_index_reset() { name_indexes = {}; }

int planner_first_name_ignoring_case(int dirfd, std::string_view component, std::string* out) {
  dir_stamp now;
  if (stamp_directory(dirfd, dirfd == AT_FDCWD ? "." : nullptr, &now) != 0) return fail_with_errno();
  try {
    bool failed = false;
    name_index* index = current_index(dirfd, now, &failed);
    if (failed) return -1;
    if (!index) return first_name_ignoring_case(dirfd, component, out);
    return first_in_index(index, component, out);
  } catch (const std::bad_alloc&) {
    name_indexes.indexes.clear();
    return fail_with_code(dos_code::out_of_memory);
  }
}

void planner_before_removal(const target& t) {
  name_indexes.removal_index = nullptr;
  if (name_indexes.indexes.empty() || t.dir) return;
  dir_stamp s;
  if (entry_directory(t, &s) != 0) return;
  if (name_index* index = index_for(s); stands_for(index, s)) name_indexes.removal_index = index;
}

void planner_after_removal() {
  // The removal has just changed the directory: its times are as recent as
  // can be, so the index is read again before it answers another lookup.
  if (name_indexes.removal_index) name_indexes.removal_index->current = false;
  name_indexes.removal_index = nullptr;
}
