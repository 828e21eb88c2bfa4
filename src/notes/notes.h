// The Notes access layer: the only way the monitor reaches Notes.
//
// Handles (`LNDatabase`, `LNViewFolder`, `LNVFEntry`, `LNDocument`, `LNAgent`, `LNText`,
// `LNNumbers`, `LNDatetimes`) refer to a shared, reference-counted object: a copy shares the
// object, which lives while any copy does. A default-constructed handle refers to nothing;
// an operation that needs its object throws `notes_error::kNullHandle`.
//
// `LNString` is a value: a copy is a copy of the characters, and a change made through one
// copy is never seen through another. (The texts of the monitor are small; sharing them would
// let a callee's edit, such as the alert dispatch turning spaces into "_", leak into its
// caller.)
//
// Every operation that fails throws its status code as an `unsigned long` (the codes are in
// notes_errors.h); `error_text` gives the message of a code. Nothing else is thrown, except
// std::bad_alloc when memory runs out.
//
// The layer is bound to one implementation at build time: today the local one in local/, on
// SQLite files, TCP servers and agent processes.
//
// Threads. The session's thread is the one that calls `start_session`; it alone ends the
// session, and every other thread must be done with the layer by then.
// - On the session's thread only: everything on databases, views, view entries, documents,
//   value lists and agents. Those handles never cross to another thread, not even to be
//   copied or dropped (their objects are not locked).
// - From any thread, also several at once, while the session runs: `probe_server`,
//   `console_command`, `run_prepared_agent` (on an `LNAgentRun`, a value), `start_early_exchanges`
//   and the calls on `LNEarlyExchanges` handles, which
//   may be handed to another thread (a check is locked by itself; dropping the last copy on
//   any thread drops the check).
// - `LNString`, `LNDatetime` and `MonitorSettings` are values: copies cross threads freely.
// - The detail that `error_text` adds to a message is that of the last failure on the
//   calling thread.
// - A reply rule (`LNReplyRule`) runs on one of the layer's exchange threads. It must not
//   throw; one that throws all the same ends its check there, as if it had returned false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "notes/notes_errors.h"

namespace notes_local {
struct Access;
struct SessionState;
struct DatabaseState;
struct ViewState;
struct DocumentState;
struct TextState;
struct NumbersState;
struct DatetimesState;
struct AgentState;
struct EntryState;
struct EarlyExchangesState;
}  // namespace notes_local

// ---- Values ------------------------------------------------------------------------------

using LNNumber = double;

// A point in time with millisecond precision, as milliseconds since 1970-01-01T00:00:00Z.
class LNDatetime {
 public:
  LNDatetime() = default;
  explicit LNDatetime(std::int64_t epoch_ms) : epoch_ms_(epoch_ms) {}
  std::int64_t epoch_ms() const { return epoch_ms_; }
  // UTC text such as "2026-12-21T07:30:00.123Z".
  std::string to_iso() const;
  // Reads "YYYY-MM-DDTHH:MM:SS[.mmm](Z|+HH:MM|-HH:MM)"; also "YYYY-MM-DD" (midnight UTC).
  // Returns false for any other text and leaves *out unchanged.
  static bool from_iso(std::string_view text, LNDatetime* out);
  friend bool operator==(const LNDatetime&, const LNDatetime&) = default;

 private:
  std::int64_t epoch_ms_ = 0;
};

// A text: a sequence of bytes, which may hold zero bytes when made from characters and a
// count. Value semantics (see the top of this file).
class LNString {
 public:
  LNString() = default;
  LNString(const char* zero_ended);  // NOLINT: texts are written as literals everywhere
  LNString(const char* characters, std::size_t count);
  LNString(std::string text) : text_(std::move(text)) {}  // NOLINT
  // The decimal digits of `value`, with a minus sign when negative.
  static LNString from_integer(long long value);

  LNString& append(const LNString& tail);
  LNString& operator+=(const LNString& tail) { return append(tail); }
  friend LNString operator+(LNString head, const LNString& tail) { return head.append(tail); }

