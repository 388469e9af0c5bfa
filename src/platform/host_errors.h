// Inside the platform layer only: turning host failures into error_code.
#pragma once

// The DOS-style code for a host errno value.
int code_from_errno(int host_errno);

// Set error_code from errno (or from code) and return -1, for "return fail_with_errno();".
int fail_with_errno();
int fail_with_code(int code);
