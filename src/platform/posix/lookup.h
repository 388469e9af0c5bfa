// Inside the platform layer only: where a DOS path leads on the host.
#pragma once

#include <string_view>
#include <sys/stat.h>

#include "platform/posix/target.h"

// The ref of path, which resolved to t.
void ref_of(const char* path, const target& t, entry_ref* out);

// Resolves a DOS path. Inside a walk, 'DIRECTORY\NAME' for the innermost held
// directory is NAME relative to its handle, exactly as the host spells it.
// Any other path is looked up component by component: the spelling typed for
// it (or the path itself) exactly, then the first name in bytewise order that
// equals it without regard to ASCII case (the typed spelling is kept by the
// search core, platform/search_core.h); a typed spelling that names an entry
// exactly or holds a "/" is read as a host path. The host's root fails with
// code 13. 0, or -1 with error_code.
int resolve(const char* path, target* t);

// Whether path is 'KEY\NAME' for the innermost held directory, as
// name_in_search answers; only NAME is read where the walk declared its paths
// there.
int name_in_innermost(const char* path, std::string_view* name);

// Fills t->status if it is not there yet (without following a link).
int status_of(target* t);

void lookup_reset();
