#include "study/table_file.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)

int process_id() { return _getpid(); }

int create_exclusively(const char* name) {
  return _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}

std::FILE* open_stream(int descriptor) { return _fdopen(descriptor, "w"); }

void close_descriptor(int descriptor) { (void)_close(descriptor); }

int sync_to_storage(std::FILE* stream) { return _commit(_fileno(stream)); }

// The C library's rename does not replace an existing file here.
std::error_code rename_replacing(const char* from, const char* to) {
  if (MoveFileExA(from, to,
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return {static_cast<int>(GetLastError()), std::system_category()};
  }
  return {};
}

// Console control events are not signals here, and a file that is still
// open cannot be removed; an interrupted run leaves its temporary file.
void arm_removal(const std::string& /*name*/) {}
void disarm_removal() {}
void block_termination_signals() {}
void unblock_termination_signals() {}

#else

int process_id() { return static_cast<int>(getpid()); }

int create_exclusively(const char* name) {
  // The mode before the umask is the one a new table has always had.
  constexpr mode_t readable_and_writable =
      S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
              readable_and_writable);
}

std::FILE* open_stream(int descriptor) { return fdopen(descriptor, "w"); }

void close_descriptor(int descriptor) { (void)close(descriptor); }

int sync_to_storage(std::FILE* stream) { return fsync(fileno(stream)); }

std::error_code rename_replacing(const char* from, const char* to) {
  errno = 0;
  if (std::rename(from, to) != 0) {
    return error_of_last_call();
  }
  return {};
}

// The temporary file a termination signal must remove. The handler reads
// it only while `removal_armed` is set, and the name is complete by then.
std::array<char, 4096> armed_name{};
volatile std::sig_atomic_t removal_armed = 0;

constexpr std::array termination_signals{SIGINT, SIGTERM, SIGHUP};

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : termination_signals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

sigset_t mask_before_block;

// Keeps a signal from landing between creating a temporary file and
// recording its name for the handler.
void block_termination_signals() {
  const sigset_t set = termination_set();
  (void)sigprocmask(SIG_BLOCK, &set, &mask_before_block);
}

void unblock_termination_signals() {
  (void)sigprocmask(SIG_SETMASK, &mask_before_block, nullptr);
}

void arm_removal(const std::string& name) {
  removal_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  name.copy(armed_name.data(), armed_name.size() - 1);
  armed_name.at(name.size()) = '\0';
  std::atomic_signal_fence(std::memory_order_seq_cst);
  removal_armed = 1;
}

void disarm_removal() { removal_armed = 0; }

// Only async-signal-safe calls. The handler was installed to run once and
// not to block its own signal, so raising it ends the process by it.
void remove_armed_and_reraise(int signal_number) {
  if (removal_armed != 0) {
    (void)unlink(armed_name.data());
  }
  (void)raise(signal_number);
}

#endif

std::string temporary_name_for(const char* name, int attempt) {
  std::string temporary(name);
  temporary.append(".incomplete-").append(std::to_string(process_id()));
  if (attempt > 0) {
    temporary.append("-").append(std::to_string(attempt));
  }
  return temporary;
}

// A name left by an earlier run of a process with the same id is skipped.
constexpr int creation_attempts = 100;
constexpr std::size_t longest_name = 4000;

} // namespace

std::error_code error_of_last_call() {
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

std::error_code open_table(const char* name, table_file& table) {
  std::error_code ignored;
  if (std::filesystem::is_directory(
          std::filesystem::symlink_status(name, ignored))) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  if (std::strlen(name) > longest_name) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  for (int attempt = 0; attempt < creation_attempts; ++attempt) {
    std::string candidate = temporary_name_for(name, attempt);
    block_termination_signals();
    errno = 0;
    const int descriptor = create_exclusively(candidate.c_str());
    if (descriptor < 0) {
      const std::error_code error = error_of_last_call();
      unblock_termination_signals();
      if (error == std::errc::file_exists) {
        continue;
      }
      return error;
    }
    arm_removal(candidate);
    unblock_termination_signals();
    errno = 0;
    std::FILE* stream = open_stream(descriptor);
    if (stream == nullptr) {
      const std::error_code error = error_of_last_call();
      close_descriptor(descriptor);
      table.temporary_name = std::move(candidate);
      discard_table(table);
      return error;
    }
    table = {stream, std::move(candidate)};
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code close_table(table_file& table) {
  std::FILE* stream = std::exchange(table.stream, nullptr);
  std::error_code error;
  errno = 0;
  if (std::fflush(stream) != 0 || sync_to_storage(stream) != 0) {
    error = error_of_last_call();
  }
  errno = 0;
  if (std::fclose(stream) != 0 && !error) {
    error = error_of_last_call();
  }
  return error;
}

std::error_code install_table(table_file& table, const char* name) {
  const std::error_code error =
      rename_replacing(table.temporary_name.c_str(), name);
  if (!error) {
    disarm_removal();
  }
  return error;
}

void discard_table(table_file& table) {
  if (table.stream != nullptr) {
    (void)std::fclose(std::exchange(table.stream, nullptr));
  }
  (void)std::remove(table.temporary_name.c_str());
  disarm_removal();
}

void discard_table_on_termination_signals() {
#if !defined(_WIN32)
  for (const int signal_number : termination_signals) {
    struct sigaction current {};
    // A run started with the signal ignored (nohup, a background job)
    // keeps ignoring it.
    if (sigaction(signal_number, nullptr, &current) != 0 ||
        current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = remove_armed_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    (void)sigaction(signal_number, &action, nullptr);
  }
#endif
}
