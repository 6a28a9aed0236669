// The hook a long file operation (a copy, a checksum) calls each time it has moved on by a
// piece, so that a caller watching for work that stopped can tell it from work that is only
// long. It is called on the operation's own thread, once per piece (never per small block),
// and must be cheap. An empty hook is never called.
#pragma once

#include <functional>

using pvProgressHook = std::function<void()>;

inline void pvTellProgress(const pvProgressHook& progress)
{
    if (progress)
        progress();
}
