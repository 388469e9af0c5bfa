// Windows path text: UTF-8 names to UTF-16 and back, roots, NT names; and
// the DOS codes of the Win32 errors that the walk meets.
#include "platform/windows/nt_path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/host_windows.h"

namespace {

struct name_case {
  const char* utf8;
  std::wstring wide;
};

// Names the host may hold, each with its one UTF-8 spelling.
TEST(NtPath, NamesRoundTrip) {
  const name_case cases[] = {
      {"plain.txt", L"plain.txt"},
      {"caf\xC3\xA9", L"caf\u00E9"},
      {"\xE2\x82\xAC", L"\u20AC"},
      {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},  // a pair: four bytes
      {"a\xED\xA0\x80" "b", std::wstring{L'a', wchar_t(0xD800), L'b'}},          // a lone high surrogate
      {"\xED\xB0\x80", std::wstring{wchar_t(0xDC00)}},                           // a lone low one
      {"\xED\xB0\x80\xED\xA0\x80", std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}},  // low then high: no pair
      {"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    std::wstring wide;
    ASSERT_TRUE(wide_from_utf8(c.utf8, &wide));
    EXPECT_EQ(wide, c.wide);
    std::string back;
    utf8_from_wide(c.wide, &back);
    EXPECT_EQ(back, c.utf8);
  }
}

// Bytes that no host name converts to name nothing, rather than some other file.
TEST(NtPath, BytesNoNameConvertsToAreRefused) {
  const char* cases[] = {
      "caf\xE9",                     // Latin-1, not UTF-8
      "\xC0\xAF",                    // overlong "/"
      "\xE0\x80\xAF",                // overlong again
      "\xF4\x90\x80\x80",            // past U+10FFFF
      "\xED\xA0\xBD\xED\xB8\x80",    // a pair as two halves: the four-byte form is its spelling
      "abc\xE2\x82",                 // cut short
      "\x80",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::wstring wide;
    EXPECT_FALSE(wide_from_utf8(text, &wide));
  }
}

struct nt_case {
  const wchar_t* full;
  std::size_t root;
  const wchar_t* nt;
};

TEST(NtPath, FullPathsBecomeNtNamesOfAnyLength) {
  const nt_case cases[] = {
      {L"C:\\", 3, L"\\??\\C:\\"},
      {L"C:\\tmp\\x", 3, L"\\??\\C:\\tmp\\x"},
      {L"C:\\tmp\\x\\\\", 3, L"\\??\\C:\\tmp\\x"},  // trailing separators go, the root's stays
      {L"z:\\a b\\c.", 3, L"\\??\\z:\\a b\\c."},
      {L"\\\\srv\\share", 11, L"\\??\\UNC\\srv\\share"},
      {L"\\\\srv\\share\\", 12, L"\\??\\UNC\\srv\\share\\"},
      {L"\\\\srv\\share\\dir\\f", 12, L"\\??\\UNC\\srv\\share\\dir\\f"},
      {L"\\\\.\\C:\\x", 7, L"\\??\\C:\\x"},
      {L"\\\\.\\pipe\\p", 9, L"\\??\\pipe\\p"},
      {L"\\\\?\\UNC\\srv\\share\\f", 18, L"\\??\\UNC\\srv\\share\\f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.full)));
    EXPECT_EQ(root_length(c.full), c.root);
    EXPECT_EQ(nt_name_of(c.full), c.nt);
  }
  std::wstring deep = L"C:\\";
  for (int i = 0; i < 2000; ++i) deep += L"level\\";
  EXPECT_EQ(nt_name_of(deep), L"\\??\\" + deep.substr(0, deep.size() - 1));
}

// The DOS codes of the Win32 errors a walk meets: these show in its reports.
TEST(NtPath, Win32ErrorsGiveTheDosCodes) {
  const struct {
    DWORD error;
    int code;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, 2},  {ERROR_PATH_NOT_FOUND, 2},  {ERROR_INVALID_NAME, 2},
      {ERROR_BAD_PATHNAME, 2},    {ERROR_DIRECTORY, 2},       {ERROR_INVALID_DRIVE, 2},
      {ERROR_ACCESS_DENIED, 13},  {ERROR_SHARING_VIOLATION, 13}, {ERROR_LOCK_VIOLATION, 13},
      {ERROR_DIR_NOT_EMPTY, 13},  {ERROR_TOO_MANY_OPEN_FILES, 24}, {ERROR_NOT_ENOUGH_MEMORY, 12},
      {ERROR_DISK_FULL, 28},      {ERROR_INVALID_PARAMETER, 22}, {ERROR_NOT_SAME_DEVICE, 18},
      {ERROR_CRC, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(code_from_win32(c.error), c.code);
  }
}

}  // namespace
