// The system calls of the child-process module on Windows (the interface and
// its rules are in child_process.hpp, the logic they serve in
// ../child_process.cpp, what they provide in ../child_process_system.hpp;
// posix/child_process.cpp is the POSIX form).
//
// A child is made with CreateProcessW from an argument vector quoted by
// windows_command_line, with a Unicode environment block, CREATE_NO_WINDOW
// and, for a project's program, CREATE_NEW_PROCESS_GROUP. Its output arrives
// through overlapped named pipes read with Asio's stream_handle (I/O
// completion ports, so the event loop never blocks); the exit is an
// object_handle wait on the process handle. Every child is started suspended
// and put in a Job Object of its own before it runs: whatever it starts joins
// the job, so the job is the Windows form of the process group (a stop ends
// the whole job, and the job's kill-on-close ends it if Vintrel itself ends
// without a shutdown). A stop sends CTRL_BREAK_EVENT to the child's process
// group and WM_CLOSE to the job's windows, waits up to the grace period and
// then terminates the job.
//
// A normal exit of the child ends none of what it started (a viewer opened
// with os.startfile): the job keeps them tracked. While a ChildProcess is
// held its job is there for Stop; one let go with members still running
// hands its job over (adopted_jobs below) so that shutdown ends them, as the
// Linux subreaper does with a project program's descendants.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <stdexcept>

#include "base/windows_command_line.hpp"
#include "base/platform.hpp"
#include "process/child_process.hpp"
#include "process/child_process_system.hpp"
#include "process/pipe_lines.hpp"

namespace vintrel {

namespace {

using token = net::as_tuple_t<net::use_awaitable_t<>>;

using child_output::READ_CHUNK;
// Exit code of a program ended by a stop's forced termination.
constexpr UINT FORCED_EXIT_CODE = 1;

std::wstring widen(const std::string& s) { return path_from_utf8(s).native(); }
std::string narrow(const std::wstring& s) { return path_to_utf8(std::filesystem::path(s)); }  // wide text

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe between Vintrel and a child: Vintrel's end is overlapped (for the
// completion port), the child's end is an ordinary inheritable handle.
struct Pipe {
  Handle ours, childs;
};

// The child's output pipe (`child_writes`) or its input pipe.
Pipe make_pipe(const std::string& program, bool child_writes) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\vintrel-" + std::wstring(child_writes ? L"" : L"in-") +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) +
                            L"-" + std::to_wstring(::GetTickCount64());
  const DWORD chunk = static_cast<DWORD>(READ_CHUNK);
  Pipe p;
  p.ours = Handle(::CreateNamedPipeW(
      name.c_str(),
      (child_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, child_writes ? 0 : chunk,
      child_writes ? chunk : 0, 0, nullptr));
  if (!p.ours) throw ProcessStartError(static_cast<int>(::GetLastError()), program);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.childs = Handle(::CreateFileW(name.c_str(), child_writes ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.childs) throw ProcessStartError(static_cast<int>(::GetLastError()), program);
  return p;
}

// One output pipe with its line buffer.
struct PipeReader : process_system::OutputPipe {
  PipeReader(const net::any_io_executor& ex, HANDLE h, std::size_t max) : OutputPipe(max), pipe(ex, h) {}

  net::windows::stream_handle pipe;

  net::awaitable<void> fill() override {
    compact();
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(buf.data() + end, buf.size() - end), token{});
    end += n;
    // A pipe whose every writer has closed reports "broken pipe": end of file.
    if (ec == net::error::eof || ec == net::error::broken_pipe ||
        ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_HANDLE_EOF) {
      eof = true;
    } else if (ec) {
      throw boost::system::system_error(ec);
    }
  }
};

// The environment block CreateProcessW takes: NAME=value entries in UTF-16,
// sorted by name without regard to case, ended by an empty entry.
std::wstring environment_block(const Environment& env) {
  std::vector<std::wstring> entries;
  for (const auto& [k, v] : env) entries.push_back(widen(k) + L"=" + widen(v));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.find(L'=')), b.c_str(),
                                  static_cast<int>(b.find(L'=')), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// CTRL_BREAK_EVENT to process group `group`, whose leader was started with
// CREATE_NO_WINDOW and so sits in a hidden console of its own: the event is
// sent by a helper (Vintrel's own executable, see run_as_platform_helper)
// that attaches to that console. Waiting for the helper is not needed: the
// stop that asked watches the program itself.
void send_ctrl_break(DWORD group, DWORD console_owner);

// Processes of a job still running.
DWORD active_in_job(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!job || !::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr))
    return 0;
  return info.ActiveProcesses;
}

// The ids of a job's processes.
std::vector<DWORD> job_members(HANDLE job) {
  std::vector<DWORD> pids;
  if (!job) return pids;
  std::vector<unsigned char> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
  if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buf.size()), nullptr))
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
  return pids;
}

// Jobs of project programs that were let go while processes they started
// still ran: ended at shutdown (sweep_adopted_children). Touched only from
// the event loop's thread.
std::vector<Handle>& adopted_jobs() {
  static std::vector<Handle> jobs;
  return jobs;
}

}  // namespace

