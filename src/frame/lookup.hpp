// Looking names and items up as the module's Python code would.
//
// Each lookup gives the answer the dict or the object gives at the moment of
// use, so rebinding or deleting a module global, or replacing a module
// attribute, is seen by the very next call. What may be remembered of a
// module global is where it is, never its value: see RememberedPlace.
#pragma once

#include "py_ref.hpp"

namespace folivo {

/// Where in a module's namespace a global (or a module's attribute) was last
/// found: the position of its entry, as PyDict_Next counts it. The value is
/// read afresh from that entry at every use, and used only when the entry
/// still holds the name (a dict holds a key once, so its value there is the
/// global's value now);
/// anything else, a resized or reordered dict, a deleted or moved entry,
/// falls back to the full lookup. Nothing but a position is kept, so no
/// Python code can tell it is there: no reference, no value that could be
/// out of date, whatever a watcher or a finaliser does between two uses.
struct RememberedPlace {
    Py_ssize_t position = -1;  // -1: not known
};

/// dict[key], as PyDict_GetItemRef gives it: 1 with a new reference in
/// `value`, 0 (and `value` empty) when the key is missing, -1 with an exception.
int dict_get_item(PyObject* dict, PyObject* key, Ref& value) noexcept;

/// A module global: `name` (a str) in `globals`, then in `builtins`. Raises
/// NameError "name '<name>' is not defined" when neither has it.
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept;

/// lookup_global, reading the entry at `place` when it still holds `name`,
/// and learning the place otherwise. `name` must be an interned str.
Ref lookup_global(PyObject* globals, PyObject* builtins, PyObject* name,
                  RememberedPlace& place) noexcept;

/// getattr(obj, name) for an attribute of a module (os.path, os.path.join,
/// plt.close, ...). For a plain module object the namespace's entry is the
/// answer, as the module type's own lookup would find it; `name` must not
/// name an attribute of the module type itself (such as __dict__).
Ref module_attr(PyObject* obj, PyObject* name) noexcept;

/// module_attr, reading the entry at `place` of a plain module's namespace
/// when it still holds `name`, and learning the place otherwise. One place may
/// serve any module: it is checked against the namespace it is used on.
/// `name` must be an interned str.
Ref module_attr(PyObject* obj, PyObject* name, RememberedPlace& place) noexcept;

/// obj[index] for a constant index (0, 1, -1): an exact list or tuple that
/// holds the position is indexed directly; other sequences go through their
/// sequence protocol (a negative index counted from their length); all else,
/// and a list or tuple too short, through general subscription.
Ref get_item_at(PyObject* obj, Py_ssize_t index) noexcept;

}  // namespace folivo
