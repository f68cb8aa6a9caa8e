// Windows has no per-process limit on open handles and sockets that a program
// could raise (only memory bounds them): the limit reported is the number of
// handles the server plans for, and nothing changes for children.
#include "base/open_file_limit.hpp"

namespace vintrel {

namespace {
// Enough that the connection cap (server.cpp) is its own maximum.
constexpr std::uint64_t HANDLE_BUDGET = 16384;
}  // namespace

std::uint64_t open_file_limit() { return HANDLE_BUDGET; }

std::uint64_t raise_open_file_limit() { return HANDLE_BUDGET; }

StartLimitForChildren::StartLimitForChildren() = default;
StartLimitForChildren::~StartLimitForChildren() = default;

}  // namespace vintrel
