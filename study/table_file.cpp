#include "study/table_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "study/table_file_platform.h"

namespace {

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
    std::FILE* stream = nullptr;
    hold_termination();
    const std::error_code error = create_exclusively(candidate.c_str(), stream);
    if (!error) {
      arm_removal(candidate);
    }
    release_termination();
    if (error == std::errc::file_exists) {
      continue;
    }
    if (error) {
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
  if (std::fflush(stream) != 0) {
    error = error_of_last_call();
  } else {
    error = sync_to_storage(stream);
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

std::error_code sync_table_folder(const char* name) {
  return sync_folder_of(name);
}

void discard_table(table_file& table) {
  if (table.stream != nullptr) {
    (void)std::fclose(std::exchange(table.stream, nullptr));
  }
  (void)std::remove(table.temporary_name.c_str());
  disarm_removal();
}
