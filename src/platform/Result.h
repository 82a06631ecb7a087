#pragma once
// Failures are values: operations return Result<T, E> with a component's own
// error enumeration, never exceptions across queues or C interfaces.

#include <expected>

namespace slate {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

template <class E>
constexpr std::unexpected<E> fail(E error) {
    return std::unexpected<E>(error);
}

}  // namespace slate
