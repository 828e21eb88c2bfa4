#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <utility>

#include "help_format.h"
#include "sentrel_version.h"
#include "server_state.h"
#include "text_table.h"

namespace admin {
namespace {

constexpr const char* kItemHelp =
    "ITEM is NAME=VALUE for a text value, NAME:number=VALUE or NAME:datetime=VALUE (ISO-8601, "
    "such as 2026-12-21T07:30:00.123Z) for the other kinds; the same NAME again adds its next "
    "value, and NAME= is one empty value. Put -- before the ITEMs when a name starts with -.";
constexpr const char* kDocHelp =
    "DOC is a note id, or the server name (first value of \"server\") of exactly one document "
    "of the view \"(servers)\"; digits that are both are refused: choose with --id N or "
    "--server NAME in place of DOC.";

struct Commands {
  CLI::App* init;
  CLI::App* add;
  CLI::App* set;
  CLI::App* unset;
  CLI::App* remove;
  CLI::App* show;
  CLI::App* agent;
  CLI::App* agents;
  CLI::App* import;
  CLI::App* export_;
  CLI::App* backup;
  CLI::App* restore;
  CLI::App* check;
  CLI::App* check_settings;
  CLI::App* ack;
  CLI::App* unack;
};

void add_db(CLI::App* command, Arguments& arguments) {
  command
      ->add_option("DB", arguments.db,
                   "the monitoring database file, relative to NOTES_DATA unless absolute")
      ->required();
}

// DOC, or --id N or --server NAME in its place. The positional DOC is not marked required:
// with --id or --server the first word after DB is already an ITEM (see take_doc_choice).
void add_doc(CLI::App* command, Arguments& arguments) {
  command->add_option("DOC", arguments.doc, kDocHelp);
  auto* id = command->add_option("--id", arguments.doc_id, "the document with this note id");
  auto* server = command->add_option("--server", arguments.doc_server,
                                     "the document of \"(servers)\" with this server name");
  id->excludes(server);
}

// The commands of the database and its server documents.
void describe_documents(CLI::App& app, Arguments& arguments, Commands& c) {
  c.init = app.add_subcommand("init",
                              "create a new monitoring database with its view "
                              "\"(servers)\"; an existing file is refused");
  add_db(c.init, arguments);

  c.add = app.add_subcommand("add",
                             "create a server document holding the items; prints its "
                             "note id");
  add_db(c.add, arguments);
  c.add->add_option("ITEM", arguments.items, kItemHelp)->required();
  c.add->add_flag("--allow-duplicate", arguments.allow_duplicate,
                  "add it even when a document of \"(servers)\" has its server name already");

  c.set = app.add_subcommand("set",
                             "replace each named item of a document with the values "
                             "given for it");
  add_db(c.set, arguments);
  add_doc(c.set, arguments);
  c.set->add_option("ITEM", arguments.items, kItemHelp);  // required: checked after parsing
  c.set->add_flag("--allow-duplicate", arguments.allow_duplicate,
                  "give it a server name even when another document has that name");

  c.unset = app.add_subcommand("unset",
                               "remove the named items of a document (none when any "
                               "is absent)");
  add_db(c.unset, arguments);
  add_doc(c.unset, arguments);
  c.unset->add_option("NAME", arguments.names, "an item name");  // as ITEM of set

  c.remove = app.add_subcommand("remove", "delete a document");
  add_db(c.remove, arguments);
  add_doc(c.remove, arguments);

  c.ack = app.add_subcommand("ack",
                             "acknowledge the server's problem: no reminder pages until it "
                             "ends (the monitor then removes the acknowledgement)");
  add_db(c.ack, arguments);
  add_doc(c.ack, arguments);
  c.ack->add_option("--comment", arguments.comment, "why, or who is on it");

  c.unack = app.add_subcommand("unack", "remove the acknowledgement of a server's problem");
  add_db(c.unack, arguments);
  add_doc(c.unack, arguments);

  c.show = app.add_subcommand("show",
                              "without DOC: the documents of \"(servers)\" in view "
                              "order; with DOC: all its items");
  add_db(c.show, arguments);
  add_doc(c.show, arguments);
  c.show->add_option("--state", arguments.state,
                     "without DOC: only the documents in this state: answering (status 1), "
                     "beyond_target (66), not_responding (99) or not_watched (0)");
  c.show->add_flag("--json", arguments.json,
                   "print JSON: {\"note_id\", \"modified\", "
                   "\"items\"} per document");
}

// The commands of the alert agents.
void describe_agents(CLI::App& app, Arguments& arguments, Commands& c) {
  c.agent = app.add_subcommand("agent",
                               "create or replace an alert agent: agent DB NAME -- "
                               "PROGRAM [ARG...]; or remove it: agent DB NAME --remove");
  add_db(c.agent, arguments);
  c.agent->add_option("NAME", arguments.agent, "the agent's name, such as \"(Server Alert)\"")
      ->required();
  c.agent->add_flag("--remove", arguments.remove, "remove the agent");
  c.agent->footer(
      "-- PROGRAM [ARG...]: the program that the agent starts, directly (no shell), with its "
      "arguments; the alert document reaches it as JSON on its standard input. A relative "
      "PROGRAM is taken from the current directory and a bare name from PATH; the absolute "
      "path is stored, since the monitor starts it in its own current directory. A PROGRAM "
      "that does not exist or is not executable is refused. The monitor runs the agents "
      "\"(Server Alert)\", \"(Statistic Alert)\", \"(Server Recovery)\" and \"(Statistic "
      "Recovery)\"; another NAME is stored with a warning.");

  c.agents = app.add_subcommand("agents", "list the stored agents: name, program, arguments");
  add_db(c.agents, arguments);
  c.agents->add_flag("--json", arguments.json,
                     "print JSON: {\"name\", \"program\", \"arguments\"} per agent");
}

// The commands that move documents or the whole file in and out, and check it.
void describe_files(CLI::App& app, Arguments& arguments, Commands& c) {
  c.import = app.add_subcommand("import",
                                "add or update server documents and agents from FILE, JSON "
                                "lines as export writes them; all in one transaction, or none");
  add_db(c.import, arguments);
  c.import
      ->add_option("FILE", arguments.file,
                   "one document a line, {\"note_id\", \"modified\", \"items\"} as show "
                   "--json prints one (note_id and modified are not kept); relative to the "
                   "current directory; - for standard input")
      ->required();
  c.import->add_flag("--allow-duplicate", arguments.allow_duplicate,
                     "lines of one new server each add a document");
  c.import->footer(
      "A line whose first \"server\" is that of a document of \"(servers)\" updates it, item "
      "by item: the items of the line replace those of the same name, and the others stay. "
      "Any other document line adds a document. Two lines of one server are refused (they "
      "would update one document twice, or add two documents for one server) unless they "
      "add and --allow-duplicate is given. An agent line, {\"agent\": {\"name\", "
      "\"program\", \"arguments\"}}, creates or replaces that agent. Every line is checked before "
      "anything is written; an "
      "error names the first bad line, and then nothing is imported.");

  c.export_ = app.add_subcommand("export",
                                 "write every document of \"(servers)\" to standard output, "
                                 "one JSON line each, in view order, then every agent, for "
                                 "import; not the history of checks (backup copies it)");
  add_db(c.export_, arguments);

  c.backup = app.add_subcommand("backup",
                                "write a consistent copy of the database to the new FILE, "
                                "safely while a monitor runs on it");
  add_db(c.backup, arguments);
  c.backup->add_option("FILE", arguments.file, "the copy, relative to NOTES_DATA unless absolute")
      ->required();
  c.restore = app.add_subcommand("restore",
                                 "put the copy FILE back into the database in one step, "
                                 "safely while a monitor runs on it; FILE is checked first");
  add_db(c.restore, arguments);
  c.restore
      ->add_option("FILE", arguments.file,
                   "a copy made by backup, relative to NOTES_DATA "
                   "unless absolute")
      ->required();
  c.restore->add_flag("--force", arguments.force,
                      "restore a copy that holds no document of \"(servers)\" all the same");
  c.restore->footer(
      "The database as it was is first kept in a new file beside it (for monitor.db: "
      "monitor.before-restore-YYYYMMDDTHHMMSSZ.db in UTC, with -2, -3, ... when that is "
      "taken), which the restore names: restore that file to undo. When it cannot be kept, or the copy "
      "cannot go in, nothing is restored.");
  c.check = app.add_subcommand("check",
                               "run the full check of the database file: every table, index "
                               "and value; prints \"ok\" or what is damaged");
  add_db(c.check, arguments);
  c.check_settings = app.add_subcommand(
      "check-settings",
      "check notes.conf of NOTES_DATA as the monitor reads it; prints every error with its "
      "line, or \"no errors\"");
}

Commands describe(CLI::App& app, Arguments& arguments) {
  app.require_subcommand(1);
  Commands c{};
  describe_documents(app, arguments, c);
  describe_agents(app, arguments, c);
  describe_files(app, arguments, c);
  return c;
}

// The descriptions of options and commands start in CLI11's second column; they are wrapped
// to what is left of the line, and CLI11 indents each line after the first to that column.
class WrappingFormatter : public CLI::Formatter {
 public:
  WrappingFormatter(std::size_t width, std::vector<std::string> required)
      : width_(width), required_(std::move(required)) {
    column_width(kFirstColumn);
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    return wrap_text(CLI::Formatter::make_option_desc(option), description_width());
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true),
                             wrap_text(sub->get_description(), description_width()), column_width_);
    return out.str();
  }

