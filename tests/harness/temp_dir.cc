/*
 * Creates and removes temporary directories, switches the working directory for a scope, and reads
 * or writes whole files. TempDir's file methods build the full path with File and leave the work
 * to the free functions.
 */
#include "tests/harness/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ferlux::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "ferlux-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code error;
  // Restore rights a test may have taken away so that removal works.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string file = File(name);
  WriteFile(file, content);
  return file;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(File(name)); }
bool TempDir::Exists(const std::string& name) const { return fs::exists(File(name)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that did not open inserts nothing, which leaves the result empty.
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The old directory is saved before the change, and a failing change throws.
ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code error;
  fs::current_path(previous_, error);
}

}  // namespace ferlux::testing
