// Temporary directories and whole-file reads and writes for every test
// program: unit tests, end-to-end tests, benchmarks and fuzz targets. Has no
// test framework of its own, so any program can link it.
#ifndef FERLUX_TESTS_HARNESS_TEMP_DIR_H_
#define FERLUX_TESTS_HARNESS_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace ferlux::testing {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at
// the end, also when a test took away its rights.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string File(const std::string& name) const;
  // Writes content to path()/name and returns the full name.
  std::string Write(const std::string& name, const std::string& content) const;
  // The whole file; empty when it cannot be read.
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

// Makes dir the current directory while it lives, so that the file names of
// a test stay short and relative, as in a real configuration.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace ferlux::testing

#endif  // FERLUX_TESTS_HARNESS_TEMP_DIR_H_
