// A result table is written under a temporary name in its own folder and
// moved onto its name only once it is complete and on storage, so that the
// name always holds either the earlier complete table or the new one.
#pragma once

#include <cstdio>
#include <string>
#include <system_error>

struct table_file {
  std::string name; // the table's own
  std::FILE* stream = nullptr;
  // "NAME.incomplete-XXXXXXXX", random; empty while the file has no name.
  std::string temporary_name;
};

// errno of the C library call that just failed, as an error code; EIO where
// the library left errno unset. Clear errno before the call.
[[nodiscard]] std::error_code error_of_last_call();

// Creates the temporary file for the table `name` beside it and opens it as
// a text stream: where the system allows, a file without a name, so that a
// process killed while writing leaves nothing; elsewhere a new file under a
// random temporary name, created exclusively (never reusing or following
// anything already there). Fails with EISDIR where a directory stands at
// `name`, since the table could never replace it.
[[nodiscard]] std::error_code open_table(const char* name, table_file& table);

// Flushes the rows, syncs them to storage, gives an unnamed file its
// temporary name and closes the stream.
[[nodiscard]] std::error_code close_table(table_file& table);

// Renames the closed temporary file onto `name`, replacing whatever entry
// is there (a file, a symbolic link, a FIFO), never writing through it.
[[nodiscard]] std::error_code install_table(table_file& table,
                                            const char* name);

// Makes the table's rename onto `name` survive a power cut: syncs the folder
// that holds it, where the rename alone does not reach storage.
[[nodiscard]] std::error_code sync_table_folder(const char* name);

// Whether the folder that holds `name` has been deleted, as a process's
// current folder can be while it runs: nothing can be created there.
[[nodiscard]] bool folder_deleted(const char* name);

// Closes the stream if it is still open and removes the temporary file.
void discard_table(table_file& table);

// On SIGINT, SIGTERM and SIGHUP (unless the caller ignores them), removes
// the temporary file being written and ends the process by that signal. On
// Windows the same for Ctrl-C, Ctrl-Break and closing the console.
void discard_table_on_termination_signals();
