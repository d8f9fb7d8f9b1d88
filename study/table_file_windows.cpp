// Tables on Windows: the temporary file is opened so that it may be deleted
// while open, and Ctrl-C, Ctrl-Break or closing the console deletes it; a
// rename reaches storage before it returns.
#include "study/table_file.h"
#include "study/table_file_platform.h"

#include <array>
#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <io.h>

#include "study/windows_api.h"

namespace {

// Windows error codes, with the system's own texts and the portable
// conditions the driver asks about.
class windows_category_type : public std::error_category {
public:
  [[nodiscard]] const char* name() const noexcept override { return "windows"; }

  [[nodiscard]] std::string message(int code) const override {
    std::array<char, 512> text{};
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
        text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string message(text.data(), length);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' ||
            message.back() == '.')) {
      message.pop_back();
    }
    return message.empty() ? "Windows error " + std::to_string(code) : message;
  }

  [[nodiscard]] std::error_condition
  default_error_condition(int code) const noexcept override {
    switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::errc::file_exists;
    case ERROR_ACCESS_DENIED:
      return std::errc::permission_denied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::errc::no_space_on_device;
    default:
      return {code, *this};
    }
  }
};

std::error_code last_windows_error() {
  static const windows_category_type windows_category;
  return {static_cast<int>(GetLastError()), windows_category};
}

// The temporary file a console event must delete. Creating a file and
// arming its name happen under the lock, and the handler takes it too, so
// it never sees a file without its name.
std::mutex removal_lock;
std::array<char, 4096> armed_name{};
std::atomic<bool> removal_armed{false};

BOOL WINAPI delete_armed_on_console_event(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT: {
    const std::lock_guard<std::mutex> hold(removal_lock);
    if (removal_armed) {
      // Shared for deletion, so it goes although the main thread still
      // has it open; the name is free once the process has ended.
      (void)DeleteFileA(armed_name.data());
      removal_armed = false;
    }
    break;
  }
  default:
    break;
  }
  return FALSE; // on to the default handler, which ends the process
}

} // namespace

std::error_code create_exclusively(const char* name, std::FILE*& stream) {
  HANDLE file =
      CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return last_windows_error();
  }
  errno = 0;
  // Text mode: each line break is written as CR LF, as text files are here.
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(file),
                                         _O_WRONLY | _O_TEXT | _O_NOINHERIT);
  if (descriptor < 0) {
    const std::error_code error = error_of_last_call();
    (void)CloseHandle(file);
    (void)DeleteFileA(name);
    return error;
  }
  errno = 0;
  stream = _fdopen(descriptor, "w");
  if (stream == nullptr) {
    const std::error_code error = error_of_last_call();
    (void)_close(descriptor);
    (void)DeleteFileA(name);
    return error;
  }
  return {};
}

// Windows has no files without a name: the temporary file is named from
// the start, and closing the console removes it.
std::error_code create_unnamed(const char* /*name*/, std::FILE*& /*stream*/) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code name_unnamed(std::FILE* /*stream*/, const char* /*name*/) {
  return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code sync_to_storage(std::FILE* stream) {
  errno = 0;
  if (_commit(_fileno(stream)) != 0) {
    return error_of_last_call();
  }
  return {};
}

// The C library's rename does not replace an existing file here; write
// through, the rename is on storage when this returns.
std::error_code rename_replacing(const char* from, const char* to) {
  if (MoveFileExA(from, to,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return last_windows_error();
  }
  return {};
}

std::error_code sync_folder_of(const char* /*name*/) { return {}; }

// A folder that a process is in cannot be deleted here.
bool folder_deleted(const char* /*name*/) { return false; }

void hold_termination() { removal_lock.lock(); }
void release_termination() { removal_lock.unlock(); }

// Called with the lock held.
void arm_removal(const std::string& name) {
  name.copy(armed_name.data(), armed_name.size() - 1);
  armed_name.at(name.size()) = '\0';
  removal_armed = true;
}

void disarm_removal() {
  const std::lock_guard<std::mutex> hold(removal_lock);
  removal_armed = false;
}

void discard_table_on_termination_signals() {
  (void)SetConsoleCtrlHandler(delete_armed_on_console_event, TRUE);
}
