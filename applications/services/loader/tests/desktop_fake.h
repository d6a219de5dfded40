#pragma once

/* A desktop that only notes the requests it gets and answers as the test says. */

#include <mutex>
#include <string>
#include <vector>

namespace desktop_fake {

struct State {
    std::mutex mutex;
    std::vector<std::string> requests; /* "<name>|<args or (none)>" */
    bool accept = true;
};

State& state();

} // namespace desktop_fake
