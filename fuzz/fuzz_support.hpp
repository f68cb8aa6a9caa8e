// Shared by the fuzz targets: a throwaway base directory (on a memory file
// system when there is one, since the program syncs every whole-file write)
// and a way to run one coroutine to its end on an event loop.
#pragma once
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"

namespace vintrel::fuzz {

// A new empty folder, made the program's base directory; removed at exit.
inline std::filesystem::path make_base_dir(const std::string& name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path parent = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = parent / ("vintrel-fuzz-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  static fs::path to_remove;
  to_remove = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(to_remove, ignored);
  });
  set_base_dir(dir);
  return dir;
}

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs `work` on `ioc` until it has finished (other work left on the loop,
// such as timers, stays pending) and rethrows what it threw.
inline void run_to_end(net::io_context& ioc, net::awaitable<void> work) {
  std::exception_ptr failure;
  bool done = false;
  net::co_spawn(ioc, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  if (!done) std::abort();
  if (failure) std::rethrow_exception(failure);
}

// Runs `work` on `ioc` until it has finished and gives what it returned (the
// result need not be default-constructible, as an HTTP answer is not).
template <class T>
T run_to_end(net::io_context& ioc, net::awaitable<T> work) {
  std::optional<T> result;
  run_to_end(ioc, [](net::awaitable<T> w, std::optional<T>& out) -> net::awaitable<void> {
    out.emplace(co_await std::move(w));
  }(std::move(work), result));
  return std::move(*result);
}

}  // namespace vintrel::fuzz
