// Stand-in file services: an in-memory tree, a call log, chosen failures, a watched heap.
#include "fake/fake_files.h"

#include "fake/fake_console.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/error_code.h"

int error_code = 0;

namespace fake::detail {

struct node {
  std::string name;
  bool directory = false;
  bool read_only = false;
  node* parent = nullptr;
  std::vector<node*> children;  // in the order they were added
  std::unordered_map<std::string, node*> by_name;  // exact names, so big directories stay cheap to build
};

}  // namespace fake::detail

using fake::detail::node;

struct held_dir {
  std::string pattern;  // kept only while calls are logged
  // The path of the dos_stat before find_first, and what the walk declared
  // of it (dos_declare_entry_paths); kept only while calls are logged.
  std::string stat_path_before;
  bool declared = false;
  std::string declared_prefix;
  node* dir = nullptr;  // none when the pattern names no directory
  long handed = 0;      // entries handed out so far, "." and ".." included
  bool fails = false;
  long entries_before = 0;
  int fail_code = 0;
};

namespace {

struct failure {
  std::string operation;
  std::string path;
  int code;
};

struct search_failure {
  node* dir;
  int code;
  long entries_before;
};

struct state_type {
  // Owns every node ever made, flat, so that a deep tree is freed without recursion
  // and a removed node stays valid for a search that still points at it.
  std::vector<std::unique_ptr<node>> nodes;
  node* root = nullptr;
  std::vector<std::string> log;
  std::vector<failure> failures;
  std::vector<search_failure> search_failures;
  std::vector<std::unique_ptr<held_dir>> open;  // innermost last
  void (*observer)(const std::string& call) = nullptr;
  bool logging = true;
  std::string last_stat_path;  // kept only while calls are logged
  long declarations = 0;
  std::vector<std::string> broken_declarations;
};

state_type state;

node* new_node(node* parent, const char* name, std::size_t len, bool directory) {
  state.nodes.push_back(std::make_unique<node>());
  node* n = state.nodes.back().get();
  n->name.assign(name, len);
  n->directory = directory;
  n->parent = parent;
  if (parent != nullptr) {
    parent->children.push_back(n);
    parent->by_name.emplace(n->name, n);
  }
  return n;
}

node* root() {
  if (state.root == nullptr) state.root = new_node(nullptr, "", 0, true);
  return state.root;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name_folded(const std::string& a, const char* b, std::size_t len) {
  if (a.size() != len) return false;
  for (std::size_t i = 0; i < len; ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

node* find_exact(node* dir, const char* name, std::size_t len) {
  auto it = dir->by_name.find(std::string(name, len));
  return it == dir->by_name.end() ? nullptr : it->second;
}

node* find_child(node* dir, const char* name, std::size_t len) {
  if (len == 1 && name[0] == '.') return dir;
  if (len == 2 && name[0] == '.' && name[1] == '.') return dir->parent != nullptr ? dir->parent : dir;
  if (node* exact = find_exact(dir, name, len)) return exact;
  for (node* c : dir->children)
    if (same_name_folded(c->name, name, len)) return c;
  return nullptr;
}

// Whether the text from begin to end spells the path of n exactly.
// Compared from the end upwards, without allocating: a deep walk asks this
// for every operation.
bool spells(const char* begin, const char* end, const node* n) {
  for (;;) {
    while (end > begin && (end[-1] == '\\' || end[-1] == '/')) --end;
    if (n == state.root) return end == begin;
    if (n->parent == nullptr) return false;
    const std::size_t len = n->name.size();
    if (static_cast<std::size_t>(end - begin) < len) return false;
    const char* start = end - len;
    if (std::memcmp(start, n->name.data(), len) != 0) return false;
    if (start > begin && start[-1] != '\\' && start[-1] != '/') return false;
    end = start;
    n = n->parent;
  }
}

// Where to start resolving path: at the innermost open search's directory
// when path names an entry of it (the usual case in a walk, and what keeps a
// deep walk cheap), else at the root.
node* start_of(const char*& path) {
  if (state.open.empty() || state.open.back()->dir == nullptr) return root();
  const char* end = path + std::strlen(path);
  const char* last = end;
  while (last > path && !is_separator(last[-1])) --last;
  if (last == path || last == end) return root();
  if (!spells(path, last, state.open.back()->dir)) return root();
  path = last;
  return state.open.back()->dir;
}

// The node a path names, or none. With make set, missing components are
// made as directories.
node* lookup(const char* path, bool make = false) {
  const char* p = path;
  node* at = make ? root() : start_of(p);
  while (*p != '\0') {
    if (is_separator(*p)) {
      ++p;
      continue;
    }
    const char* end = p;
    while (*end != '\0' && !is_separator(*end)) ++end;
    if (!at->directory) return nullptr;
    std::size_t len = static_cast<std::size_t>(end - p);
    node* next = find_child(at, p, len);
    if (next == nullptr && make) next = new_node(at, p, len, true);
    if (next == nullptr) return nullptr;
    at = next;
    p = end;
  }
  return at;
}

// The entry an operation's path names: none for an empty path, a wildcard,
// or a trailing separator after something that is not a directory.
node* lookup_entry(const char* path) {
  std::size_t len = std::strlen(path);
  if (len == 0 || std::strpbrk(path, "?*") != nullptr) return nullptr;
  node* n = lookup(path);
  if (n != nullptr && !n->directory && is_separator(path[len - 1])) return nullptr;
  return n;
}

void log_line(std::string line) {
  if (!state.logging) return;
  state.log.push_back(std::move(line));
  if (state.observer != nullptr) state.observer(state.log.back());
}

void log_call(const char* operation, const char* path, const char* extra = "") {
  if (!state.logging) return;
  std::string line(operation);
  line += ' ';
  line += path;
  line += extra;
  log_line(std::move(line));
}

bool injected(const char* operation, const char* path, int* code) {
  for (const failure& f : state.failures) {
    if (f.operation == operation && f.path == path) {
      *code = f.code;
      return true;
    }
  }
  return false;
}

// A path handed over while the innermost search has a declaration must be
// its declared beginning, "\" and one name.
void check_declared(const char* operation, const char* path) {
  if (state.open.empty() || !state.open.back()->declared) return;
  const std::string& prefix = state.open.back()->declared_prefix;
  const std::string text = path;
  const bool kept = text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size() + 1 &&
                    text[prefix.size()] == '\\' && text.find_first_of("\\/", prefix.size() + 1) == std::string::npos;
  if (!kept) state.broken_declarations.push_back(std::string(operation) + " " + text + " (declared " + prefix + ")");
}

// The same for a search pattern: it begins with the declared part rewritten.
void check_declared_pattern(const char* pattern) {
  if (state.open.empty() || !state.open.back()->declared) return;
  std::string rewritten = state.open.back()->declared_prefix;
  for (char& c : rewritten) c = c == '/' ? '\\' : fold(c);
  if (std::string(pattern).compare(0, rewritten.size(), rewritten) != 0)
    state.broken_declarations.push_back(std::string("find_first ") + pattern + " (declared " + rewritten + ")");
}

int fail_with(int code) {
  error_code = code;
  return -1;
}

void detach(node* n) {
  std::vector<node*>& siblings = n->parent->children;
  siblings.erase(std::find(siblings.begin(), siblings.end(), n));
  n->parent->by_name.erase(n->name);
  n->parent = nullptr;
}

int hand_out(held_dir* s, find_record* record) {
  record->name = nullptr;
  if (s->fails && s->handed >= s->entries_before) {
    if (s->fail_code != find_no_more) return fail_with(s->fail_code);
    error_code = 2;
    return find_no_more;
  }
  if (s->dir == nullptr) return fail_with(2);
  long index = s->handed;
  if (index == 0) {
    record->name = ".";
  } else if (index == 1) {
    record->name = "..";
  } else {
    std::size_t child = static_cast<std::size_t>(index - 2);
    if (child >= s->dir->children.size()) {
      error_code = 2;
      return find_no_more;
    }
    record->name = s->dir->children[child]->name.c_str();
  }
  ++s->handed;
  return 0;
}

void add_entry(const std::string& path, bool directory, bool read_only) {
  std::size_t cut = path.find_last_of("\\/");
  node* parent = cut == std::string::npos ? root() : lookup(path.substr(0, cut).c_str(), true);
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  node* n = find_exact(parent, name.data(), name.size());
  if (n == nullptr) n = new_node(parent, name.data(), name.size(), directory);
  n->read_only = read_only;
}

std::string path_of(const node* n) {
  std::string path = n->name;
  for (const node* up = n->parent; up != nullptr && up != state.root; up = up->parent)
    path = up->name + "\\" + path;
  return path;
}

}  // namespace

// ---- the file services ----

void dos_declare_run(file_run, bool) {}

void dos_declare_entry_paths(std::size_t path_length) {
  if (!state.logging) return;
  ++state.declarations;
  if (state.open.empty()) {
    state.broken_declarations.push_back("declared with no search open");
    return;
  }
  held_dir* s = state.open.back().get();
  if (path_length > s->stat_path_before.size()) {
    state.broken_declarations.push_back("declared " + std::to_string(path_length) + " bytes of " + s->stat_path_before);
    return;
  }
  s->declared = true;
  s->declared_prefix = s->stat_path_before.substr(0, path_length);
}

void dos_typed_spelling(const char*) {}

int dos_stat(const char* path, file_status* status) {
  fake::stand_in_scope own;
  if (state.logging) check_declared("stat", path);
  log_call("stat", path);
  if (state.logging) state.last_stat_path = path;
  int code;
  if (injected("stat", path, &code)) return fail_with(code);
  node* n = lookup_entry(path);
  if (n == nullptr) return fail_with(2);
  if (n->directory)
    status->mode = n->read_only ? 0x416D : 0x41ED;
  else
    status->mode = n->read_only ? 0x8124 : 0x81A4;
  return 0;
}

int dos_chmod(const char* path, unsigned mode) {
  fake::stand_in_scope own;
  char line[32];
  std::snprintf(line, sizeof line, " 0x%x", mode);
  if (state.logging) check_declared("chmod", path);
  log_call("chmod", path, line);
  int code;
  if (injected("chmod", path, &code)) return fail_with(code);
  node* n = lookup_entry(path);
  if (n == nullptr) return fail_with(2);
  n->read_only = (mode & 0x80) == 0;
  return 0;
}

int dos_unlink(const char* path) {
  fake::stand_in_scope own;
  if (state.logging) check_declared("unlink", path);
  log_call("unlink", path);
  int code;
  if (injected("unlink", path, &code)) return fail_with(code);
  node* n = lookup_entry(path);
  if (n == nullptr) return fail_with(2);
  if (n->directory || n->read_only) return fail_with(13);
  detach(n);
  return 0;
}

int dos_rmdir(const char* path) {
  fake::stand_in_scope own;
  if (state.logging) check_declared("rmdir", path);
  log_call("rmdir", path);
  int code;
  if (injected("rmdir", path, &code)) return fail_with(code);
  node* n = lookup_entry(path);
  if (n == nullptr || !n->directory) return fail_with(2);
  if (n == state.root || !n->children.empty() || n->read_only) return fail_with(13);
  detach(n);
  return 0;
}

int find_first(const char* pattern, unsigned, find_record* record) {
  fake::stand_in_scope own;
  if (state.logging) check_declared_pattern(pattern);
  log_call("find_first", pattern);
  const char* cut = std::strrchr(pattern, '\\');
  std::string dir_part = cut == nullptr ? std::string() : std::string(pattern, cut);
  node* dir = lookup(dir_part.c_str());
  state.open.push_back(std::make_unique<held_dir>());
  held_dir* s = state.open.back().get();
  if (state.logging) {
    s->pattern = pattern;
    s->stat_path_before = state.last_stat_path;
  }
  record->search = s;
  if (dir != nullptr && dir->directory) s->dir = dir;
  for (const search_failure& f : state.search_failures) {
    if (f.dir == s->dir && s->dir != nullptr) {
      s->fails = true;
      s->entries_before = f.entries_before;
      s->fail_code = f.code;
    }
  }
  return hand_out(s, record);
}

int find_next(find_record* record) {
  fake::stand_in_scope own;
  log_line("find_next");
  if (record->search == nullptr) return fail_with(9);
  return hand_out(record->search, record);
}

void find_close(find_record* record) {
  fake::stand_in_scope own;
  held_dir* s = record->search;
  record->search = nullptr;
  record->name = nullptr;
  if (s == nullptr) {
    log_line("find_close");
    return;
  }
  // Innermost first: that is where a well-behaved caller closes.
  auto it = std::find_if(state.open.rbegin(), state.open.rend(),
                         [s](const std::unique_ptr<held_dir>& p) { return p.get() == s; });
  if (it == state.open.rend()) {
    log_line("find_close of a search not open");
    return;
  }
  const char* how = it == state.open.rbegin() ? "find_close " : "find_close out of order ";
  log_line(how + s->pattern);
  state.open.erase(std::next(it).base());
}

// ---- building, failing, asking ----

namespace fake {

namespace {
bool heap_watching = false;
long heap_count = 0;
long heap_limit = -1;  // calls allowed to succeed; -1 for all

bool new_watching = false;
std::size_t new_above = 0;
long new_nth = 0;
long new_big_requests = 0;
}  // namespace

void reset_files() {
  state.open.clear();
  state.log.clear();
  state.failures.clear();
  state.search_failures.clear();
  state.root = nullptr;
  state.nodes.clear();
  state.observer = nullptr;
  state.logging = true;
  state.last_stat_path.clear();
  state.declarations = 0;
  state.broken_declarations.clear();
  heap_unwatch();
  error_code = 0;
}

void add_dir(const std::string& path, bool read_only) { add_entry(path, true, read_only); }

void add_file(const std::string& path, bool read_only) { add_entry(path, false, read_only); }

std::string add_chain(const std::string& top, const std::string& name, long levels) {
  node* at = lookup(top.c_str(), true);
  std::string path = top;
  for (long i = 0; i < levels; ++i) {
    at = new_node(at, name.data(), name.size(), true);
    path += '\\';
    path += name;
  }
  return path;
}

void fail(const std::string& operation, const std::string& path, int code) {
  state.failures.push_back({operation, path, code});
}

void fail_search(const std::string& path, int code, long entries_before) {
  node* dir = lookup(path.c_str());
  if (dir == nullptr) {
    std::fprintf(stderr, "fake::fail_search: no directory %s\n", path.c_str());
    std::abort();
  }
  state.search_failures.push_back({dir, code, entries_before});
}

void observe(void (*observer)(const std::string& call)) { state.observer = observer; }

void keep_log(bool on) { state.logging = on; }

const std::vector<std::string>& calls() { return state.log; }

std::vector<std::string> changes() {
  std::vector<std::string> picked;
  for (const std::string& line : state.log) {
    if (line.starts_with("chmod ") || line.starts_with("unlink ") || line.starts_with("rmdir "))
      picked.push_back(line);
  }
  return picked;
}

long declarations() { return state.declarations; }

const std::vector<std::string>& broken_declarations() { return state.broken_declarations; }

int open_searches() { return static_cast<int>(state.open.size()); }

bool exists(const std::string& path) { return lookup_entry(path.c_str()) != nullptr; }

bool read_only(const std::string& path) {
  node* n = lookup_entry(path.c_str());
  return n != nullptr && n->read_only;
}

std::vector<std::string> left() {
  std::vector<std::string> paths;
  std::vector<const node*> pending(root()->children.rbegin(), root()->children.rend());
  while (!pending.empty()) {
    const node* n = pending.back();
    pending.pop_back();
    paths.push_back(path_of(n));
    pending.insert(pending.end(), n->children.rbegin(), n->children.rend());
  }
  return paths;
}

long count_left(bool read_only_only) {
  long count = 0;
  std::vector<const node*> pending(root()->children.begin(), root()->children.end());
  while (!pending.empty()) {
    const node* n = pending.back();
    pending.pop_back();
    if (n->read_only || !read_only_only) ++count;
    pending.insert(pending.end(), n->children.begin(), n->children.end());
  }
  return count;
}

void heap_watch() {
  heap_count = 0;
  heap_limit = -1;
  heap_watching = true;
}

void heap_fail_after(long n) {
  heap_watch();
  heap_limit = n;
}

void heap_unwatch() {
  heap_watching = false;
  heap_limit = -1;
  new_watching = false;
}

void new_fail_above(std::size_t bytes, long nth) {
  new_above = bytes;
  new_nth = nth;
  new_big_requests = 0;
  new_watching = true;
}

bool new_refused() { return new_big_requests >= new_nth; }

#ifdef _WIN32
bool can_refuse_new() { return false; }
#else
bool can_refuse_new() { return true; }
#endif

long heap_calls() { return heap_count; }

// ---- the heap ----

// Replacing malloc needs the C library's own entry points and a way to tell
// the shared C++ library's calls apart: a Linux build's. On Windows the heap
// is not watched, and the tests that watch it are left out.
#ifndef _WIN32
namespace {

// Whether the caller's code is in the test program itself rather than in a
// shared library (the C++ library's operator new, the C library).
bool called_from_program(void* caller) {
  Dl_info where, self;
  if (dladdr(caller, &where) == 0 || dladdr(reinterpret_cast<void*>(&heap_calls), &self) == 0)
    return false;
  return where.dli_fbase == self.dli_fbase;
}

// malloc runs before the sanitizers have set themselves up, so its path
// must not be instrumented.
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

NOT_INSTRUMENTED bool heap_refuses(void* caller) {
  if (!heap_watching || !called_from_program(caller)) return false;
  ++heap_count;
  return heap_limit >= 0 && heap_count > heap_limit;
}

}  // namespace

bool new_refuses(std::size_t size) {
  if (!new_watching || stand_in_scope::active() || size <= new_above) return false;
  return ++new_big_requests == new_nth;
}

namespace {

}  // namespace
#endif
}  // namespace fake

#ifndef _WIN32
// The real allocator: the address sanitizer's when it is linked in, else the C library's.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __interceptor_malloc(std::size_t size) __attribute__((weak));
void* __interceptor_realloc(void* block, std::size_t size) __attribute__((weak));
void __libc_free(void* block);
void __interceptor_free(void* block) __attribute__((weak));

NOT_INSTRUMENTED void* malloc(std::size_t size) noexcept {
  if (fake::heap_refuses(__builtin_return_address(0))) return nullptr;
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

NOT_INSTRUMENTED void* realloc(void* block, std::size_t size) noexcept {
  if (fake::heap_refuses(__builtin_return_address(0))) return nullptr;
  return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size)
                                          : __libc_realloc(block, size);
}
}

// operator new and delete on the real allocator, never through the watched
// malloc above (its counts stay those of the code's own malloc calls). Every
// plain form is replaced, so that what one form allocates the matching
// delete frees, with or without the address sanitizer.
namespace {

void* real_malloc(std::size_t size) {
  if (size == 0) size = 1;
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

void real_free(void* block) {
  if (__interceptor_free != nullptr) __interceptor_free(block);
  else __libc_free(block);
}

void* new_or_throw(std::size_t size) {
  if (fake::new_refuses(size)) throw std::bad_alloc();
  void* block = real_malloc(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* new_or_none(std::size_t size) noexcept {
  if (fake::new_refuses(size)) return nullptr;
  return real_malloc(size);
}

}  // namespace

void* operator new(std::size_t size) { return new_or_throw(size); }
void* operator new[](std::size_t size) { return new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return new_or_none(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return new_or_none(size); }
void operator delete(void* block) noexcept { real_free(block); }
void operator delete[](void* block) noexcept { real_free(block); }
void operator delete(void* block, std::size_t) noexcept { real_free(block); }
void operator delete[](void* block, std::size_t) noexcept { real_free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { real_free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { real_free(block); }
#endif