  std::size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // Looks for `needle` at or after `start` (0-based). Returns 0 and sets *position to the
  // first match, or returns notes_error::kTextNotFound and leaves *position alone. A start
  // at or past the end finds nothing (an empty needle is found at `start` when start <=
  // length). Never throws.
  unsigned long find(const LNString& needle, std::size_t start, std::size_t* position) const;

  // The characters from `start` (0-based), at most `count` of them. Both are clamped to the
  // text: a start past the end gives the empty text; nothing outside the text is read.
  LNString substring(std::size_t start, std::size_t count) const;

  // A writable reference to the character at `position`. Throws notes_error::kTextPosition
  // when position >= length(); it never reaches outside the text.
  char& writable_char(std::size_t position);

  // A zero-ended view of the text, valid until the text changes or ends.
  const char* c_str() const { return text_.c_str(); }
  // Copies the text into `buffer` of `size` bytes, cut to size - 1 bytes, always zero-ended
  // (when size > 0).
  void copy_to(char* buffer, std::size_t size) const;
  const std::string& str() const { return text_; }

  friend bool operator==(const LNString&, const LNString&) = default;

 private:
  std::string text_;
};

// ---- Handles -----------------------------------------------------------------------------

// What every handle class holds: its shared object. `construct` is its default constructor:
// `= default` for a handle that starts out null, a declaration for one that starts with an
// object of its own (the lists).
#define SENTREL_NOTES_SHARED(Class, State, construct)                                     \
 public:                                                                                  \
  Class() construct;                                                                      \
  bool is_null() const { return state_ == nullptr; }                                      \
  friend bool operator==(const Class& a, const Class& b) { return a.state_ == b.state_; } \
                                                                                          \
 private:                                                                                 \
  friend struct notes_local::Access;                                                      \
  explicit Class(std::shared_ptr<notes_local::State> state) : state_(std::move(state)) {} \
  std::shared_ptr<notes_local::State> state_;

// The one session of the process. It may be constructed before `start_session` and exist
// after `end_session` (the monitor keeps it as a global).
class LNNotesSession {
 public:
  LNNotesSession();
  ~LNNotesSession();
  LNNotesSession(const LNNotesSession&) = delete;
  LNNotesSession& operator=(const LNNotesSession&) = delete;

 private:
  friend struct notes_local::Access;
  std::unique_ptr<notes_local::SessionState> state_;
};

class LNDatabase {
  SENTREL_NOTES_SHARED(LNDatabase, DatabaseState, = default)
};
class LNViewFolder {
  SENTREL_NOTES_SHARED(LNViewFolder, ViewState, = default)
};
class LNDocument {
  SENTREL_NOTES_SHARED(LNDocument, DocumentState, = default)
};
class LNAgent {
  SENTREL_NOTES_SHARED(LNAgent, AgentState, = default)
};

// A view entry: the note id of one document of a view, in the view's order.
class LNVFEntry {
  SENTREL_NOTES_SHARED(LNVFEntry, EntryState, = default)
};

// One server's exchanges run ahead of their turn (see "Servers checked ahead" below). When
// the last copy goes, exchanges still in flight are dropped.
class LNEarlyExchanges {
  SENTREL_NOTES_SHARED(LNEarlyExchanges, EarlyExchangesState, = default)
};

// A value list. A new list is empty and belongs to nobody (it is not null); copies share it.
// A text list. A list filled by `read_text_item` is bound to that item of that document: its
// values are the item's, and `set_text` and `append_text` change the item (and so what the
// next `store_document` writes). A copy of a bound list is bound to the same item.
class LNText {
  SENTREL_NOTES_SHARED(LNText, TextState, )
};
// A list of numbers, filled by `set_numbers`; values for `add_item`.
class LNNumbers {
  SENTREL_NOTES_SHARED(LNNumbers, NumbersState, )
};
// A list of date-times, filled by `set_datetimes`; values for `add_item`.
class LNDatetimes {
  SENTREL_NOTES_SHARED(LNDatetimes, DatetimesState, )
};

#undef SENTREL_NOTES_SHARED