  std::string make_description(const CLI::App* app) const override {
    return wrap_text(CLI::Formatter::make_description(app), width_);
  }

  std::string make_footer(const CLI::App* app) const override {
    return wrap_text(CLI::Formatter::make_footer(app), width_);
  }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    for (const std::string& word : required_) {
      for (const std::string& shown : {word, word + "..."}) {
        std::size_t at = usage.find(" [" + shown + "]");
        if (at != std::string::npos) usage.replace(at, shown.size() + 3, " " + shown);
      }
    }
    return wrap_text(usage, width_, Indent{4});
  }

 private:
  static constexpr std::size_t kFirstColumn = 26;
  static constexpr std::size_t kNarrowest = 24;

  // On a terminal too narrow for both columns the descriptions keep a readable width and the
  // terminal wraps what is left.
  std::size_t description_width() const {
    return width_ > column_width_ + kNarrowest ? width_ - column_width_ : kNarrowest;
  }

  std::size_t width_;
  std::vector<std::string> required_;
};

std::shared_ptr<CLI::Formatter> wrapping_formatter(std::size_t width,
                                                   std::vector<std::string> required = {}) {
  return std::make_shared<WrappingFormatter>(width, std::move(required));
}

// The message, then the tool's help.
int usage_error(const std::string& message, const CLI::App& app) {
  std::cerr << "sentrel-admin: " << message << '\n' << app.help();
  return kUsage;
}

