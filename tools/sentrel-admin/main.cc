// sentrel-admin: the administrator's tool for a monitoring database of sentrel. It makes the
// database, keeps its server documents and its alert agents, and shows what the monitor has
// written. It reaches the database only through the Notes layer, as the monitor does.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "admin_error.h"
#include "check_settings_command.h"
#include "command_line.h"
#include "copies.h"
#include "document_lookup.h"
#include "edits.h"
#include "item_syntax.h"
#include "listings.h"
#include "notes/notes_admin.h"
#include "server_state.h"
#include "transfer.h"
#include "warnings.h"

namespace {

// The exit status that failure() gives; main passes on the statuses of read_command_line and
// run_check_settings_command as they are.
constexpr int kFailed = 1;

int failure(const std::string& message) {
  std::cerr << "sentrel-admin: " << message << '\n';
  return kFailed;
}

// What was stored all the same, but will not work as its writer may think.
void warn(const std::vector<std::string>& warnings) {
  // Standard error keeps warnings apart from results on standard output; they do not change the
  // exit status.
  for (const auto& warning : warnings) std::cerr << "sentrel-admin: warning: " << warning << '\n';
}

// Turns a code thrown by the Notes layer into its message. The buffer must stay an array here:
// sizeof on a pointer would pass the wrong length.
std::string notes_error_text(unsigned long code) {
  char text[512];
  error_text(code, text, sizeof text, kReserved);
  return text;
}

// The started Notes session, ended when the scope ends.
class Session {
 public:
  // If start_session throws, the object was never constructed and its destructor does not run, so
  // end_session is paired only with a start that succeeded. Copying is deleted below so that one
  // start is not ended twice.
  Session(int argc, char** argv) {
    start_session(session_, kNotesApiVersion, argc, argv, kReserved);
  }
  ~Session() { end_session(session_, kReserved); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  LNNotesSession session_;
};

// Commands that only read open the file for reading only: they then work where it cannot be
// written (a full disk), and never change it.
LNDatabase open_monitoring_database(const std::string& file, bool read_only = false) {
  LNDatabase database;
  find_database(file, "", database);
  if (read_only)
    open_database_read_only(database);
  else
    open_database(database);
  return database;
}

// The whole import file ("-": standard input).
std::string read_import_file(const std::string& file) {
  std::ostringstream text;
  if (file == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw admin::AdminError("standard input cannot be read");
    return text.str();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw admin::AdminError(file + " cannot be read: " + std::strerror(errno));
  // An empty file inserts no characters, which sets failbit on `text` and not on `in`; the result
  // is then simply an empty string.
  text << in.rdbuf();
  if (in.bad()) throw admin::AdminError(file + " cannot be read: " + std::strerror(errno));
  return text.str();
}

// The document that the command line chose: --id, --server or DOC.
admin::DocRef doc_of(const admin::Arguments& arguments) {
  // The first one given wins: --id, then --server, then DOC. When all are empty the result has an
  // empty text, which run reads for show as a request for the whole view.
  if (!arguments.doc_id.empty()) return {arguments.doc_id, admin::DocRef::As::kId};
  if (!arguments.doc_server.empty()) return {arguments.doc_server, admin::DocRef::As::kServer};
  return {arguments.doc};
}

// Carries out one command, with the items that main has already parsed. Failures leave as
// exceptions, either an unsigned long code or an AdminError, which main turns into a message and
// an exit status; a normal return means success.
void run(const admin::Arguments& arguments, const std::vector<ItemArgument>& items) {
  using admin::Command;
  Command command = arguments.command;
  if (command == Command::kInit) {
    create_database(arguments.db);
    return;
  }
  // Everything the command reads besides the database is read and checked before it opens.
  std::string program;
  // Setting an agent needs at least one word in arguments.program: the first is the program, the
  // rest its arguments. Removing one needs only the name, so the vector is not touched then.
  if (command == Command::kAgent && !arguments.remove)
    program = admin::agent_program(arguments.program[0]);
  std::string import_lines;
  if (command == Command::kImport) import_lines = read_import_file(arguments.file);

  // A command missing from this list opens the database for writing. kAgents, which lists, belongs
  // here; kAgent, which sets or removes, does not.
  bool read_only = command == Command::kShow || command == Command::kCheck ||
                   command == Command::kBackup || command == Command::kAgents ||
                   command == Command::kExport;
  LNDatabase database = open_monitoring_database(arguments.db, read_only);
  admin::DocRef doc = doc_of(arguments);
  admin::Duplicates duplicates =
      arguments.allow_duplicate ? admin::Duplicates::kAllow : admin::Duplicates::kRefuse;
  if (command == Command::kAdd) {
    std::cout << admin::add_document(database, items, duplicates) << '\n';
    // Comes after the store, so when add_document throws, the user sees only the error and no
    // warning about something that was not stored.
    warn(admin::statistic_warnings(items));
  } else if (command == Command::kSet) {
    admin::set_items(database, doc, items, duplicates);
    warn(admin::statistic_warnings(items));
  } else if (command == Command::kUnset) {
    admin::unset_items(database, doc, arguments.names);
  } else if (command == Command::kRemove) {
    admin::remove_server_document(database, doc);
  } else if (command == Command::kShow) {
    // An empty state name matches no entry, so state_named returns nullptr and show_view takes
    // that as no filter.
    if (doc.text.empty())
      admin::show_view(database, arguments.json, admin::state_named(arguments.state), std::cout);
    else
      admin::show_document(database, doc, arguments.json, std::cout);
  } else if (command == Command::kAgents) {
    admin::show_agents(database, arguments.json, std::cout);
  } else if (command == Command::kExport) {
    admin::export_documents(database, std::cout);
  } else if (command == Command::kImport) {
    admin::ImportCounts counts = admin::import_documents(
        database,
        {.name = arguments.file == "-" ? "standard input" : arguments.file, .lines = import_lines},
        duplicates);
    warn(counts.warnings);
    // Agents are mentioned only when there are some: 2 added, 1 updated and 1 agent print "2
    // added, 1 updated, 1 agent set".
    std::cout << counts.added << " added, " << counts.updated << " updated";
    if (counts.agents > 0)
      std::cout << ", " << counts.agents << (counts.agents == 1 ? " agent" : " agents") << " set";
    std::cout << '\n';
  } else if (command == Command::kBackup) {
    admin::backup(database, arguments.file);
  } else if (command == Command::kRestore) {
    admin::Restored restored =
        admin::restore(database, arguments.file,
                       arguments.force ? admin::EmptyCopy::kForce : admin::EmptyCopy::kRefuse);
    warn(restored.warnings);
    std::cout << "the database as it was is kept in " << restored.kept << "; restore it to undo\n";
    if (restored.memory_kept > 0)
      std::cout << "the alert memory of " << restored.memory_kept
                << (restored.memory_kept == 1 ? " server" : " servers")
                << " is the database's as it was, not the copy's\n";
  } else if (command == Command::kCheck) {
    check_database(database);
    std::cout << "ok\n";
  } else if (arguments.remove) {
    // kAgent has no test of its own: the last two branches take whatever the tests above let
    // through, so a new command needs its branch ahead of them.
    remove_agent(database, arguments.agent);
  } else {
    // For the words notify, -s, "a b", `program` holds what agent_program made of notify, and the
    // stored arguments are -s and "a b".
    set_agent(database, arguments.agent, program,
              {arguments.program.begin() + 1, arguments.program.end()});
    warn(admin::agent_name_warnings(arguments.agent));
  }
  close_database(database);
}

}  // namespace

int main(int argc, char** argv) {
  admin::Arguments arguments;
  int status = admin::read_command_line(argc, argv, &arguments);
  // A negative status means go on; zero or more is the exit status of a run that already ends
  // here.
  if (status >= 0) return status;
  // Runs without a Notes session and outside the try block below, so exceptions are not turned
  // into messages for it.
  if (arguments.command == admin::Command::kCheckSettings) return run_check_settings_command();

  std::vector<ItemArgument> items;
  std::string problem;
  if (!parse_items(arguments.items, &items, &problem)) return failure(problem);

  try {
    // Declared inside the try block so that unwinding ends the session before a handler runs;
    // notes_error_text is therefore called with no session open.
    Session session(argc, argv);
    run(arguments, items);
  } catch (unsigned long code) {
    // Handlers do not convert between integer types, so only a code thrown as exactly unsigned
    // long arrives here.
    return failure(notes_error_text(code));
  } catch (const admin::AdminError& error) {
    return failure(error.what());
  }
  // Buffered output may fail only when it is flushed, for example on a full disk; without this
  // check a cut-off export would exit with 0. The command itself has finished by then, so a change
  // it stored remains stored.
  std::cout.flush();
  if (!std::cout) return failure("standard output cannot be written");
  return 0;
}
