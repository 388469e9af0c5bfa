// The console's Ctrl+C, Ctrl+Break and close events: each stops the run at
// the services' next look, with the lines owed written and the status of a
// console program stopped by Ctrl+C; a second event ends the process at once.
//
// Wine delivers no console event, so each case runs this program again as a
// child that delivers them itself as the console does: a new thread at the
// system's own CtrlRoutine, which calls the handlers installed. The child
// ends as the stop ends it; its output and status are checked here.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/host_files.h"
#include "platform/interruption.h"
#include "platform/process.h"
#include "platform/text_input.h"
#include "platform/windows/host_windows.h"

namespace {

constexpr char scenario_variable[] = "KAVRIN_EVENT_SCENARIO";
// What the child writes before its scenario: its output is what follows.
constexpr char output_starts[] = "-- output --\n";

// ---------------------------------------------------------------- the child

void wait_for_stop() {
  while (!stop_requested()) Sleep(1);
}

// Delivers an event as the console does. The thread is returned: after the
// close event it never ends (the handler waits for the process to end).
HANDLE deliver(DWORD event) {
  static const auto ctrl_routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  if (ctrl_routine == nullptr) {
    con_printf("no CtrlRoutine\n");
    con_flush();
    ExitProcess(98);
  }
  return CreateThread(nullptr, 0, ctrl_routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
}

// Delivers the events named by letters (c Ctrl+C, b Ctrl+Break, x close) one
// after another, each once the one before has been handled.
void deliver_all(const std::string& events) {
  for (const char letter : events) {
    if (letter == '-') continue;
    const DWORD event = letter == 'c' ? CTRL_C_EVENT : letter == 'b' ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT;
    HANDLE thread = deliver(event);
    if (event != CTRL_CLOSE_EVENT) {
      WaitForSingleObject(thread, INFINITE);
    } else {
      wait_for_stop();
      // The system ends the process once the handler returns: it must not.
      if (WaitForSingleObject(thread, 200) == WAIT_OBJECT_0) con_printf("the close handler returned\n");
    }
    CloseHandle(thread);
  }
}

DWORD WINAPI deliver_from_thread(void* events) {
  deliver_all(*static_cast<const std::string*>(events));
  return 0;
}

// "EVENTS POINT": the events come ("-" for none), then the run comes to
// POINT, a place where a service looks for them. A line is owed before the events.
void run_scenario(const std::string& scenario) {
  std::istringstream words(scenario);
  std::string events, point;
  words >> events >> point;
  dos_startup();
  con_printf("owed\n");
  if (point == "stat") {
    deliver_all(events);
    file_status status;
    dos_stat("absent", &status);
  } else if (point == "find_close") {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string pattern = std::string(temp) + "*.*";
    find_record record;
    if (find_first(pattern.c_str(), 0, &record) != 0) con_printf("no search\n");
    deliver_all(events);
    find_close(&record);
  } else if (point == "exit") {
    deliver_all(events);
    dos_exit(0);
  } else if (point == "input") {
    // Standard input is a pipe nobody writes to: the read waits until the
    // event ends it. The event may also come before the read begins.
    if (!wait_for_input(0)) files_stop();
    HANDLE thread = CreateThread(nullptr, 0, deliver_from_thread, const_cast<std::string*>(&events), 0, nullptr);
    char line[64];
    if (text_gets(line, sizeof line, text_stdin()) != nullptr) con_printf("read a line\n");
    wait_for_stop();
    WaitForSingleObject(thread, INFINITE);
    dos_exit(0);
  }
  con_printf("went on\n");
  con_flush();
  ExitProcess(99);
}

TEST(ConsoleEventChild, DISABLED_Run) {
  const char* scenario = std::getenv(scenario_variable);
  ASSERT_NE(scenario, nullptr);
  std::fflush(stdout);
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), output_starts, sizeof output_starts - 1, &written, nullptr);
  run_scenario(scenario);
}

// --------------------------------------------------------------- the parent

struct child_run {
  bool ended = false;
  DWORD status = 0;
  std::string out;  // what the scenario wrote
};

