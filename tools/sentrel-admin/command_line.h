// The command line of sentrel-admin: its commands and their arguments, read and checked, and
// the help. The one file of the tool that sees the command-line parser (CLI11).
#pragma once

#include <string>
#include <vector>

namespace admin {

enum class Command {
  kInit,
  kAdd,
  kSet,
  kUnset,
  kRemove,
  kShow,
  kAgent,
  kAgents,
  kImport,
  kExport,
  kBackup,
  kRestore,
  kCheck,
  kCheckSettings,
  kAck,
  kUnack,
};

// What the command line asked for.
struct Arguments {
  Command command = Command::kInit;
  std::string db;
  std::string doc;
  std::string doc_id;      // --id
  std::string doc_server;  // --server
  std::string file;        // of backup, restore and import
  std::string agent;
  std::vector<std::string> items;
  std::vector<std::string> names;
  std::vector<std::string> program;  // of `agent`, the words after "--"
  std::string comment;               // --comment of ack
  std::string state;                 // --state of show: one of the names of server_state.h, checked
  bool json = false;
  bool remove = false;
  bool allow_duplicate = false;  // of add, set and import
  bool force = false;            // of restore
};

// The exit status of a command line that is not understood.
constexpr int kUsage = 2;

// Reads the command line into *arguments. Returns -1 when the command is to run; otherwise
// the exit status to end with, after printing the help or the version (0) or what is wrong
// with the command line followed by the help (kUsage).
int read_command_line(int argc, char** argv, Arguments* arguments);

}  // namespace admin
