// Inside the platform layer only: turning host failures into error_code.
#pragma once

// What the failed host call was doing, where that changes the DOS code.
enum class host_call { other, remove_directory };

// The DOS-style code for a host errno value.
int code_from_errno(int host_errno, host_call call = host_call::other);

// Set error_code from errno (or from code) and return -1, for "return fail_with_errno();".
// Call it right after the failed host call, before anything else can touch errno.
int fail_with_errno(host_call call = host_call::other);
int fail_with_code(int code);