// Runs the scenario in a child whose standard input is a pipe kept open and
// never written to, and whose standard output and error are read here.
child_run run_child(const char* scenario) {
  child_run run;
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return run;
  std::wstring command = L"\"" + std::wstring(self) +
                         L"\" --gtest_filter=ConsoleEventChild.DISABLED_Run --gtest_also_run_disabled_tests";
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, in_read, in_write;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0)) return run;
  if (!CreatePipe(&in_read, &in_write, &inherited, 0)) return run;
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in_read;
  start.hStdOutput = out_write;
  start.hStdError = out_write;
  PROCESS_INFORMATION child{};
  SetEnvironmentVariableA(scenario_variable, scenario);
  const BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
  SetEnvironmentVariableA(scenario_variable, nullptr);
  CloseHandle(out_write);
  CloseHandle(in_read);
  if (started) {
    // A child that never ends is a failure, not a hang of the suite.
    run.ended = WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0;
    if (!run.ended) TerminateProcess(child.hProcess, 1);
    WaitForSingleObject(child.hProcess, INFINITE);
    GetExitCodeProcess(child.hProcess, &run.status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    char buffer[4096];
    DWORD n;
    while (ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) && n > 0) run.out.append(buffer, n);
    const std::size_t at = run.out.find(output_starts);
    run.out = at == std::string::npos ? "(no scenario ran) " + run.out : run.out.substr(at + sizeof output_starts - 1);
  }
  CloseHandle(out_read);
  CloseHandle(in_write);
  return run;
}

struct event_case {
  const char* scenario;
  DWORD status;
  const char* out;
};

constexpr DWORD stopped = STATUS_CONTROL_C_EXIT;

// One event, at each place the services look: the line owed is written,
// nothing after the stop runs, and the status is Ctrl+C's.
TEST(ConsoleEvents, EachEventStopsTheRunWithTheLinesOwedWritten) {
  const event_case cases[] = {
      {"c stat", stopped, "owed\r\n"},
      {"b stat", stopped, "owed\r\n"},
      {"x stat", stopped, "owed\r\n"},
      {"c find_close", stopped, "owed\r\n"},
      {"x find_close", stopped, "owed\r\n"},
      {"c exit", stopped, "owed\r\n"},
      {"b exit", stopped, "owed\r\n"},
      {"c input", stopped, "owed\r\n"},
      {"x input", stopped, "owed\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const child_run run = run_child(c.scenario);
    EXPECT_TRUE(run.ended) << run.out;
    if (!run.ended) continue;
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
}

// A second event while the first is being handled: the process ends at once,
// nothing more written.
TEST(ConsoleEvents, SecondEventEndsTheProcessAtOnce) {
  for (const char* scenario : {"cb stat", "bc exit", "cx stat"}) {
    SCOPED_TRACE(scenario);
    const child_run run = run_child(scenario);
    EXPECT_TRUE(run.ended) << run.out;
    if (!run.ended) continue;
    EXPECT_EQ(run.status, stopped);
    EXPECT_EQ(run.out, "");
  }
}

// Without an event the same places let the run go on, and the exit is the
// run's own: the scenarios above show the events, not the scenarios.
TEST(ConsoleEvents, WithoutAnEventTheRunGoesOn) {
  for (const char* scenario : {"- stat", "- find_close"}) {
    SCOPED_TRACE(scenario);
    const child_run run = run_child(scenario);
    EXPECT_TRUE(run.ended) << run.out;
    if (!run.ended) continue;
    EXPECT_EQ(run.status, 99u);
    EXPECT_EQ(run.out, "owed\r\nwent on\r\n");
  }
  const child_run run = run_child("- exit");
  ASSERT_TRUE(run.ended) << run.out;
  EXPECT_EQ(run.status, 0u);
  EXPECT_EQ(run.out, "owed\r\n");
}

// Logging off and shutting down are the system's to handle: the run is not
// stopped by them here.
TEST(ConsoleEvents, OtherEventsAreLeftToTheSystem) {
  EXPECT_FALSE(console_control_event(CTRL_LOGOFF_EVENT));
  EXPECT_FALSE(console_control_event(CTRL_SHUTDOWN_EVENT));
  EXPECT_FALSE(stop_requested());
}

}  // namespace
