#pragma once

#include "event_flag.h"
#include "network_status.h"
#include "system_settings.h"

#include <functional>

// The body of the on-line check thread. Probes <tile_server>/xyz/pale/1/1/1.png through its own
// proxy-aware session (connect time-out `network_timeoutSec`, read time-out `read_timeoutSec`),
// calls `emit_online(true)` for any HTTP answer and `emit_online(false)` for a failure, then
// waits `network_timeoutSec` on `killme` and probes again until killme is set. Setting killme
// also aborts a probe in flight. Returns at once, without emitting, when no session can be made
// (no `proxies` in the settings).
// `report_status` (optional) gets what each probe found, with the reason, for the windows'
// status bar; it also learns of the configuration error that ends the thread at once. A proxy's
// 407 (or 401) counts as off-line there, with the reason "proxy authentication".
// Configuration errors reach the log once, then once an hour. Log lines carry the prefix
// "workerN: ". Both callbacks are called on the calling thread.
void check_isOnline(const SystemSettings& sysconf, StopFlag& killme, double network_timeoutSec,
                    const std::function<void(bool)>& emit_online, double read_timeoutSec = 2.0,
                    const std::function<void(const NetworkStatus&)>& report_status = {});
