// What writing a table aside needs from the operating system. One source
// file per platform defines these (table_file_posix.cpp,
// table_file_windows.cpp); the build compiles the one that fits.
#pragma once

#include <cstdio>
#include <string>
#include <system_error>

// Creates `name` for writing, failing with errc::file_exists where any
// entry, a link included, is there already, and opens it as a text stream.
[[nodiscard]] std::error_code create_exclusively(const char* name,
                                                 std::FILE*& stream);

// Creates a file without a name in the folder that holds `name` and opens
// it as a text stream: a process that ends before it is named leaves
// nothing behind. Fails with errc::operation_not_supported where the system
// or the folder's file system has no such files (only Linux has them).
[[nodiscard]] std::error_code create_unnamed(const char* name,
                                             std::FILE*& stream);

// Gives the unnamed file of `stream` the name `name`, failing with
// errc::file_exists where any entry is there already.
[[nodiscard]] std::error_code name_unnamed(std::FILE* stream, const char* name);

// Makes the flushed contents of `stream` durable on storage.
[[nodiscard]] std::error_code sync_to_storage(std::FILE* stream);

// Renames `from` onto `to`, replacing whatever entry `to` is.
[[nodiscard]] std::error_code rename_replacing(const char* from,
                                               const char* to);

// Makes a rename onto `name` durable, where the rename itself is not: once
// this returns success, a power cut leaves `name` with the new contents.
[[nodiscard]] std::error_code sync_folder_of(const char* name);

// While held, a termination request waits: between creating a temporary
// file and arming its removal nothing may end the process.
void hold_termination();
void release_termination();

// The temporary file a termination request must remove, and its end.
void arm_removal(const std::string& name);
void disarm_removal();
