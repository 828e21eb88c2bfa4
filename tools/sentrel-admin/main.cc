// sentrel-admin: the administrator's tool for a monitoring database of sentrel. It makes the
// database, keeps its server documents and its alert agents, and shows what the monitor has
// written. It reaches the database only through the Notes layer, as the monitor does.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "item_syntax.h"
#include "notes/notes_admin.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kItemHelp =
    "ITEM is NAME=VALUE for a text value, NAME:number=VALUE or NAME:datetime=VALUE (ISO-8601, "
    "such as 2026-12-21T07:30:00.123Z) for the other kinds; the same NAME again adds its next "
    "value, and NAME= is one empty value. Put -- before the ITEMs when a name starts with -.";
constexpr const char* kDocHelp =
    "DOC is a note id, or the server name (first value of \"server\") of exactly one document "
    "of the view \"(servers)\".";

struct Arguments {
  std::string db;
  std::string doc;
  std::string agent;
  std::vector<std::string> items;
  std::vector<std::string> names;
  std::vector<std::string> program;  // of `agent`, the words after "--"
  bool json = false;
  bool remove = false;
};

struct Commands {
  CLI::App* init;
  CLI::App* add;
  CLI::App* set;
  CLI::App* unset;
  CLI::App* remove;
  CLI::App* show;
  CLI::App* agent;
};

void add_db(CLI::App* command, Arguments& arguments) {
  command
      ->add_option("DB", arguments.db,
                   "the monitoring database file, relative to NOTES_DATA unless absolute")
      ->required();
}

void add_doc(CLI::App* command, Arguments& arguments, bool required) {
  auto* option = command->add_option("DOC", arguments.doc, kDocHelp);
  if (required) option->required();
}

Commands describe(CLI::App& app, Arguments& arguments) {
  app.require_subcommand(1);
  Commands c{};
  c.init = app.add_subcommand("init",
                              "create a new monitoring database with its view "
                              "\"(servers)\"; an existing file is refused");
  add_db(c.init, arguments);

  c.add = app.add_subcommand("add",
                             "create a server document holding the items; prints its "
                             "note id");
  add_db(c.add, arguments);
  c.add->add_option("ITEM", arguments.items, kItemHelp)->required();

  c.set = app.add_subcommand("set",
                             "replace each named item of a document with the values "
                             "given for it");
  add_db(c.set, arguments);
  add_doc(c.set, arguments, true);
  c.set->add_option("ITEM", arguments.items, kItemHelp)->required();

  c.unset = app.add_subcommand("unset",
                               "remove the named items of a document (none when any "
                               "is absent)");
  add_db(c.unset, arguments);
  add_doc(c.unset, arguments, true);
  c.unset->add_option("NAME", arguments.names, "an item name")->required();

  c.remove = app.add_subcommand("remove", "delete a document");
  add_db(c.remove, arguments);
  add_doc(c.remove, arguments, true);

  c.show = app.add_subcommand("show",
                              "without DOC: the documents of \"(servers)\" in view "
                              "order; with DOC: all its items");
  add_db(c.show, arguments);
  add_doc(c.show, arguments, false);
  c.show->add_flag("--json", arguments.json,
                   "print JSON: {\"note_id\", \"modified\", "
                   "\"items\"} per document");

  c.agent = app.add_subcommand("agent",
                               "create or replace an alert agent: agent DB NAME -- "
                               "PROGRAM [ARG...]; or remove it: agent DB NAME --remove");
  add_db(c.agent, arguments);
  c.agent->add_option("NAME", arguments.agent, "the agent's name, such as \"(Server Alert)\"")
      ->required();
  c.agent->add_flag("--remove", arguments.remove, "remove the agent");
  c.agent->footer(
      "-- PROGRAM [ARG...]: the program that the agent starts, directly (no shell), with its "
      "arguments; the alert document reaches it as JSON on its standard input.");
  return c;
}

int usage_error(const std::string& message, const std::string& usage) {
  std::cerr << "sentrel-admin: " << message << '\n' << usage;
  return kUsage;
}

int failure(const std::string& message) {
  std::cerr << "sentrel-admin: " << message << '\n';
  return kFailed;
}

std::string notes_error_text(unsigned long code) {
  char text[512];
  error_text(code, text, sizeof text, 0);
  return text;
}

// The started Notes session, ended when the scope ends.
class Session {
 public:
  Session(int argc, char** argv) { start_session(session_, 210, argc, argv, 0); }
  ~Session() { end_session(session_, 0); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  LNNotesSession session_;
};

LNDatabase open_monitoring_database(const std::string& file) {
  LNDatabase database;
  find_database(file, "", database);
  open_database(database);
  return database;
}

void run(const Commands& c, const Arguments& arguments, const std::vector<ItemArgument>& items) {
  if (c.init->parsed()) {
    create_database(arguments.db);
    return;
  }
  LNDatabase database = open_monitoring_database(arguments.db);
  if (c.add->parsed()) {
    std::cout << admin::add_document(database, items) << '\n';
  } else if (c.set->parsed()) {
    admin::set_items(database, arguments.doc, items);
  } else if (c.unset->parsed()) {
    admin::unset_items(database, arguments.doc, arguments.names);
  } else if (c.remove->parsed()) {
    admin::remove_server_document(database, arguments.doc);
  } else if (c.show->parsed()) {
    if (arguments.doc.empty())
      admin::show_view(database, arguments.json, std::cout);
    else
      admin::show_document(database, arguments.doc, arguments.json, std::cout);
  } else if (arguments.remove) {
    remove_agent(database, arguments.agent);
  } else {
    set_agent(database, arguments.agent, arguments.program[0],
              {arguments.program.begin() + 1, arguments.program.end()});
  }
  close_database(database);
}

}  // namespace

int main(int argc, char** argv) {
  // The program line of `agent` may hold options of its own ("-c", "--verbose"), so the words
  // after "--" are taken from it before the command line is parsed.
  Arguments arguments;
  int parsed_argc = argc;
  bool has_program = false;
  if (argc > 1 && std::string(argv[1]) == "agent") {
    for (int i = 2; i < argc; ++i) {
      if (std::string(argv[i]) == "--") {
        arguments.program.assign(argv + i + 1, argv + argc);
        parsed_argc = i;
        has_program = true;
        break;
      }
    }
  }

  CLI::App app{
      "Keeps the monitoring database of sentrel: its server documents and its "
      "alert agents. The data directory is NOTES_DATA (else the current directory).",
      "sentrel-admin"};
  Commands commands = describe(app, arguments);
  try {
    app.parse(parsed_argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what(), app.help());
  }
  if (commands.agent->parsed()) {
    if (has_program == arguments.remove)
      return usage_error("agent needs either -- PROGRAM [ARG...] or --remove", app.help());
    if (has_program && arguments.program.empty())
      return usage_error("no PROGRAM after --", app.help());
  }

  std::vector<ItemArgument> items;
  std::string problem;
  if (!parse_items(arguments.items, &items, &problem)) return failure(problem);

  try {
    Session session(argc, argv);
    run(commands, arguments, items);
  } catch (unsigned long code) {
    return failure(notes_error_text(code));
  } catch (const admin::AdminError& error) {
    return failure(error.what());
  }
  std::cout.flush();
  if (!std::cout) return failure("standard output cannot be written");
  return 0;
}
