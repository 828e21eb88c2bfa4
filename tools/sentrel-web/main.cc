// sentrel-web: the status page of a monitoring database. It reads the server documents
// through the Notes layer, read-only, on its main thread (the session's), and answers HTTP
// requests on the threads of its HTTP server from the farm read last; it reads again when
// the database changed. It never writes to the database.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "farm.h"
#include "http_server.h"
#include "notes/notes_admin.h"
#include "password_file.h"
#include "platform/clock.h"
#include "platform/open_files.h"
#include "platform/stop_signals.h"
#include "sentrel_version.h"
#include "site.h"

namespace {

// An exit with 1 means the command line could be parsed but the program could not run: a password
// file that cannot be read, options that do not go together, or an error thrown while serving. An
// exit with 2 means the command line itself was wrong, a malformed --listen included.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// How often the database is asked whether it changed; a read of a farm of 10,000 servers
// takes a fraction of this.
constexpr std::uint32_t kPollMs = 1000;

// The initial values are the defaults of the options left out. main() has the parser print them in
// the help by capture_default_str(), so a new default is shown without further work; the help text
// of --listen also spells its default out and has to be changed with it.
struct Options {
  std::string database;
  std::string listen = "127.0.0.1:7180";
  int interval = 60;
  std::string password_file;
  bool allow_anonymous = false;
  unsigned max_connections = 1000;
  unsigned idle_seconds = 10;
  std::vector<std::string> host_names;
};

// The calls of the Notes layer report failure by throwing an unsigned long code; this turns it
// into a message for standard error or the page. The size passed with the buffer is that of the
// array, 512 bytes.
std::string notes_error_text(unsigned long code) {
  char text[512];
  error_text(code, text, sizeof text, kReserved);
  return text;
}

int failure(const std::string& message) {
  std::cerr << "sentrel-web: " << message << '\n';
  return kFailed;
}

// Ties the Notes session to a scope, so that it also ends when an exception leaves serve(). If the
// start throws, the destructor does not run, since the object was never built. Copies are
// forbidden because two objects would end one session twice.
class Session {
 public:
  Session(int argc, char** argv) {
    start_session(session_, kNotesApiVersion, argc, argv, kReserved);
  }
  ~Session() { end_session(session_, kReserved); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  LNNotesSession session_;
};

// Reads the farm into the store; a failure keeps the farm read before and says why.
void read_into(LNDatabase& database, web::FarmStore& store) {
  // The farm is built completely before publish() is called, so a read that throws halfway leaves
  // the store's farm alone. Codes of the Notes layer stop here; a std::exception passes on through
  // serve() to main() and ends the program.
  try {
    store.publish(std::make_shared<const web::Farm>(web::read_farm(database)));
  } catch (unsigned long code) {
    const std::string text = notes_error_text(code);
    std::cerr << "sentrel-web: the database cannot be read: " << text << '\n';
    store.set_error(text);
  }
}

// Runs from the start of the session to the stop signal. An error before the loop leaves by
// exception, and main() turns it into exit code 1; inside the loop a Notes error becomes a warning
// on the page and the service goes on.
int serve(const Options& options, const web::ListenAddress& address,
          std::shared_ptr<const web::PasswordFile> passwords, int argc, char** argv) {
  platform::StopSignals stop_signals;  // before the server's threads: they inherit its mask
  // Writing to a connection the client has closed raises SIGPIPE, whose default action would end
  // the whole process.
  platform::ignore_broken_pipes();
  Session session(argc, argv);
  // Declared after the session, so that it is destroyed before the session ends, on an exception
  // too.
  LNDatabase database;
  find_database(options.database, "", database);
  open_database_read_only(database);

  web::FarmStore store;
  // The first read does not go through read_into(): with no earlier farm to fall back on, a
  // failure has to end the program. It comes before the server is built, so the first request
  // already finds a farm.
  store.publish(std::make_shared<const web::Farm>(web::read_farm(database)));
  std::int64_t version = database_version(database);

  web::Limits limits;
  limits.connections = options.max_connections;
  limits.idle_seconds = options.idle_seconds;
  // Leaves 64 descriptors for what is not a client connection; the default of 1000 connections
  // asks for 1064.
  platform::raise_open_file_limit(limits.connections + 64);
  web::SiteSettings settings;
  settings.database = options.database;
  settings.interval_seconds = options.interval;
  // The request threads get the path, not the open database, which stays with this thread: a page
  // opens its own history reader from it.
  settings.database_path = database_path(database);
  // Only on loopback without a password: elsewhere the password, or the choice of
  // --allow-anonymous, already says who may read.
  web::HostCheck hosts;
  hosts.enabled = address.loopback && passwords == nullptr;
  hosts.names = options.host_names;
  // Declared after the store, so it is destroyed first and the store its site was made from
  // outlives it.
  web::HttpServer server(address, limits, web::make_site(store, settings), passwords, hosts);
  // A URL needs brackets around an IPv6 address, to keep its colons apart from the port's: ::1 is
  // printed as [::1].
  const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
  // std::endl flushes, so a process that reads this output through a pipe sees the address at
  // once.
  std::cout << "listening on http://" << host << ":" << server.port() << "/" << std::endl;

  while (!platform::stop_requested()) {
    platform::pause_ms(kPollMs);
    // Asked again after the pause, so that a stop during it does not start another read of the
    // farm.
    if (platform::stop_requested()) break;
    try {
      const std::int64_t now = database_version(database);
      // Either sign of a change is enough for a new read; without one, a turn of the loop costs
      // just these two questions.
      if (now != version || database_file_changed(database)) {
        version = now;
        read_into(database, store);
      }
    } catch (unsigned long code) {
      store.set_error(notes_error_text(code));
    }
  }
  close_database(database);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "Serves the status page of a monitoring database of sentrel and its JSON API, reading "
      "the database and never writing to it. The data directory is NOTES_DATA (else the "
      "current directory).",
      "sentrel-web"};
  app.set_version_flag("--version", "sentrel-web " SENTREL_VERSION,
                       "Print the name and version and exit");
  app.add_option("DB", options.database,
                 "the monitoring database file, relative to NOTES_DATA unless absolute")
      ->required();
  app.add_option("--listen", options.listen,
                 "HOST:PORT to listen on (a numeric address, [IPv6]:PORT or localhost); "
                 "default 127.0.0.1:7180")
      ->capture_default_str();
  app.add_option("--interval", options.interval,
                 "the monitor's seconds between cycles (1 to 999): the page refreshes once an "
                 "interval and warns when no server was checked for two")
      ->check(CLI::Range(1, 999))
      ->capture_default_str();
  app.add_option("--password-file", options.password_file,
                 "a file of NAME:HASH lines (crypt(3) hashes): every request must give one of "
                 "its users and passwords (HTTP Basic; put TLS in front)");
  app.add_flag("--allow-anonymous", options.allow_anonymous,
               "answer anyone on an address beyond loopback without a password");
  app.add_option("--host-name", options.host_names,
                 "a name the page is reached by besides localhost and loopback addresses, "
                 "such as a reverse proxy's that passes its Host header on (again for more)");
  app.add_option("--max-connections", options.max_connections,
                 "connections open at once, 16 to 100000")
      ->check(CLI::Range(16u, 100000u))
      ->capture_default_str();
  app.add_option("--idle-timeout", options.idle_seconds,
                 "seconds after which a connection with no traffic is closed, 1 to 3600")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  // The parser reports --help and --version by exceptions too, and their types derive from
  // ParseError. They have to be caught before it, or asking for help would exit as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "sentrel-web: " << error.what() << '\n' << app.help();
    return kUsage;
  }

