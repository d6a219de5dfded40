/*
 * Answers the desktop's calls without a desktop: requests go as text into one shared State under
 * its mutex, and the reply is whatever the test has put into accept.
 */
#include "desktop_fake.h"

#include <desktop.h>

namespace desktop_fake {

State& state() {
    static State s;
    return s;
}

} // namespace desktop_fake

extern "C" {

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    (void)desktop;
    desktop_fake::State& s = desktop_fake::state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // "zolt" with null args is noted as "zolt|(none)".
    s.requests.push_back(std::string(name) + "|" + (args ? args : "(none)"));
    return s.accept;
}

void desktop_pin_current_app(Desktop* desktop, bool pin) {
    (void)desktop;
    (void)pin;
}

DesktopSwitchDirection desktop_get_switch_direction(Desktop* desktop) {
    (void)desktop;
    return DesktopSwitchDirectionUp;
}
}