// ---- free functions -----------------------------------------------------------

// Windows has no subreaper: a program's descendants are tracked through its
// job object instead (see adopted_jobs).
void become_child_subreaper() {}
void register_started_child(int) {}
void forget_started_child(int) {}

std::size_t sweep_adopted_children(bool end_marked) {
  std::size_t ended = 0;
  std::erase_if(adopted_jobs(), [&](Handle& job) {
    if (active_in_job(job.get()) == 0) return true;
    if (!end_marked) return false;
    if (::TerminateJobObject(job.get(), FORCED_EXIT_CODE)) ++ended;
    return true;
  });
  return ended;
}

Environment current_environment() {
  // Names are upper-cased: Windows compares them without regard to case, so
  // "Path" and "PATH" are one variable, and a program setting "PATH" must
  // replace the inherited "Path" rather than add a second entry.
  Environment env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::wstring entry(e);
    const auto eq = entry.find(L'=', 1);  // "=C:=C:\dir" entries hold the drives' folders
    if (eq == std::wstring::npos || entry[0] == L'=') continue;
    std::wstring name = entry.substr(0, eq);
    ::CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    env.emplace(narrow(name), narrow(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

int exit_code_from_wait_status(int status) { return status; }

namespace {
void send_ctrl_break(DWORD group, DWORD console_owner) {
  Environment env = current_environment();
  env["VINTREL_CTRL_BREAK_GROUP"] = std::to_string(group);
  env["VINTREL_CTRL_BREAK_CONSOLE"] = std::to_string(console_owner);
  std::wstring block = environment_block(env);
  std::wstring exe = executable_path().native();
  std::wstring command_line = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  } else {
    // Without the helper: the event reaches the group when it shares this
    // console (it does not after CREATE_NO_WINDOW); the stop's time limit
    // then ends the program by force.
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, group);
  }
}
}  // namespace

// ---- the system's side of ChildProcess -------------------------------------------

namespace process_system {

struct SystemProcess {
  SystemProcess(const net::any_io_executor& ex, Handle process_handle, Handle job_handle)
      : process(std::move(process_handle)), job(std::move(job_handle)), exit_watch(ex) {}
  Handle process;
  Handle job;  // may be empty when the system refused a job
  net::windows::object_handle exit_watch;
};

void SystemProcessDeleter::operator()(SystemProcess* p) const { delete p; }

const std::error_category& start_error_category() { return std::system_category(); }

namespace {
// Processes of the job still running (the child included).
DWORD job_active(Child& child) { return active_in_job(child.system->job.get()); }

bool anything_alive(Child& child) { return !child.poll() || job_active(child) > 0; }

// Posts WM_CLOSE to the top-level windows of the job's processes (or of the
// child when it has no job).
void close_windows(Child& child) {
  std::vector<DWORD> pids{static_cast<DWORD>(child.pid)};
  for (DWORD member : job_members(child.system->job.get())) pids.push_back(member);
  struct Search {
    std::vector<DWORD>* pids;
  } search{&pids};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (std::find(s->pids->begin(), s->pids->end(), owner) != s->pids->end() && ::IsWindowVisible(window) &&
            !::GetWindow(window, GW_OWNER))
          ::PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}
}  // namespace

void spawn(Child& child, std::vector<std::string>& argv, const ProcessOptions& options) {
  const std::string& program = argv[0];

  Pipe out = make_pipe(program, /*child_writes=*/true);
  Pipe err = make_pipe(program, /*child_writes=*/true);

  // The child inherits exactly its two pipe ends and Vintrel's standard input
  // (or, with empty_stdin, the NUL device: a program that asks for input sees
  // the end at once; with piped_stdin, the read end of its input pipe).
  std::vector<HANDLE> inherited{out.childs.get(), err.childs.get()};
  Handle input;
  HANDLE own_input = ::GetStdHandle(STD_INPUT_HANDLE);
  Pipe in;
  if (options.piped_stdin) {
    in = make_pipe(program, /*child_writes=*/false);
    input = std::move(in.childs);
    inherited.push_back(input.get());
  } else if (options.empty_stdin) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) {
      input = Handle(nul);
      inherited.push_back(nul);
    }
  } else if (own_input && own_input != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), own_input, ::GetCurrentProcess(), &dup, 0, TRUE,
                          DUPLICATE_SAME_ACCESS)) {
      input = Handle(dup);
      inherited.push_back(dup);
    }
  }

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    throw ProcessStartError(static_cast<int>(::GetLastError()), program);
  struct AttrCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrCleanup() { ::DeleteProcThreadAttributeList(a); }
  } attr_cleanup{attrs};
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = out.childs.get();
  si.StartupInfo.hStdError = err.childs.get();
  si.lpAttributeList = attrs;

  std::wstring command_line = widen(windows_command_line(argv));
  // A program named with a folder is started from exactly there; a bare name
  // is looked up by the system (the program's folder, then PATH).
  const bool has_folder = program.find_first_of("\\/") != std::string::npos;
  const std::wstring application = has_folder ? widen(program) : std::wstring();
  std::wstring env_block;
  if (options.env) env_block = environment_block(*options.env);
  std::wstring dir;
  if (options.working_dir) dir = options.working_dir->native();

  DWORD flags = windows_creation_flags(options.own_process_group ? ChildKind::project_program : ChildKind::tool, true) |
                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(has_folder ? application.c_str() : nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                        options.env ? env_block.data() : nullptr, options.working_dir ? dir.c_str() : nullptr,
                        &si.StartupInfo, &pi))
    throw ProcessStartError(static_cast<int>(::GetLastError()), program);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  // Only the child keeps the write ends, so reads reach end of file when it
  // (and whatever inherited them) is done.
  out.childs.reset();
  err.childs.reset();
  input.reset();

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // A system that refuses (an outer job that forbids nesting) leaves the
    // child without one: a stop then ends the child alone.
    if (!::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  }
  ::ResumeThread(thread.get());

  child.pid = static_cast<int>(pi.dwProcessId);
  child.system.reset(new SystemProcess(child.executor, std::move(process), std::move(job)));
  child.out = std::make_unique<PipeReader>(child.executor, out.ours.get(), options.max_line_length);
  out.ours.release();
  child.err = std::make_unique<PipeReader>(child.executor, err.ours.get(), options.max_line_length);
  err.ours.release();
  if (in.ours) {
    boost::system::error_code ec;
    child.input.assign(in.ours.get(), ec);
    if (!ec) in.ours.release();
  }
}

