// The alert command line, and the clock its time comes from.
#pragma once

#include <string>
#include <vector>

#include "notes/notes.h"

struct AlertTime {
  int hour = 0;  // 0 to 23
  int minute = 0;
  int second = 0;
};

// The clock that the command reaction reads. The default is the local time of this machine;
// tests set a fixed one.
using AlertClock = AlertTime (*)();
// The local time now (time and localtime_r).
AlertTime local_alert_time();
// Makes `clock` the clock of every later alert; nullptr restores local_alert_time.
void set_alert_clock(AlertClock clock);
AlertTime read_alert_clock();

// "start FILE SERVER H:M:S", followed for a statistic alert (`message` not null) by " " and
// the message with every space turned into "_". Hour, minute and second have no leading
// zeros: 9:5:3. The server name is taken unchanged, spaces and all.
LNString alert_command_line(const LNString& command_file, const LNString& server,
                            const AlertTime& time, const LNString* message);

// The words of `line` after its leading "start ", split at runs of blanks (spaces and tabs)
// as the command interpreter splits them: the command file, then its arguments. Empty words
// do not occur. A line that does not begin with "start " is split whole.
std::vector<std::string> command_words(const LNString& line);
