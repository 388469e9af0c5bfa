// The reason the last platform operation failed, as a DOS-style error code.
#pragma once

// Left by every failing file operation; the error report turns it into text.
// Memory operations never touch it.
extern int error_code;
