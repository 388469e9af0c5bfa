// The reason the last platform operation failed, as a DOS-style error code.
#pragma once

// Left by every failing file operation; the error report turns it into text.
// Memory operations never touch it.
extern int error_code;

// The codes the platform sets by name; every other one comes from the host's
// errno (code_from_errno). Their texts are the error report's.
namespace dos_code {
inline constexpr int no_such_file = 2;         // also DOS's "no more files"
inline constexpr int out_of_memory = 12;       // "Not enough core"
inline constexpr int access_denied = 13;       // "Permission denied"
inline constexpr int invalid_argument = 22;
inline constexpr int too_many_open_files = 24;
}  // namespace dos_code
