// The built program on Windows, interrupted by a console event while it
// writes a table: the temporary file goes, and each table is the older one
// or the new complete one.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "study/windows_api.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Made absolute while the current folder is still the one ctest started
// the test in.
const fs::path program = fs::absolute(STUDY_PROGRAM);
const fs::path known_tables = fs::absolute(STUDY_TEST_DATA);

std::string with_crlf(const std::string& text) {
  std::string converted;
  for (const char c : text) {
    converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return converted;
}

class ConsoleEvent : public TempFolder {
protected:
  // Starts the study in the test's folder, in a process group of its own so
  // that a console event can be aimed at it alone.
  PROCESS_INFORMATION start() {
    // Console events reach only processes that share the sender's console;
    // a test started without one makes its own.
    if (GetConsoleWindow() == nullptr) {
      (void)AllocConsole();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program.wstring() + L"\"";
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                       CREATE_NEW_PROCESS_GROUP, nullptr,
                       folder.wstring().c_str(), &startup, &process);
    EXPECT_TRUE(started) << "cannot start " << program;
    return process;
  }

  // Waits until the run's temporary Heun table holds `bytes`, then holds
  // the run there (its one thread suspended) and checks that it is alive and
  // still at that moment; false if the run ended first.
  bool hold_at_heun_table(const PROCESS_INFORMATION& process,
                          std::uintmax_t bytes) {
    // The run's temporary Heun table: "HEUN.txt.incomplete-" and a random
    // part.
    const auto reached = [&] {
      std::error_code missing;
      for (const auto& entry : fs::directory_iterator(folder, missing)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("HEUN.txt.incomplete-", 0) == 0) {
          const std::uintmax_t size = fs::file_size(entry.path(), missing);
          return !missing && size >= bytes;
        }
      }
      return false;
    };
    while (!reached()) {
      if (WaitForSingleObject(process.hProcess, 0) != WAIT_TIMEOUT) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return SuspendThread(process.hThread) != static_cast<DWORD>(-1) &&
           WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT &&
           reached();
  }
};

TEST_F(ConsoleEvent, CtrlBreakRemovesTheTemporaryTable) {
  write("RK4.txt", "an older RK4 table\n");
  write("HEUN.txt", "an older HEUN table\n");
  const PROCESS_INFORMATION process = start();
  ASSERT_NE(process.hProcess, nullptr);
  const bool held = hold_at_heun_table(process, std::uintmax_t{64} * 1024);
  const bool sent = held && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                                     process.dwProcessId) != 0;
  const DWORD send_error = GetLastError();
  (void)ResumeThread(process.hThread);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  (void)GetExitCodeProcess(process.hProcess, &exit_code);
  (void)CloseHandle(process.hThread);
  (void)CloseHandle(process.hProcess);
  ASSERT_TRUE(held) << "the run ended before its Heun table had 64 KiB";
  if (!sent) {
    // Wine, for one, delivers no console event to another process.
    GTEST_SKIP() << "this system sends no console event to the study (error "
                 << send_error << ")";
  }
  EXPECT_NE(exit_code, 0U) << "the run went on to the end after Ctrl-Break";
  std::ifstream known(known_tables / "RK4.txt", std::ios::binary);
  const std::string rk4{std::istreambuf_iterator<char>(known), {}};
  EXPECT_TRUE(read("RK4.txt") == with_crlf(rk4)) << "RK4.txt is not complete";
  EXPECT_TRUE(read("HEUN.txt") == "an older HEUN table\n")
      << "HEUN.txt is not the older table";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HEUN.txt", "RK4.txt"}));
}

} // namespace