std::optional<int> collect_exit(Child& child) {
  HANDLE process = child.system->process.get();
  if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD exit = 0;
  ::GetExitCodeProcess(process, &exit);
  return static_cast<int>(exit);
}

bool watch_exit(Child& child, std::function<void(boost::system::error_code)> on_exit) {
  // The wait has a handle of its own, closed when the wait ends.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), child.system->process.get(), ::GetCurrentProcess(), &dup, SYNCHRONIZE,
                         FALSE, 0))
    return false;
  boost::system::error_code ec;
  child.system->exit_watch.assign(dup, ec);
  if (ec) {
    ::CloseHandle(dup);
    return false;
  }
  child.system->exit_watch.async_wait(std::move(on_exit));
  return true;
}

void exit_watch_ended(Child& child) {
  boost::system::error_code ignored;
  child.system->exit_watch.close(ignored);
}

// CTRL_BREAK_EVENT to the child's process group; false when nothing of it is
// left. A child without a group of its own cannot be sent the event alone,
// so it is terminated instead.
bool request_exit(Child& child) {
  if (!anything_alive(child)) return false;
  if (!child.own_group) return force_end(child);
  // A window program (tkinter, pygame) gets the close a user's click on its
  // title bar would give it; a console program gets Ctrl+Break.
  close_windows(child);
  // The group keeps the child's id after the child has ended: the event then
  // goes through the console of a member still running (what the program
  // started shares its hidden console unless it was detached).
  const auto group = static_cast<DWORD>(child.pid);
  DWORD console_owner = group;
  if (child.poll()) {
    const auto members = job_members(child.system->job.get());
    if (members.empty()) return true;  // only windows, or nothing, to close
    console_owner = members.front();
  }
  send_ctrl_break(group, console_owner);
  return true;
}

// Forced termination of the whole job (or the child when there is none).
bool force_end(Child& child) {
  if (!anything_alive(child)) return false;
  if (child.system->job)
    return ::TerminateJobObject(child.system->job.get(), FORCED_EXIT_CODE) != 0 || !anything_alive(child);
  return ::TerminateProcess(child.system->process.get(), FORCED_EXIT_CODE) != 0;
}

// The POSIX signal numbers map to the Windows means: SIGKILL (9) is forced
// termination, every other request to end is the console's Ctrl+Break.
bool send_signal(Child& child, int signal) { return signal == 9 ? force_end(child) : request_exit(child); }

// A program in a process group of its own has Ctrl+C disabled, and the
// Ctrl+Break that does reach it ends a Python program rather than raising
// KeyboardInterrupt: there is no interrupt to offer.
bool interrupt(Child&) { return false; }
bool interrupt_available() { return false; }

bool members_alive(Child& child) { return job_active(child) > 0; }

void let_go(Child& child) {
  // Still running: end it (with its job) rather than leave it behind without
  // a handle. Closing the job would do the same; this makes it immediate.
  if (!child.poll()) {
    force_end(child);
    return;
  }
  // Ended normally: what it started lives on. A project program's job is
  // kept so that shutdown ends them; a tool's (pip, PyInstaller) lets them
  // go, as they are not the project's.
  Handle& job = child.system->job;
  if (!job || job_active(child) == 0) return;
  if (child.own_group) {
    sweep_adopted_children(/*end_marked=*/false);
    adopted_jobs().push_back(std::move(job));
    return;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  job.reset();
}

}  // namespace process_system

}  // namespace vintrel