// ---- Arguments of the calling convention --------------------------------------------------
//
// Several operations take an argument that the calling convention of the Notes API fixes and
// the local layer does not read: any value is accepted, and the operation does the same for
// every one. Callers pass these names, so that a reader sees that nothing hangs on the value.
// Each declaration below says which of its parameters are of this kind.
// `version` of start_session.
constexpr int kNotesApiVersion = 210;
// `reserved` of start_session, end_session, add_item and error_text.
constexpr int kReserved = 0;
// `options` of refresh_view, open_document, store_document, open_agent, compare_text and
// text_to_number.
constexpr int kNoOptions = 0;
// `flag` of set_global_flag.
constexpr int kNoGlobalFlag = 0;
// `flags` of set_text.
constexpr int kSetTextFlags = 1;
// `a`, `b` and `c` of run_agent.
constexpr int kRunAgentA = 4;
constexpr int kRunAgentB = 1;
constexpr int kRunAgentC = 0;

// ---- Session -----------------------------------------------------------------------------

// Starts the process's one session: reads NOTES_DATA (the data directory; unset or empty is
// the current directory) and the optional settings file notes.conf in it. `version`,
// `reserved` and the arguments are accepted as given. Throws kSessionAlreadyStarted,
// kSettingsUnreadable or kSettingsMalformed (whose text names the file and the line).
// `version` (kNotesApiVersion), `argc`, `argv` and `reserved` (kReserved) are not read.
void start_session(LNNotesSession& session, int version, int argc, char** argv, int reserved);
// Sets nothing in this implementation: `flag` (kNoGlobalFlag) is not read. Throws
// kSessionNotStarted.
void set_global_flag(LNNotesSession& session, int flag);
// Ends the session. Every handle must have been released or be released afterwards without
// further use. `reserved` (kReserved) is not read. Never throws.
void end_session(LNNotesSession& session, int reserved);

// The monitor's own settings from notes.conf, as read when the session started.
struct MonitorSettings {
  int parallel_checks = 64;      // servers whose exchanges may be in flight at once
  int alert_after_failures = 1;  // unanswered checks in a row before a server alert
  int alert_repeat_cycles = 1;   // cycles between two alerts of one lasting problem; 0: once
  bool recovery_alerts = false;  // the end of an alerted problem runs the recovery reactions
  int page_group_min = 0;        // server alerts of one cycle that make one page; 0: off
  bool flap_detection = false;   // flapping servers page once, then not until they settle
  int flap_window = 20;          // results weighed for flapping
  int flap_high_percent = 25;    // above it: flapping
  int flap_low_percent = 5;      // below it: settled
  std::string metrics_file;      // absolute path of the metrics file; empty when none is set
  std::string settings_file;     // absolute path of notes.conf (which may not exist)
  int metrics_file_line = 0;     // the line of notes.conf that set metrics_file
  std::string monitor_name;      // this monitor's name among several; empty: host and process id
  int lease_renew_ms = 2000;     // how often a standing-by monitor tries again
  int lease_ms = 10000;          // how long a lease of a shared database runs unrenewed
};
// Throws kSessionNotStarted.
MonitorSettings monitor_settings(const LNNotesSession& session);
// Reads notes.conf again, for a monitor between two cycles: no other operation of the layer
// may be under way on any thread. A good file takes the place of the settings that can change
// while the monitor runs: probe_timeout_ms, console_timeout_ms, agent_timeout_ms,
// parallel_checks, the alert policy, the history's settings and [connections]
// (monitor_settings gives them from then on); busy_timeout_ms, metrics_file, monitor_name, lease_ms, lease_renew_ms and [databases]
// keep their running values, and each that the file changes is named in `*kept`. A bad file
// (or one that was there and is gone) changes nothing: returns false with its errors in
// `*errors`, one a line as start_session's. Throws kSessionNotStarted.
bool reload_settings(LNNotesSession& session, std::vector<std::string>* errors,
                     std::vector<std::string>* kept);

// ---- Databases ---------------------------------------------------------------------------

