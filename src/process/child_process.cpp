// ChildProcess on every system: the logic of waiting, stopping, reading and
// writing a child, kept once. The system calls behind it (starting, exit
// watch, signals or job objects) are in posix/ and win/child_process.cpp,
// behind child_process_system.hpp.
#include "process/child_process.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "process/child_process_system.hpp"
#include "process/pipe_lines.hpp"

namespace vintrel {

namespace {
using token = net::as_tuple_t<net::use_awaitable_t<>>;
using Clock = std::chrono::steady_clock;

// How often a stop looks whether the rest of a process group has ended.
constexpr auto GROUP_POLL_INTERVAL = std::chrono::milliseconds(25);
}  // namespace

// ---- free functions ---------------------------------------------------------

std::uint32_t windows_creation_flags(ChildKind kind, bool is_windows) {
  if (!is_windows) return 0;
  std::uint32_t flags = WIN_CREATE_NO_WINDOW;
  if (kind == ChildKind::project_program) flags |= WIN_CREATE_NEW_PROCESS_GROUP;
  return flags;
}

char path_list_separator(bool is_windows) { return is_windows ? ';' : ':'; }

ProcessStartError::ProcessStartError(int error_number, const std::string& program)
    : std::system_error(error_number, process_system::start_error_category(), "cannot start " + program) {}

// ---- the state both systems share ---------------------------------------------

namespace process_system {

void Child::record_exit(int exit_code) {
  code = exit_code;
  for (auto* t : waiters) t->cancel();
}

std::optional<int> Child::poll() {
  if (code) return code;
  if (auto exit_code = collect_exit(*this)) record_exit(*exit_code);
  return code;
}

}  // namespace process_system

// ---- ChildProcess -------------------------------------------------------------

struct ChildProcess::Impl : process_system::Child {
  using Child::Child;

  // Keeps one wait for the exit armed until the exit is recorded; it holds
  // the state only weakly, so a child let go is not kept alive by its watch.
  static void watch(const std::shared_ptr<Impl>& self) {
    if (self->code || self->watching) return;
    auto on_exit = [weak = std::weak_ptr<Impl>(self)](boost::system::error_code ec) {
      auto s = weak.lock();
      if (!s) return;
      s->watching = false;
      process_system::exit_watch_ended(*s);
      if (ec) return;
      if (!s->poll()) watch(s);
    };
    self->watching = process_system::watch_exit(*self, std::move(on_exit));
  }
};

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<ChildProcess> ChildProcess::start(net::any_io_executor executor, std::vector<std::string> argv,
                                                  ProcessOptions options) {
  if (argv.empty() || argv[0].empty()) throw std::invalid_argument("empty argument vector");
  auto impl = std::make_shared<Impl>(executor, options.own_process_group);
  process_system::spawn(*impl, argv, options);
  Impl::watch(impl);
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  if (impl_) process_system::let_go(*impl_);
}

int ChildProcess::pid() const { return impl_->pid; }
bool ChildProcess::own_process_group() const { return impl_->own_group; }
bool ChildProcess::group_alive() const { return impl_->own_group && process_system::members_alive(*impl_); }
std::optional<int> ChildProcess::poll_exit() { return impl_->poll(); }

net::awaitable<std::optional<std::string>> ChildProcess::read_line(OutputStream stream) {
  auto self = impl_;  // the handle may go away while we wait
  co_return co_await child_output::read_line_from(self->reader(stream));
}

net::awaitable<std::optional<std::vector<std::string>>> ChildProcess::read_lines(OutputStream stream) {
  auto self = impl_;
  co_return co_await child_output::read_lines_from(self->reader(stream));
}

net::awaitable<std::string> ChildProcess::read_all(OutputStream stream) {
  auto self = impl_;
  co_return co_await child_output::read_all_from(self->reader(stream));
}

net::awaitable<std::optional<std::string>> ChildProcess::read_some(OutputStream stream) {
  auto self = impl_;
  co_return co_await child_output::read_some_from(self->reader(stream));
}

net::awaitable<void> ChildProcess::write_input(std::string bytes) {
  auto self = impl_;
  if (!self->input.is_open()) throw std::logic_error("the program's input is closed");
  if (self->writing) throw std::logic_error("a program's input has only one writer at a time");
  child_output::BusyGuard busy(self->writing);
  auto [ec, n] = co_await net::async_write(self->input, net::buffer(bytes), token{});
  if (ec) throw boost::system::system_error(ec);
}

void ChildProcess::close_input() {
  boost::system::error_code ignored;
  impl_->input.close(ignored);
}

bool ChildProcess::has_input() const { return impl_->input.is_open(); }

bool ChildProcess::interrupt_available() { return process_system::interrupt_available(); }
bool ChildProcess::interrupt() { return process_system::interrupt(*impl_); }

net::awaitable<std::optional<int>> ChildProcess::wait_for(Clock::duration timeout) {
  auto self = impl_;
  if (auto c = self->poll()) co_return c;
  Impl::watch(self);
  net::steady_timer timer(self->executor);
  if (timeout >= Clock::time_point::max() - Clock::now()) timer.expires_at(Clock::time_point::max());
  else timer.expires_after(timeout);
  self->waiters.push_back(&timer);
  co_await timer.async_wait(token{});
  std::erase(self->waiters, &timer);
  co_return self->poll();
}

net::awaitable<int> ChildProcess::wait() {
  auto code = co_await wait_for(Clock::duration::max());
  // Only a cancellation of this wait ends it without a code.
  if (!code) throw boost::system::system_error(net::error::operation_aborted);
  co_return *code;
}

bool ChildProcess::send_signal(int signal) { return process_system::send_signal(*impl_, signal); }
bool ChildProcess::terminate() { return process_system::request_exit(*impl_); }
bool ChildProcess::kill() { return process_system::force_end(*impl_); }

net::awaitable<ChildProcess::StopOutcome> ChildProcess::stop(Clock::duration grace) {
  auto self = impl_;
  const auto deadline = Clock::now() + grace;
  if (!process_system::request_exit(*self)) co_return StopOutcome::already_dead;
  if (!co_await wait_for(grace)) {
    if (!process_system::force_end(*self)) co_return StopOutcome::already_dead;
    co_return StopOutcome::stopped;
  }
  // The child has ended; what it started in its group gets the rest of the
  // grace period, then the same end.
  net::steady_timer timer(self->executor);
  while (process_system::members_alive(*self) && Clock::now() < deadline) {
    timer.expires_after(std::min<Clock::duration>(GROUP_POLL_INTERVAL, deadline - Clock::now()));
    co_await timer.async_wait(token{});
  }
  if (process_system::members_alive(*self)) process_system::force_end(*self);
  co_return StopOutcome::stopped;
}

}  // namespace vintrel
