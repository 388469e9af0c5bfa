// The Windows file services without memory: each service that finds no room
// for its lookup fails with code 12 (DOS "not enough core") instead of ending
// the program, and leaves no handle open behind it.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <io.h>
#include <new>
#include <string>

#include "platform/error_code.h"
#include "platform/host_files.h"
#include "platform/refusing_heap.h"

namespace {

class FilesMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    root = std::wstring(temp) + L"kavrin-memory-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(root.c_str()));
    files_reset();
  }
  void TearDown() override {
    refusing_heap::disarm();
    files_reset();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    SetCurrentDirectoryW(temp);
    EXPECT_TRUE(RemoveDirectoryW(root.c_str())) << "left behind";
  }

  // d holding f, the file g and the empty directory e beside it.
  static void make_fixture() {
    ASSERT_TRUE(CreateDirectoryW(L"d", nullptr));
    ASSERT_TRUE(CreateDirectoryW(L"e", nullptr));
    for (const wchar_t* name : {L"d\\f", L"g"}) {
      HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      CloseHandle(h);
    }
  }

  // Removes what is left of the fixture. A handle left open on any of it
  // (none is shared for deletion the way the services open them for long)
  // makes this fail.
  static bool remove_fixture() {
    bool gone = true;
    for (const wchar_t* name : {L"d\\f", L"g"}) {
      SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(name) && GetLastError() != ERROR_FILE_NOT_FOUND) gone = false;
    }
    for (const wchar_t* name : {L"d", L"e"})
      if (!RemoveDirectoryW(name) && GetLastError() != ERROR_FILE_NOT_FOUND) gone = false;
    return gone;
  }

  std::wstring root;
};

struct service_case {
  const char* name;
  std::function<int()> call;  // 0 on success, -1 with error_code
};

TEST_F(FilesMemoryTest, EveryServiceWithoutMemoryFailsWithCode12) {
  file_status status{};
  find_record record;
  const service_case services[] = {
      {"dos_stat", [&] { return dos_stat("d\\f", &status); }},
      {"dos_stat of a directory", [&] { return dos_stat("d", &status); }},
      {"dos_chmod", [] { return dos_chmod("g", 0); }},
      {"dos_unlink", [] { return dos_unlink("g"); }},
      {"dos_rmdir", [] { return dos_rmdir("e"); }},
      {"open_for_reading", [] {
         const int fd = open_for_reading("g");
         if (fd >= 0) _close(fd);
         return fd >= 0 ? 0 : -1;
       }},
      {"find_first", [&] {
         const int r = find_first("d\\*.*", find_attributes, &record);
         find_close(&record);
         return r;
       }},
  };
  for (const service_case& service : services) {
    // The nth request refused, for every n until the service needs no more.
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(service.name) + ", refused from request " + std::to_string(n + 1));
      ASSERT_LT(n, 1000) << "the service keeps asking for memory";
      make_fixture();
      error_code = 0;
      refusing_heap::arm(n);
      const int r = service.call();
      const bool was_refused = refusing_heap::disarm();
      ASSERT_TRUE(remove_fixture()) << "a handle was left open";
      if (!was_refused) {
        EXPECT_EQ(r, 0);
        break;
      }
      // A refusal the service could do without leaves it successful.
      EXPECT_TRUE(r == 0 || error_code == 12) << "result " << r << ", code " << error_code;
    }
  }
}

}  // namespace
