// Result<T>: the value an operation gives, or the failure that stands in its
// place. Used where a failure is an expected outcome the caller reports (a
// model request that was refused, cut off or unusable), not an exception.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace vintrel {

// A failure in words, ready to be shown after the caller's own opening.
struct Failure {
  std::string message;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  // Both throw std::bad_variant_access when asked for the side it is not.
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace vintrel