// Fills `database` with the database `file` on `server` ("" is the local machine; a relative
// path is taken from the data directory). Does not open it. Throws kSessionNotStarted,
// kBadArgument for a server other than "".
void find_database(const LNString& file, const LNString& server, LNDatabase& database);
// Opens the file. Throws kDatabaseNotFound, kNotADatabase (not SQLite, or SQLite without the
// layer's tables), kDatabaseDamaged, kDatabaseBusy, kDatabaseIo. Opening an open database
// does nothing.
void open_database(LNDatabase& database);
bool database_is_open(const LNDatabase& database);
// Closes the file; open documents and views of it can no longer be used. Never throws.
void close_database(LNDatabase& database);

// ---- Views -------------------------------------------------------------------------------

// Fills `view` with the view `name` of the open database. Throws kViewNotFound.
void open_view(LNDatabase& database, const LNString& name, LNViewFolder& view);
// Opens the view if it is closed and loads its entries once: the documents whose first value
// of "form" equals the view's form, in the order of the first value of its sort item as text
// (byte order; absent sorts as the empty text), then by note id. `options` (kNoOptions) is
// not read.
void refresh_view(LNViewFolder& view, int options);
// The number of entries loaded by the last refresh. Throws kViewNotOpen.
unsigned long view_entry_count(const LNViewFolder& view);
// The entry at `index` (from 0); O(1). Throws kViewNotOpen, kEntryOutOfRange.
LNVFEntry view_entry(const LNViewFolder& view, unsigned long index);
bool note_is_open(const LNViewFolder& view);
// Forgets the loaded entries. Never throws.
void close_view(LNViewFolder& view);

// Documents of a view read together: while it lives, the documents read through the view's
// database see the file as of one moment (that of the first read), under one read lock taken
// by the first read and let go at its end, rather than one lock for each. For reads only:
// nothing of that database may be stored or removed while it lives. Inside a write
// transaction it does nothing. Never throws.
class LNReadsTogether {
 public:
  explicit LNReadsTogether(const LNViewFolder& view);
  ~LNReadsTogether();
  LNReadsTogether(const LNReadsTogether&) = delete;
  LNReadsTogether& operator=(const LNReadsTogether&) = delete;

 private:
  std::shared_ptr<notes_local::DatabaseState> database_;
  std::uint64_t serial_ = 0;  // the connection it began on; 0: it began nothing
};

// ---- Documents ---------------------------------------------------------------------------

// Fills `document` with a new, closed handle of the entry's document.
void entry_document(const LNVFEntry& entry, LNDocument& document);
// Reads the document's items. Throws kDocumentNotFound when it was deleted since the view
// was refreshed, kDatabaseNotOpen, kDatabaseBusy. Opening an open document does nothing.
// `options` (kNoOptions) is not read.
void open_document(LNDocument& document, int options);
bool note_is_open(const LNDocument& document);
// True when the open document, with no change of its own, still holds what the file holds as
// far as its database's connection has seen: nothing was written to its note through that
// connection since it was read or stored, and no other writer's commit showed in the
// connection's latest transaction that read or stored a document. A commit of another
// writer since that transaction is not seen; a store meets it all the same (see
// store_document). Costs no access to the file. Never throws.
bool document_is_current(const LNDocument& document);
// Closes the document, dropping changes not stored. Never throws.
void close_document(LNDocument& document);
// Writes the items added, replaced or removed through this document (through any copy of the
// handle) since it was opened or last stored, and its modified time, in one transaction;
// other items in the file, changed meanwhile by someone else, are kept. A new document gets
// its note id here. Throws kDocumentNotOpen, kDocumentNotFound (deleted meanwhile),
// kDatabaseBusy, kDatabaseFull, kDatabaseIo; on a throw nothing of it was written.
// `options` (kNoOptions) is not read.
void store_document(LNDocument& document, int options);
// Fills `document` with a new, open, never-stored document of the database. It leaves no
// trace in the file unless it is stored.
void create_document(LNDatabase& database, LNDocument& document);

// ---- Items -------------------------------------------------------------------------------

