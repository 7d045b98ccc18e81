// A visitor made of several lambdas, for std::visit over a variant.
#pragma once

namespace zorvik::base {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zorvik::base
