// A fresh, empty working folder for one test, removed afterwards.
#pragma once

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

class TempFolder : public testing::Test {
protected:
  void SetUp() override {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
      const std::filesystem::path candidate =
          base / ("study-" + std::to_string(random()));
      // Fails where the name is taken, so the folder is this test's alone.
      if (std::filesystem::create_directory(candidate)) {
        folder = candidate;
      }
    }
    ASSERT_FALSE(folder.empty()) << "no fresh folder in " << base;
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 ignored);
    std::filesystem::remove_all(folder, ignored);
  }

  [[nodiscard]] std::filesystem::path path(const std::string& name) const {
    return folder / name;
  }

  [[nodiscard]] std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // Whether the folder's file system has files without a name, which the
  // study writes its tables into where it can (Linux).
  [[nodiscard]] bool has_unnamed_files() const {
#if defined(O_TMPFILE)
    const int descriptor = open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (descriptor >= 0) {
      close(descriptor);
      return true;
    }
#endif
    return false;
  }

  std::filesystem::path folder;
};
