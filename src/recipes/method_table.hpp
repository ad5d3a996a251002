// RecipesStore's seven methods: names, parameters, defaults, docstrings and bodies.
#pragma once

#include "store_function.hpp"

namespace folivo {

inline constexpr int store_method_count = 7;

/// The methods in the order they enter the class namespace.
extern const MethodSpec store_methods[store_method_count];

}  // namespace folivo