// The command that argv[1] names, when it names none: CLI11 would only say that a command
// is required.
bool is_unknown_command(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return false;
  for (const CLI::App* command : app.get_subcommands({}))
    if (command->get_name() == argv[1]) return false;
  return true;
}

// The program line of `agent` may hold options of its own ("-c", "--verbose"), so the words
// after "--" are taken from it before the command line is parsed. Returns how many words are
// left for the parser; *has_program tells whether there was a "--".
int take_program_words(int argc, char** argv, Arguments* arguments, bool* has_program) {
  *has_program = false;
  if (argc < 2 || std::string(argv[1]) != "agent") return argc;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      arguments->program.assign(argv + i + 1, argv + argc);
      *has_program = true;
      return i;
    }
  }
  return argc;
}

// What is wrong with the document the command line chose, or empty. With --id or --server,
// the word in DOC's place is the first ITEM of set or NAME of unset, and moves there.
std::string check_doc_choice(const Commands& commands, Arguments& arguments) {
  for (CLI::App* command : {commands.set, commands.unset, commands.remove, commands.show,
                            commands.ack, commands.unack}) {
    if (!command->parsed()) continue;
    bool chosen = !arguments.doc_id.empty() || !arguments.doc_server.empty();
    bool has_doc = command->get_option("DOC")->count() > 0;
    if (chosen && has_doc) {
      if (command == commands.set)
        arguments.items.insert(arguments.items.begin(), arguments.doc);
      else if (command == commands.unset)
        arguments.names.insert(arguments.names.begin(), arguments.doc);
      else
        return "give either DOC or --id / --server, not both";
      arguments.doc.clear();
    }
    bool needs_doc = command != commands.show;
    if (needs_doc && !chosen && !has_doc) return "DOC is required (or --id N or --server NAME)";
    if (command == commands.set && arguments.items.empty()) return "ITEM is required";
    if (command == commands.unset && arguments.names.empty()) return "NAME is required";
  }
  return {};
}

