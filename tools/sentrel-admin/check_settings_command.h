// sentrel-admin check-settings: every error of notes.conf, without a database.
#pragma once

// Lists every error of notes.conf in the data directory on standard output, one a line
// ("FILE:LINE: ..."), or "FILE: no errors". Returns the exit status: 0 with no error, 1 with
// any.
int run_check_settings_command();
