// Tables on POSIX systems: a termination signal removes the temporary file,
// and a rename is made durable by syncing the folder that holds it.
#include "study/table_file.h"
#include "study/table_file_platform.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read and write for everyone before the umask, as fopen creates a file.
constexpr mode_t readable_and_writable =
    S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The folder that holds `name`, as a path that can be opened.
std::string folder_of(const char* name) {
  const std::string_view path(name);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The stream over a new descriptor; `name`, where it has one, goes with it
// if that fails.
std::error_code open_stream(int descriptor, const char* name,
                            std::FILE*& stream) {
  errno = 0;
  stream = fdopen(descriptor, "w");
  if (stream == nullptr) {
    const std::error_code error = error_of_last_call();
    (void)close(descriptor);
    if (name != nullptr) {
      (void)unlink(name);
    }
    return error;
  }
  return {};
}

#if defined(O_TMPFILE)
// An unnamed file is named through its entry in /proc (linkat's
// AT_EMPTY_PATH would need a privilege).
std::string proc_path_of(int descriptor) {
  return "/proc/self/fd/" + std::to_string(descriptor);
}
#endif

} // namespace

std::error_code create_exclusively(const char* name, std::FILE*& stream) {
  errno = 0;
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              readable_and_writable);
  if (descriptor < 0) {
    return error_of_last_call();
  }
  return open_stream(descriptor, name, stream);
}

std::error_code create_unnamed(const char* name, std::FILE*& stream) {
#if defined(O_TMPFILE)
  errno = 0;
  const int descriptor =
      open(folder_of(name).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
           readable_and_writable);
  if (descriptor < 0) {
    // A file system without unnamed files says EOPNOTSUPP; a kernel that
    // predates them takes the flags for a directory and says EISDIR.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return std::make_error_code(std::errc::operation_not_supported);
    }
    return error_of_last_call();
  }
  // Without /proc it could never be named.
  if (access(proc_path_of(descriptor).c_str(), F_OK) != 0) {
    (void)close(descriptor);
    return std::make_error_code(std::errc::operation_not_supported);
  }
  return open_stream(descriptor, nullptr, stream);
#else
  (void)name;
  (void)stream;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code name_unnamed(std::FILE* stream, const char* name) {
#if defined(O_TMPFILE)
  errno = 0;
  if (linkat(AT_FDCWD, proc_path_of(fileno(stream)).c_str(), AT_FDCWD, name,
             AT_SYMLINK_FOLLOW) != 0) {
    return error_of_last_call();
  }
  return {};
#else
  (void)stream;
  (void)name;
  return std::make_error_code(std::errc::operation_not_supported);
#endif
}

std::error_code sync_to_storage(std::FILE* stream) {
  errno = 0;
#if defined(F_FULLFSYNC)
  // fsync on macOS stops at the drive's cache; this reaches the medium.
  if (fcntl(fileno(stream), F_FULLFSYNC) == 0) {
    return {};
  }
#endif
  if (fsync(fileno(stream)) != 0) {
    return error_of_last_call();
  }
  return {};
}

bool folder_deleted(const char* name) {
  struct stat status {};
  return stat(folder_of(name).c_str(), &status) == 0 && status.st_nlink == 0;
}

// A rename is an entry in the folder: it survives a power cut once the
// folder itself is synced.
std::error_code sync_folder_of(const char* name) {
  errno = 0;
  const int folder =
      open(folder_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return error_of_last_call();
  }
  errno = 0;
  std::error_code error;
  // File systems that cannot sync a folder say so with EINVAL; there the
  // rename is as durable as it gets.
  if (fsync(folder) != 0 && errno != EINVAL) {
    error = error_of_last_call();
  }
  (void)close(folder);
  return error;
}

namespace {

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

sigset_t mask_before_hold;

// Shells report a process ended by signal N as status 128 + N.
constexpr int status_base_for_signals = 128;

// Only async-signal-safe calls. The handler was installed to run once and
// not to block its own signal, so raising it ends the process by it, except
// where the process is the init of a PID namespace (a container's PID 1),
// whose signals with the default action the kernel drops: there it exits
// with the status a shell would report.
void remove_armed_and_reraise(int signal_number) {
  if (removal_armed != 0) {
    (void)unlink(armed_name.data());
  }
  (void)raise(signal_number);
  _exit(status_base_for_signals + signal_number);
}

} // namespace

std::error_code rename_replacing(const char* from, const char* to) {
  errno = 0;
  if (std::rename(from, to) != 0) {
    return error_of_last_call();
  }
  return {};
}

void hold_termination() {
  const sigset_t set = termination_set();
  (void)sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
}

void release_termination() {
  (void)sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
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

void discard_table_on_termination_signals() {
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
}
