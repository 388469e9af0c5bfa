// Stand-in file services for unit tests: an in-memory tree that records every call.
//
// Paths are split at "\" and "/"; empty components are skipped and the first
// component is looked up under a root node, so 'C:\' is the directory named
// "C:" and 'C:\\NAME' is an entry of it. A component is found by its exact
// name first, then without regard to ASCII case (search patterns arrive
// lower-cased). Like DOS, a read-only entry refuses unlink and rmdir with 13.
//
// Every call is logged in order as text:
//   "stat D\F"  "chmod D\F 0x180"  "unlink D\F"  "rmdir D"
//   "find_first d\*.*"  "find_next"  "find_close d\*.*"
// A search closed out of order is logged as "find_close out of order d\*.*".
// A search stays open from find_first, even a failed one, until find_close,
// so a caller that forgets to close shows in open_searches().
//
// The stand-in also replaces malloc and realloc, forwarding to the real ones,
// so that a test can count or refuse the calls made directly by the code
// under test. Calls made inside the shared C++ library (operator new, e.g.
// for std::string) are told apart by their return address and never counted.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/files.h"

namespace fake {

// Empty tree, no failures, empty log, no open searches, heap not watched,
// error_code 0.
void reset_files();

// Build the tree; missing parents are made as directories. Entries are
// listed "." and ".." first, then in the order they were added.
void add_dir(const std::string& path, bool read_only = false);
void add_file(const std::string& path, bool read_only = false);
// Adds levels nested directories, each called name, below top (made if
// missing); returns the path of the deepest one.
std::string add_chain(const std::string& top, const std::string& name, long levels);

// The named operation ("stat", "chmod", "unlink" or "rmdir") on exactly this
// path string fails with code (and changes nothing).
void fail(const std::string& operation, const std::string& path, int code);

// The search of the directory at path fails with code: at find_first when
// entries_before is 0, otherwise at the call that would hand out entry
// number entries_before + 1 ("." and ".." count). With code find_no_more
// the search just ends there, as if the directory held no more.
void fail_search(const std::string& path, int code, long entries_before = 0);

// What happened. The observer, if set, hears each call as it is logged
// (to interleave it with console output, for instance).
void observe(void (*observer)(const std::string& call));
// Logging off spares a very deep walk a log of its long paths.
void keep_log(bool on);
const std::vector<std::string>& calls();
std::vector<std::string> changes();  // only the chmod, unlink and rmdir calls
int open_searches();                 // find_first calls not yet closed

// The walk's declarations of how it spells its paths (dos_declare_entry_paths),
// while calls are logged: how many were made, and every call that did not
// keep one (a path not the declared beginning, "\" and one name; a pattern
// not beginning with it rewritten; a declaration longer than the path the
// directory was found by, or made with no search open).
long declarations();
const std::vector<std::string>& broken_declarations();

// What is left.
bool exists(const std::string& path);
bool read_only(const std::string& path);  // false when missing
std::vector<std::string> left();          // every entry, parents first, as "D", "D\F", ...
long count_left(bool read_only_only = false);  // entries below the root (only read-only ones)

// Heap stand-in. heap_watch starts counting the malloc and realloc calls
// made directly by the code under test; heap_fail_after(n) also lets the
// first n of them succeed and makes every later one return none;
// heap_unwatch stops both. Keep the watched span to the call under test.
void heap_watch();
void heap_fail_after(long n);
void heap_unwatch();
long heap_calls();

// operator new stand-in, for the code that allocates through the C++ library
// (std::string and the like). new_fail_above(bytes, nth) makes the nth
// request for more than bytes, counted from now, throw std::bad_alloc; every
// other request succeeds. Requests made by the stand-in's own services and
// console are neither counted nor refused. heap_unwatch ends it;
// new_refused() says whether the refused request came. Only where
// can_refuse_new() (a Linux build: on Windows the C++ library's own
// operator new serves its strings).
void new_fail_above(std::size_t bytes, long nth = 1);
bool new_refused();
bool can_refuse_new();

}  // namespace fake
