// The failure of a file operation, as every file helper reports it.
#pragma once
#include <stdexcept>
#include <string>

namespace vintrel {

// Failure to open, read or write a file; what() names the system's
// error and the path, e.g. "[Errno 2] No such file or directory: '/p/vintrel.log'".
struct FileError : std::runtime_error {
  FileError(int error_number, const std::string& text) : std::runtime_error(text), code(error_number) {}
  int code;
};

}  // namespace vintrel
