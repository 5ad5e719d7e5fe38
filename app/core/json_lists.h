#pragma once

#include "app/core/json.h"

namespace qv {

// Frees the elements of `value`'s lists, its own and its members', one by one, leaving them
// empty. The JSON library's destructor first moves every element of a list onto a list of its
// own, so that deep nesting cannot overflow the stack: over a hundred instructions an element,
// a null included. Freed in place, each element costs its own destructor only. For the large
// values that die on a hot path, such as a request body of a long thread's messages.
void clear_lists(OrderedJson& value);

}  // namespace qv