// Item names are matched exactly, case and all. Throws kDocumentNotOpen.
bool item_exists(const LNDocument& document, const LNString& name);
// Binds `list` to the item (see LNText). A number item reads as "%.15g" texts, a date-time
// item as ISO-8601 UTC texts. An absent item reads as an empty list still bound to its name:
// `set_text` or `append_text` then creates the item. Throws kDocumentNotOpen, kBadItemName
// for the empty name.
void read_text_item(LNDocument& document, const LNString& name, LNText& list);
unsigned long text_count(const LNText& list);
// Value `index` (from 0) of the list; past the end, the empty text.
LNString text_value(const LNText& list, unsigned long index);
// The list then holds `text` as its only value (a bound list turns its item into a text item
// of that one value). `flags` (kSetTextFlags) is not read.
void set_text(LNText& list, const LNString& text, int flags);
// Appends `text` as the new last value.
void append_text(LNText& list, const LNString& text);
// The list then holds `value` as its only value.
void set_datetimes(LNDatetimes& list, const LNDatetime& value);
void set_numbers(LNNumbers& list, LNNumber value);

// Item options of `add_item`.
constexpr unsigned kItemReplace = 0x20000;    // the document then holds one item of that name
constexpr unsigned kItemAddIfNone = 0x10000;  // adds the item; kItemExists if one exists

// Adds an item holding a copy of the list's values. `options` is kItemReplace or
// kItemAddIfNone (another value: kBadArgument). `flags` (the monitor passes the schema's
// kItemFlags) and `reserved` (kReserved) are not read: no flag is stored with the item.
void add_item(LNDocument& document, const LNString& name, const LNText& values, unsigned flags,
              unsigned options, unsigned reserved);
void add_item(LNDocument& document, const LNString& name, const LNNumbers& values, unsigned flags,
              unsigned options, unsigned reserved);
void add_item(LNDocument& document, const LNString& name, const LNDatetimes& values, unsigned flags,
              unsigned options, unsigned reserved);
// Removes the item. Throws kItemNotFound when there is none.
void drop_item(LNDocument& document, const LNString& name);

// ---- Agents ------------------------------------------------------------------------------

bool agent_exists(LNDatabase& database, const LNString& name);
// Fills `agent` with the stored agent. Throws kAgentNotFound.
void get_agent(LNDatabase& database, const LNString& name, LNAgent& agent);
// Marks the agent open for run_agent. `options` (kNoOptions) is not read.
void open_agent(LNAgent& agent, int options);
// Runs the agent's program directly (no shell) in the current directory, with the
// environment plus NOTES_DATA, the document as JSON on its standard input and its output on
// standard error; waits for it, at most agent_timeout_ms (then it is killed). The document
// is not stored. A stop request of the monitor (a stop signal, or a key pressed meanwhile on
// the terminal) ends the program at once rather than at its time-out: it is asked to end,
// and killed two seconds later if it has not (kAgentFailed, "was ended because the monitor
// is stopping").
// Throws kAgentNotOpen, kAgentStartFailed, kAgentFailed (nonzero exit, signal or stop),
// kAgentTimeout. `a`, `b` and `c` (kRunAgentA, kRunAgentB, kRunAgentC) are not read.
void run_agent(LNAgent& agent, LNDocument& document, int a, int b, int c);
// run_agent in two steps, so that the wait for the program may be on another thread: the
// first, on the session's thread, reads the agent and the document into a value; the
// second, from any thread while the session runs, runs that program exactly as run_agent
// would and throws what run_agent throws (the detail on the calling thread). The fields are
// the layer's; `timeout_ms` is the session's agent_timeout_ms.
struct LNAgentRun {
  std::string name;
  std::string program;
  std::vector<std::string> arguments;
  std::string input;
  std::string data_directory;
  int timeout_ms = 0;
};
// Throws kAgentNotOpen.
void prepare_agent_run(LNAgent& agent, LNDocument& document, LNAgentRun& run);
void run_prepared_agent(const LNAgentRun& run);
void close_agent(LNAgent& agent);

// ---- Servers -----------------------------------------------------------------------------

// Nonzero when the server answered within probe_timeout_ms; zero for every failure (an
// unknown name, refused, unreachable, silent, garbled). Never throws.
bool probe_server(const LNString& server);
// Sends one console command and fills `reply` with the whole reply text. Throws
// kSessionNotStarted, kServerUnknown, kServerRefused, kServerUnreachable, kServerTimeout,
// kServerReplyTooLong, kServerClosed; `reply` is then unchanged.
void console_command(const LNString& server, const LNString& command, LNString& reply);

