// Tables on POSIX systems: a termination signal removes the temporary file,
// and a rename is made durable by syncing the folder that holds it.
#include "study/table_file.h"
#include "study/table_file_platform.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int process_id() { return static_cast<int>(getpid()); }

std::error_code create_exclusively(const char* name, std::FILE*& stream) {
  // Read and write for everyone before the umask, as fopen creates a file.
  constexpr mode_t readable_and_writable =
      S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  errno = 0;
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              readable_and_writable);
  if (descriptor < 0) {
    return error_of_last_call();
  }
  errno = 0;
  stream = fdopen(descriptor, "w");
  if (stream == nullptr) {
    const std::error_code error = error_of_last_call();
    (void)close(descriptor);
    (void)unlink(name);
    return error;
  }
  return {};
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

namespace {

// The folder that holds `name`, as a path that can be opened.
std::string folder_of(const char* name) {
  const std::string_view path(name);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

} // namespace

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

// Only async-signal-safe calls. The handler was installed to run once and
// not to block its own signal, so raising it ends the process by it.
void remove_armed_and_reraise(int signal_number) {
  if (removal_armed != 0) {
    (void)unlink(armed_name.data());
  }
  (void)raise(signal_number);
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
