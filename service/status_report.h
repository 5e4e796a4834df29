#pragma once

// The status line beyond the bare state: the engine's counts while it runs
// ("running: 12 queued, 48213 handled, 3 errors"), the drain while it stops
// ("stop pending: 4 left to drain") and the states loaded while it starts
// ("start pending: 7 of 65 states loaded"). Start and drain progress renew
// the service manager's timeout, so a start or stop that moves on is not cut
// off while one that stalls still is. Counts are refreshed at most about once
// a second and not at all while nothing changes.
//
// Called by the service host: install before the dispatcher starts; the other
// two right before the report that they prepare.
void install_status_reports();
// Before a report of the running state (the first one, or an interrogation's).
void prepare_running_status();
// Before the stop-pending report.
void prepare_stop_status();

// How far a renewal extends the timeout, in milliseconds.
constexpr unsigned progress_extension_ms = 5000;
