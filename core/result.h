#pragma once

// Results as values: every fallible operation returns Result<T, E>, a [[nodiscard]] std::expected,
// and TRY(expr) returns early with the error of a failed result.

#include <expected>
#include <utility>

namespace quillsong {

template <class T, class E> class [[nodiscard]] Result : public std::expected<T, E> {
public:
    using std::expected<T, E>::expected;
    Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
};

template <class E> [[nodiscard]] auto fail(E error) {
    return std::unexpected<E>(std::move(error));
}

} // namespace quillsong

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise yields
// the value (nothing for Result<void, E>). The error converts to the enclosing function's error
// type, so crossing a layer needs an explicit mapping where the types differ.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto &&quillsong_try_result_ = (expr);                                                     \
        if (!quillsong_try_result_.has_value())                                                    \
            return ::std::unexpected(::std::move(quillsong_try_result_).error());                  \
        ::std::move(quillsong_try_result_).value();                                                \
    })
