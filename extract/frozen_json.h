#pragma once

#include "core/json.h"

#include <memory>

namespace tallywick::extract {

// An immutable deep copy of a mapping value: records that cross stage boundaries hold
// one, and hand back an independent thawed copy to whoever needs to change it. JSON
// values are trees, so a frozen value can never be cyclic; shared subtrees of the
// source are copied apart.
using FrozenJson = std::shared_ptr<core::Json const>;

inline FrozenJson freeze_legacy_value(core::Json value)
{
    return std::make_shared<core::Json const>(std::move(value));
}

// A fresh mutable copy; none thaws to null.
inline core::Json thaw_legacy_value(FrozenJson const& frozen)
{
    return frozen ? core::Json(*frozen) : core::Json();
}

}
