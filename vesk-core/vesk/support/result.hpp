// Expected failures travel as values: a Result holds either the value or an Error.
#pragma once
#include <string>
#include <utility>
#include <variant>

namespace vesk {

// Only the text travels; callers add their own prefix before raising it.
struct Error {
    std::string message;
};

// [[nodiscard]] makes the compiler warn when a returned Result is dropped, so a failure is not
// lost unnoticed.
template <class T>
class [[nodiscard]] Result {
public:
    // Implicit, like the next one, so a function can return a plain T or an Error directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // On a failed Result this throws std::bad_variant_access; test ok() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

}  // namespace vesk
