// How long the fields of the owner's forms may be: a post is read whole, a
// password is hashed and a text is shown again, so none is left unbounded.
#pragma once

#include <cstddef>

#include "site/api/bodies.h"
#include "site/owner.h"
#include "site/rule_set.h"

namespace sorvel::site {

// A search is for a PC's name, which is at most as long as an agent may send.
inline constexpr std::size_t kMaxSearchBytes = kMaxNameBytes;
// The rule editor's post: twice the rule set's limit, so that a text that is
// over it still arrives and is shown back whole with the refusal; a larger
// post is refused before it is read (413), as any oversized body.
inline constexpr std::size_t kMaxRulesFormBytes = 2 * kMaxRulesBytes;

}  // namespace sorvel::site
