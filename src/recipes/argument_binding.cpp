/*
 * Binds a vectorcall's arguments to a Signature. Positional arguments are copied into `bound`
 * first. Each later parameter then takes the keyword that names it, or else its default, and a
 * call with no keywords takes a shorter path. Keywords left unused are then reported in the
 * caller's order. Each failed check raises TypeError with one of the formats below and returns -1.
 */
#include "argument_binding.hpp"

namespace folivo {

// %.8s takes the word chosen by raise_count_error, and %.1s takes the plural "s" or nothing.
static const char count_format[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
static const char keywords_not_strings_format[] = "%.200s() keywords must be strings";
static const char multiple_values_format[] = "%s() got multiple values for keyword argument '%U'";
static const char unexpected_keyword_format[] = "%s() got an unexpected keyword argument '%U'";

// The wording follows the bounds: with 2 required of 4 parameters, 1 given reads "at least 2
// positional arguments", and 5 given reads "at most 4". With 1 of 1, the result is "exactly 1
// positional argument" with no "s".
static int raise_count_error(const Signature& signature, Py_ssize_t given) noexcept {
    const Py_ssize_t at_least = signature.required_count;
    const Py_ssize_t at_most = signature.parameter_count;
    const char* word;
    Py_ssize_t expected;
    if (at_least == at_most) {
        word = "exactly";
        expected = at_most;
    } else if (given < at_least) {
        word = "at least";
        expected = at_least;
    } else {
        word = "at most";
        expected = at_most;
    }
    PyErr_Format(PyExc_TypeError, count_format, signature.name, word, expected,
                 expected == 1 ? "" : "s", given);
    return -1;
}

// Equality is only tested for a str keyword, so a non-str key never matches and is left to
// raise_leftover_keyword.
static bool same_name(PyObject* parameter, PyObject* keyword) noexcept {
    // Keyword names from Python code are interned, so identity nearly always decides.
    return parameter == keyword ||
           (PyUnicode_Check(keyword) && PyUnicode_Compare(parameter, keyword) == 0);
}

// The parameter that `keyword` names, or -1.
static int parameter_index(const Signature& signature, PyObject* keyword) noexcept {
    for (int i = 0; i < signature.parameter_count; ++i) {
        if (same_name(signature.parameter_names[i], keyword)) {
            return i;
        }
    }
    return -1;
}

// Which keyword (its position in kwnames) filled each parameter; -1 for none.
struct KeywordUse {
    // This holds max_parameters entries, so a signature's parameter_count must not exceed it.
    Py_ssize_t by_parameter[max_parameters];

    KeywordUse() noexcept {
        for (Py_ssize_t& k : by_parameter) {
            k = -1;
        }
    }

    bool used(Py_ssize_t keyword) const noexcept {
        for (Py_ssize_t k : by_parameter) {
            if (k == keyword) {
                return true;
            }
        }
        return false;
    }
};

// Called when some keywords were not used: the first offending one, in the
// caller's order, ends the binding. A key naming a parameter that is already
// filled (by position, or by another key that spells the same name) is a
// second value for it.
static int raise_leftover_keyword(const Signature& signature, PyObject* kwnames,
                                  const KeywordUse& use) noexcept {
    // Keywords are scanned in the caller's order, so the first unused one decides the message.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        if (use.used(k)) {
            continue;
        }
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, keywords_not_strings_format, signature.name);
            return -1;
        }
        // For parameters (self, name), f(1, 2, self=3) skips the keyword loop, because both are
        // filled by position. `self` then names parameter 0, so the message is multiple values.
        const char* format = parameter_index(signature, keyword) < 0 ? unexpected_keyword_format
                                                                     : multiple_values_format;
        PyErr_Format(PyExc_TypeError, format, signature.name, keyword);
        return -1;
    }
    return 0;
}

int bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound) noexcept {
    // A vectorcall without keywords may pass a null kwnames.
    const Py_ssize_t keyword_count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Too many positional arguments are reported before any keyword is looked at.
    if (nargs > signature.parameter_count) {
        return raise_count_error(signature, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    if (keyword_count == 0) {
        if (nargs < signature.required_count) {
            return raise_count_error(signature, nargs);
        }
        for (Py_ssize_t i = nargs; i < signature.parameter_count; ++i) {
            // `defaults` covers the parameters from required_count on, so with 3 required of 4,
            // parameter 3 takes item 0.
            bound[i] = PyTuple_GET_ITEM(signature.defaults, i - signature.required_count);
        }
        return 0;
    }
    KeywordUse use;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < signature.parameter_count; ++i) {
        PyObject* value = nullptr;
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            if (same_name(signature.parameter_names[i], PyTuple_GET_ITEM(kwnames, k))) {
                // A vectorcall puts the keyword values after the positional ones, so keyword k is
                // args[nargs + k].
                value = args[nargs + k];
                use.by_parameter[i] = k;
                ++used;
                // The first matching key wins; a later key with the same name stays unused and is
                // reported as a second value.
                break;
            }
        }
        if (!value) {
            if (i < signature.required_count) {
                // Reports i, the parameters filled so far, as given: f(self=x) for (self, name)
                // reads "exactly 2 positional arguments (1 given)".
                return raise_count_error(signature, i);
            }
            value = PyTuple_GET_ITEM(signature.defaults, i - signature.required_count);
        }
        bound[i] = value;
    }
    // A keyword that filled no parameter is either unknown or a repeat.
    if (used < keyword_count) {
        return raise_leftover_keyword(signature, kwnames, use);
    }
    return 0;
}

}  // namespace folivo
