#pragma once

namespace tarvo2::test {

// A 127.0.0.1 port that was free a moment ago (0 when none could be had). Another program may
// take it before the caller's server binds it; the caller then tries again with a new one.
int freePort();

// Whether something accepts connections on 127.0.0.1 at `port`.
bool accepts(int port);

} // namespace tarvo2::test
