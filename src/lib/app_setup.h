#pragma once

#include <span>
#include <string>

#include "platform/shell.h"
#include "platform/single_instance.h"
#include "support/result.h"

// The two setup steps, the run-event handler and the second-launch handlers of the tray
// application. All of them run on the event loop's thread.
namespace nuvari {

// Personal mode: centres, shows and focuses the window.
Result<void> setup_personal_app(Shell& shell);

// A token set that outlived the end of its session (its delete failed: a busy database) is
// deleted at the start, before anything reads it, and once the tasks are joined at the end; it is
// never loaded in between. A failure is logged and tried again next time. Neither waits for
// another process's lock on the database: the mark beside it holds the end meanwhile.
void delete_ended_session_tokens(Shell& shell);
// The end's try: where the set stays and not even its mark could be written, an update's restart
// hands it over to the program it runs.
void delete_ended_session_tokens_at_end(Shell& shell);

// Organisation mode: the ended session's tokens, the tray icon and panel, then either the
// start-at-log-on self-test or the deep links, the background jobs, the start log line and the
// embedding warm-ups.
Result<void> setup_organization_app(Shell& shell, std::span<const std::string> args);

// The exit event lets renewals' saves finish and stops the runtime child; the resumed event starts
// one recovery pass.
void on_run_event(Shell& shell, RunEvent event);

// Once the tasks are joined at the end: writes whatever renewals left unsaved (a grant answered in
// the end's grace may be saved after the exit handler gave up waiting), logging what still fails.
void save_renewals_after_tasks(Shell& shell);

void handle_second_instance_personal(Shell& shell, const SecondLaunch& launch);
void handle_second_instance_organization(Shell& shell, const SecondLaunch& launch);

}  // namespace nuvari
