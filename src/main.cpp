// Vintrel: a local web application that turns plain-language requests into
// small Python applications. This file only starts things: it reads the
// settings, settles the port, makes the data folders, finds Python, creates
// the one ProjectManager and serves until interrupted.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "process/browser_launcher.hpp"
#include "settings/app_settings.hpp"
#include "workspace/project_manager.hpp"
#include "settings/data_dir.hpp"
#include "settings/embedded_assets.hpp"
#include "base/open_file_limit.hpp"
#include "projects/history.hpp"
#include "base/platform.hpp"
#include "process/child_process.hpp"
#include "files/safe_files.hpp"
#include "settings/startup.hpp"
#include "web/http/guard.hpp"
#include "web/server.hpp"
#include "projects/project_import.hpp"

namespace fs = std::filesystem;
using namespace vintrel;

int main() {
  if (const auto helper_exit = run_as_platform_helper()) return *helper_exit;
  prepare_console();
  std::cout << std::unitbuf;  // every console line reaches a pipe at once
  // Beside the executable, or the per-user data folder for an installed program.
  set_base_dir(choose_base_dir(executable_dir()));
  set_embedded_assets(embedded_asset_table());
  // Every connection costs a descriptor: take what the hard limit allows.
  raise_open_file_limit();

  std::unique_ptr<ProjectManager> manager;
  net::io_context ioc{1};

  App app;
  try {
    assemble_app(app);
  } catch (const std::exception& e) {
    std::cerr << "❌ FATAL: " << e.what() << std::endl;
    return 2;
  }

  AppConfig config;
  try {
    // The per-user data folder may not exist yet on a first start.
    fs::create_directories(base_dir());
    // One program per data folder: two would write the same history, ledger
    // and records at once, and a leftover lock of the history could not be
    // told from one in use.
    fs::create_directories(config_dir());
    if (!lock_data_folder(base_dir(), config_dir() / "vintrel.lock")) {
      std::cerr << "❌ FATAL: another Vintrel is already using the data folder " << path_to_utf8(base_dir())
                << "; stop it first (or start this one from another folder)." << std::endl;
      return 2;
    }
    config = load_app_config();
  } catch (const std::exception& e) {
    std::cerr << "❌ FATAL: cannot write " << path_to_utf8(app_config_file()) << ": " << e.what() << std::endl;
    return 2;
  }
  const std::string host = config_value(config, "HOST");
  const std::string port_text = config_value(config, "PORT");
  const std::string browser = config_value(config, "BROWSER");
  const auto parsed_port = parse_port(port_text);
  if (!parsed_port) {
    std::cerr << "❌ FATAL: PORT in " << path_to_utf8(app_config_file())
              << " must be a whole number from 0 to 65535, not '" << port_text << "'" << std::endl;
    return 2;
  }
  int port = *parsed_port;
  try {
    if (port == 0) port = get_free_port();
    fs::create_directories(projects_root());
    fs::create_directories(config_dir());
    // Temporary files of writes that a kill cut short are of no use to anyone.
    remove_stale_temp_files(projects_root());
    remove_stale_temp_files(config_dir());
    {
      std::error_code ignored;
      fs::remove_all(projects_root().parent_path() / path_from_utf8(IMPORT_STAGING_FOLDER), ignored);
    }
    // With the data folder held, a lock of a history index is what a killed
    // program left behind.
    for (const auto& stale : remove_stale_history_locks(projects_root()))
      std::cout << "🧹 Removed a stale history lock: " << path_to_utf8(stale) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "❌ FATAL: " << e.what() << std::endl;
    return 2;
  }

  std::string system_python;
  try {
    system_python = detect_system_python();
  } catch (const std::exception& e) {
    std::cout << "❌ FATAL: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "🐍 Using System Python: " << system_python << std::endl;

  try {
    manager = std::make_unique<ProjectManager>(projects_root(), system_python);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 2;
  }
  app.manager = manager.get();
  app.info.host = host;
  app.info.port = static_cast<unsigned short>(port);
  app.info.allowed_hosts = allowed_host_values(host, app.info.port, local_interface_addresses());

  // Ctrl+C and SIGTERM are taken from here on: one that comes before the loop
  // runs waits in the set and stops the server in order once it does, rather
  // than ending the process at once with the signal.
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // Descendants of a project's program that outlive their parent become
  // Vintrel's children (Linux): those that exit are reaped as they go.
  become_child_subreaper();
#ifndef _WIN32
  net::signal_set child_exits(ioc, SIGCHLD);
  std::function<void()> watch_child_exits = [&]() {
    child_exits.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      sweep_adopted_children(/*end_marked=*/false);
      watch_child_exits();
    });
  };
  watch_child_exits();
#endif
  std::cout << "🧰 Vintrel " << VERSION << " starting at http://" << host << ":" << port << std::endl;
  std::cout << "⚠️ Auto-Reload DISABLED for production use." << std::endl;

  // RUN_MAIN with any value keeps the browser closed (tests, restarts).
  if (const char* run_main = std::getenv("RUN_MAIN"); !(run_main && *run_main))
    start_browser_launcher(static_cast<unsigned>(port), browser);

  Server server(ioc, app);
  try {
    server.listen(host, app.info.port);
  } catch (const std::exception& e) {
    std::cerr << "❌ Cannot listen on " << host << ":" << port << ": " << e.what() << std::endl;
    return 1;
  }
  server.start();
  // Programs still running would outlive the server and keep its pipes open.
  // The end of the Windows session leaves a few seconds in all.
  server.add_shutdown_hook([&manager]() {
    return manager->stop_all_processes(session_ending() ? std::chrono::milliseconds(1500) : std::chrono::seconds(5));
  });

  // On Windows: Ctrl+C, Ctrl+Break and closing the console, which arrive on a
  // thread of the system's own and are posted to the loop. This handler is
  // made after the signal set (itself a console handler of the C runtime) so
  // that it is the one called, and the exit below waits for that thread.
  install_console_stop_handler([&ioc, &server] { net::post(ioc, [&server] { server.shutdown(); }); });
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server.shutdown();
  });

  ioc.run();
  // The loop has stopped with coroutines still suspended (commands cut short
  // by the stop); their frames refer to the server and the manager, so they
  // are not destroyed one by one. The process simply ends here.
  std::cout.flush();
  std::fflush(nullptr);
  console_stop_finished();
  std::_Exit(0);
}
