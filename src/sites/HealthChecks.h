#pragma once

#include "remote/HealthCheck.h"

namespace tlv {

class IUIDispatcher;
class TKeltroSiteManager;

// The site setting, and the option for sites without one, that holds the health-check address.
// Neither set: no ping at all.
inline constexpr const char* kHealthCheckURLSetting = "HealthCheckURL";

// Pings each site's health check as its work goes: "start" when a backup run begins, success
// when the site's work has ended well (a backup with no download to follow, or the download
// that followed it, or a download of its own), "fail" when a run failed or was aborted. A ping
// never changes a run: an address that is malformed or cannot be reached costs one line in the
// site's log, with the address masked. UI thread only.

// Follows the manager's sites from now on (TKeltroSiteManager::Instance does this).
void WatchHealthChecks(TKeltroSiteManager& manager);

// Every ping handed over has been answered or tried out, and its log line is on its site.
bool HealthChecksIdle();

// Program end (ShutdownEngine), before `ui` shuts down: waits, running `ui`'s calls, until the
// pings handed over are done or a bounded time has passed, then drops the rest and ends the
// pinging thread. A later ping starts it again.
void FinishHealthChecks(IUIDispatcher& ui);

// Tests: shorter limits than the services' 10 s and 3 tries; default-constructed limits restore
// them. Takes effect with the next ping once FinishHealthChecks has ended the thread.
void SetHealthCheckLimits(const THealthCheckLimits& limits);

} // namespace tlv
