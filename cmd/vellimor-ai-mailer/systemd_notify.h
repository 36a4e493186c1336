// The service manager's readiness and watchdog protocol (sd_notify): datagrams such as "READY=1"
// or "WATCHDOG=1" sent to the socket named by NOTIFY_SOCKET. Without NOTIFY_SOCKET (not started by
// systemd, or not Type=notify) every call does nothing.
//
// Watchdog: the service records progress with base::RecordProgress() (each wait for a tick, each
// step of a cycle, each IMAP response and HTTP attempt). A thread of the watchdog pings the
// manager at half the period it asked for (WATCHDOG_USEC), but only while the last progress is
// younger than `stall_limit`: a loop that has silently stalled stops the pings, and the manager
// restarts the service.
#pragma once

#include <chrono>
#include <string_view>

namespace mailer {

// Sends one notification; false when there is no NOTIFY_SOCKET or sending failed.
bool NotifyServiceManager(std::string_view state);

// Starts the ping thread when the manager asked for a watchdog (WATCHDOG_USEC set, and
// WATCHDOG_PID unset or ours); returns whether it did. `stall_limit`: the longest a single step
// may take without recording progress. Call once; the thread lives until the process ends.
bool StartWatchdog(std::chrono::nanoseconds stall_limit);

}  // namespace mailer
