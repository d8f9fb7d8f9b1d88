#include "study/table_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <utility>

#include "study/table_file_platform.h"

namespace {

// "NAME.incomplete-" and eight random letters and digits: no name that an
// earlier or another process left or uses can stand in the way for long.
std::string random_temporary_name(const char* name) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string temporary(name);
  temporary.append(".incomplete-");
  for (int letter = 0; letter < 8; ++letter) {
    temporary.push_back(alphabet[pick(random)]);
  }
  return temporary;
}

// A taken name is tried again with other letters.
constexpr int naming_attempts = 100;
constexpr std::size_t longest_name = 4000;

// Runs `create` with a fresh temporary name for `name` until it is not
// taken; termination requests wait until the name is armed for removal.
template <typename Create>
std::error_code with_temporary_name(const char* name, std::string& temporary,
                                    Create create) {
  for (int attempt = 0; attempt < naming_attempts; ++attempt) {
    std::string candidate = random_temporary_name(name);
    hold_termination();
    const std::error_code error = create(candidate.c_str());
    if (!error) {
      arm_removal(candidate);
    }
    release_termination();
    if (error == std::errc::file_exists) {
      continue;
    }
    if (!error) {
      temporary = std::move(candidate);
    }
    return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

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
  table = {};
  table.name = name;
  const std::error_code unnamed = create_unnamed(name, table.stream);
  if (unnamed != std::errc::operation_not_supported) {
    return unnamed;
  }
  return with_temporary_name(name, table.temporary_name, [&](const char* t) {
    return create_exclusively(t, table.stream);
  });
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
  // An unnamed file is named while still open: closing it would delete it.
  if (!error && table.temporary_name.empty()) {
    error = with_temporary_name(
        table.name.c_str(), table.temporary_name,
        [&](const char* t) { return name_unnamed(stream, t); });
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
  if (!table.temporary_name.empty()) {
    (void)std::remove(table.temporary_name.c_str());
  }
  disarm_removal();
}
