// RecipesStore's seven methods: names, parameters, docstrings and bodies.
#pragma once

#include "store_function.hpp"

namespace folivo {

inline constexpr int store_method_count = 7;

/// The methods in the order they enter the class namespace.
extern const MethodSpec store_methods[store_method_count];

/// The one method with a default: _get_existing_plot_dict's width.
extern const MethodSpec& plot_lookup_method;
inline constexpr long default_plot_width = 180;

}  // namespace folivo
