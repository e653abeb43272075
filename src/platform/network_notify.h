// Windows: the system's notifications of changes under the connection, read by the network
// watch. Plain C++ with the Win32 types kept inside the implementation
// (win/network_notify_win.cpp).
//
// What counts as a change: a default route (either family) added, removed or changed; an
// interface added or removed, or connected or disconnected; a unicast address added or removed.
// Nothing on the tunnel's own interface (alias OrvikVPN) or on the loopback interface counts.
// A resume is the system's automatic resume after sleep (PBT_APMRESUMEAUTOMATIC).
//
// The callbacks run on the system's own threads, one at a time, and never after stop() or the
// destructor has returned.
#pragma once

#include <functional>
#include <string>

namespace orvik::platform {

class NetworkNotifications {
public:
    struct Callbacks {
        std::function<void()> changed;
        std::function<void()> resumed;
    };

    NetworkNotifications() = default;
    ~NetworkNotifications() { stop(); }
    NetworkNotifications(const NetworkNotifications&) = delete;
    NetworkNotifications& operator=(const NetworkNotifications&) = delete;

    // Registers for the notifications. What cannot be registered is said in error; the rest
    // runs. False when nothing could be registered.
    bool start(Callbacks callbacks, std::string& error);
    void stop();

private:
    unsigned long long id_ = 0;
    void* route_ = nullptr;
    void* interface_ = nullptr;
    void* address_ = nullptr;
    void* power_ = nullptr;
    void* powerSubscription_ = nullptr;
};

} // namespace orvik::platform
