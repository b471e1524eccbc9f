#pragma once

#include <cmath>
#include <concepts>
#include <functional>
#include <limits>

namespace quillmarsh {

// A two-way binding: a getter and a setter over a value owned elsewhere.
template <typename T>
class Binding {
public:
    Binding(std::function<T()> get, std::function<void(T)> set) : m_get(std::move(get)), m_set(std::move(set)) {}

    T get() const { return m_get(); }
    void set(T value) const { m_set(value); }

    // A floating-point view of an integer binding: reads convert to the nearest
    // floating-point value, writes truncate toward zero and clamp to the
    // integer's range; a write that is not finite is ignored. Nothing is cached.
    template <std::integral Source>
        requires std::floating_point<T>
    static Binding convert(const Binding<Source>& source) {
        return Binding([source] { return static_cast<T>(source.get()); },
                       [source](T value) {
                           if (std::isfinite(value))
                               source.set(toInteger<Source>(value));
                       });
    }

    // An integer view of a floating-point binding (the mirror image).
    template <std::floating_point Source>
        requires std::integral<T>
    static Binding convert(const Binding<Source>& source) {
        return Binding([source] { return toInteger<T>(source.get()); },
                       [source](T value) { source.set(static_cast<Source>(value)); });
    }

    // Truncation toward zero, clamped to the integer's range; NaN reads as 0.
    template <std::integral I, std::floating_point F>
    static I toInteger(F value) {
        if (std::isnan(value))
            return I{};
        if (value <= static_cast<F>(std::numeric_limits<I>::min()))
            return std::numeric_limits<I>::min();
        if (value >= static_cast<F>(std::numeric_limits<I>::max()))
            return std::numeric_limits<I>::max();
        return static_cast<I>(value);
    }

private:
    std::function<T()> m_get;
    std::function<void(T)> m_set;
};

} // namespace quillmarsh