// ---- Early exchanges: servers checked ahead ------------------------------------------
//
// Early exchanges are the network part of one server's check: its probe and then, when the
// server answered, its console commands, sent together (each on a connection of its own)
// and their outcomes taken in their order, as if each had been sent after the reply to the one
// before: once a command fails or the rule says no, the commands after it count as never sent
// (their connections are closed, anything they read is thrown away). With parallel_checks 1
// they go one after another. `start_early_exchanges` hands them to the layer's exchange
// thread, which runs up to
// parallel_checks checks at once in one event loop (non-blocking sockets, each exchange
// bounded by its time-out as in probe_server and console_command) and starts the others in
// the order they were handed over, as slots come free; the caller collects the outcomes on
// its own thread whenever it likes. Nothing is sent to a server that did not answer its probe.
//
// The replies read ahead and not yet dropped with their checks are bounded to 64 MiB: a check
// whose reply would pass the bound waits to read it (its time-out stopped) until older
// checks are dropped; the oldest check never waits for it.
//
// parallel_checks counts servers: a check holds one connection at its probe and up to one a
// command after it. The layer asks for 4 connections a check (a check whose commands find
// none free sends the rest as they come free, in their order); when they would not fit
// under the process's limit of open files, it raises the soft limit as far as the hard limit
// allows, else shares out what fits, one connection a check at least; when even
// parallel_checks would not fit, it runs fewer checks at once and says so once on standard
// error.

// Decides, after the reply to command `index`, whether the check goes on to the next command
// (whose reply may be in hand already: it is then thrown away when the rule says no). It runs on
// an exchange thread: it must use nothing but its arguments and what it holds by value, and
// it must not throw (see "Threads" at the top).
using LNReplyRule = std::function<bool(std::size_t index, const LNString& reply)>;

// Fills `check` with a new check of `server` that sends `commands` in order after an answered
// probe, for as long as `go_on` allows. Never waits. Throws kSessionNotStarted.
void start_early_exchanges(const LNString& server, const std::vector<LNString>& commands,
                        LNReplyRule go_on, LNEarlyExchanges& check);
// True once every exchange of the check has ended. Never waits, never throws.
bool early_exchanges_done(const LNEarlyExchanges& check);
// Waits for the probe and gives its outcome as probe_server would: nonzero when the server
// answered. `started` gets the time the probe began; `response_ms` the milliseconds from the
// start of its connection to its answer (when it answered). Throws kNullHandle.
bool early_exchanges_probe(const LNEarlyExchanges& check, LNDatetime* started,
                        std::uint32_t* response_ms);
// Waits for the reply to command `index` and fills `reply` with it, as console_command would;
// throws what console_command would have thrown for that exchange (`reply` then unchanged).
// Returns false, leaving `reply` alone, when the command was never sent (the probe failed, or
// the rule or an earlier failure ended the check before it). Throws kNullHandle.
bool early_exchanges_reply(const LNEarlyExchanges& check, std::size_t index, LNString& reply);
// Drops the check: an exchange in flight is abandoned (its socket closed at once) and the
// others never start. Never throws.
void cancel_early_exchanges(LNEarlyExchanges& check);

// ---- Helpers -----------------------------------------------------------------------------

LNDatetime current_time();
// 0 when the two texts are equal (byte for byte); nonzero otherwise. `options` (kNoOptions)
// is not read: the comparison is always exact.
int compare_text(const LNString& a, const LNString& b, int options);
// Blanks, an optional sign, digits with an optional fraction and exponent, blanks; never
// depends on the locale. Throws kNotANumber for any other text, the empty text included.
// `options` (kNoOptions) is not read.
LNNumber text_to_number(const LNString& text, int options);
// Writes the message of `code` into `buffer` (zero-ended, cut to size - 1 bytes). Where the
// last failure with this code carried a detail (a file and line, a path, a server name), the
// message ends with it. `reserved` (kReserved) is not read.
void error_text(unsigned long code, char* buffer, std::size_t size, int reserved);
