// The process-wide error code and its translation from the C library's
// errno, on every host.
#include "platform/error_code.h"

#include <cerrno>

#include "platform/host_errors.h"

int error_code = 0;

int code_from_errno(int host_errno, host_call call) {
  // A directory that is not empty may say EEXIST; DOS says "access denied".
  if (call == host_call::remove_directory && host_errno == EEXIST) return dos_code::access_denied;
  switch (host_errno) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP:
      return dos_code::no_such_file;
    case EACCES: case EPERM: case EROFS: case ENOTEMPTY: case EBUSY: case ETXTBSY: case EISDIR:
      return dos_code::access_denied;  // DOS says "access denied" for all of these
    case EEXIST: return 17;
    case EXDEV: return 18;
    case EINVAL: return dos_code::invalid_argument;
    case EMFILE: case ENFILE: return dos_code::too_many_open_files;
    case ENOSPC: return 28;
#ifdef EDQUOT  // not on Windows
    case EDQUOT: return 28;
#endif
    case ENOMEM: return dos_code::out_of_memory;
    case EBADF: return 9;
    case E2BIG: return 7;
    case ENOEXEC: return 8;
    case EDOM: return 33;
    case ERANGE: return 34;
    case EDEADLK: return 36;
    default: return -1;
  }
}

int fail_with_errno(host_call call) {
  error_code = code_from_errno(errno, call);
  return -1;
}

int fail_with_code(int code) {
  error_code = code;
  return -1;
}