// Which command was parsed.
Command parsed_command(const Commands& c) {
  const std::pair<CLI::App*, Command> all[] = {
      {c.init, Command::kInit},     {c.add, Command::kAdd},
      {c.set, Command::kSet},       {c.unset, Command::kUnset},
      {c.remove, Command::kRemove}, {c.show, Command::kShow},
      {c.agent, Command::kAgent},   {c.agents, Command::kAgents},
      {c.import, Command::kImport}, {c.export_, Command::kExport},
      {c.backup, Command::kBackup}, {c.restore, Command::kRestore},
      {c.check, Command::kCheck},   {c.check_settings, Command::kCheckSettings},
      {c.ack, Command::kAck},       {c.unack, Command::kUnack}};
  for (const auto& [app, command] : all)
    if (app->parsed()) return command;
  return Command::kInit;  // cannot happen: a command is required
}

}  // namespace

int read_command_line(int argc, char** argv, Arguments* arguments_out) {
  Arguments& arguments = *arguments_out;
  bool has_program = false;
  int parsed_argc = take_program_words(argc, argv, &arguments, &has_program);

  CLI::App app{
      "Keeps the monitoring database of sentrel: its server documents and its "
      "alert agents. The data directory is NOTES_DATA (else the current directory).",
      "sentrel-admin"};
  app.formatter(wrapping_formatter(help_width()));
  app.set_version_flag("--version", "sentrel-admin " SENTREL_VERSION,
                       "Print the name and version and exit");
  Commands commands = describe(app, arguments);
  // DOC (or --id / --server in its place) and what follows are checked after parsing.
  for (CLI::App* command : {commands.set, commands.unset, commands.remove})
    command->formatter(wrapping_formatter(help_width(), {"DOC", "ITEM", "NAME"}));
  if (is_unknown_command(app, parsed_argc, argv))
    return usage_error("unknown command \"" + std::string(argv[1]) + "\"", app);
  try {
    app.parse(parsed_argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    return usage_error(error.what(), app);
  }
  std::string wrong = check_doc_choice(commands, arguments);
  if (!wrong.empty()) return usage_error(wrong, app);
  if (commands.show->parsed() && commands.show->get_option("--state")->count() > 0) {
    if (!arguments.doc.empty() || !arguments.doc_id.empty() || !arguments.doc_server.empty())
      return usage_error("--state chooses documents of the view: give it without DOC", app);
    if (!state_named(arguments.state))
      return usage_error("--state: no state is named \"" + printable(arguments.state) +
                             "\"; the states are " + state_names(),
                         app);
  }
  if (commands.agent->parsed()) {
    if (has_program == arguments.remove)
      return usage_error("agent needs either -- PROGRAM [ARG...] or --remove", app);
    if (has_program && arguments.program.empty()) return usage_error("no PROGRAM after --", app);
  }

  arguments.command = parsed_command(commands);
  return -1;
}

}  // namespace admin