  web::ListenAddress address;
  std::string wrong;
  if (!web::parse_listen_address(options.listen, &address, &wrong)) {
    std::cerr << "sentrel-web: --listen " << options.listen << ": " << wrong << '\n';
    return kUsage;
  }
  // Null means that no password is asked for; the checks below and the host check in serve() test
  // for it.
  std::shared_ptr<const web::PasswordFile> passwords;
  try {
    if (!options.password_file.empty())
      passwords =
          std::make_shared<const web::PasswordFile>(web::PasswordFile::read(options.password_file));
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  if (!address.loopback && passwords == nullptr && !options.allow_anonymous) {
    return failure("--listen " + options.listen +
                   " is reachable beyond this machine: give --password-file FILE (and put "
                   "TLS in front, see the manual page), or --allow-anonymous to serve anyone");
  }
  if (passwords != nullptr && options.allow_anonymous)
    return failure("--password-file and --allow-anonymous exclude each other");
  // The check above has returned unless --allow-anonymous was given, so this warns about a choice
  // made on purpose.
  if (!address.loopback && passwords == nullptr)
    std::cerr << "sentrel-web: warning: anyone who reaches " << options.listen
              << " can read the page (--allow-anonymous)\n";

  try {
    return serve(options, address, passwords, argc, argv);
  } catch (unsigned long code) {
    return failure(notes_error_text(code));
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}
