#include "transfer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "admin_error.h"
#include "document_lookup.h"
#include "import_lines.h"
#include "platform/files.h"
#include "schema/server_document.h"
#include "text_table.h"
#include "warnings.h"

namespace admin {
namespace {

// A read of the import file: so much at a time.
constexpr std::size_t kReadChunk = 1 << 20;

// The note of a server name that several documents of "(servers)" have.
constexpr std::int64_t kSeveralNotes = -1;

// What the import knows of one server name: the document of "(servers)" that has it, and the
// first document line of the file that names it.
struct ServerEntry {
  std::int64_t note = 0;       // its document's note id; 0: none; kSeveralNotes
  std::size_t first_line = 0;  // 0: no line yet
};
using ServerIndex = std::unordered_map<std::string, ServerEntry>;

// The refusal of the whole import for a problem of line `number`.
AdminError refused(const ImportFile& file, std::size_t number, const std::string& problem) {
  return AdminError(file.name() + ":" + std::to_string(number) + ": " + problem +
                    "; nothing was imported");
}

AdminError changed(const ImportFile& file) {
  return AdminError(file.name() + " changed while it was imported; nothing was imported");
}

// The first value of "server" of a document, when that item is text: the name that import
// matches documents by.
bool server_name(const ItemValues& server, std::string* name) {
  if (server.kind != ItemKind::kText || server.texts.empty()) return false;
  *name = server.texts[0];
  return true;
}

// The server name of a document line, when it has one.
bool line_server(const std::vector<ItemArgument>& items, std::string* name) {
  bool has = false;
  for (const auto& item : items)
    if (item.name == item::kServer) has = server_name(item.values, name);
  return has;
}

bool is_executable_file(const std::string& path) {
  return platform::program_file_problem(path).empty();
}

// Puts the server name of every document of "(servers)" into `index`, one document open at
// a time.
void index_documents(LNDatabase& database, ServerIndex& index) {
  LNViewFolder view;
  open_view(database, kServersView, view);
  refresh_view(view, kNoOptions);
  {
    LNReadsTogether together(view);
    unsigned long count = view_entry_count(view);
    std::string name;
    for (unsigned long i = 0; i < count; ++i) {
      LNDocument document;
      entry_document(view_entry(view, i), document);
      try {
        open_document(document, kNoOptions);
      } catch (unsigned long code) {
        if (code != notes_error::kDocumentNotFound) throw;
        continue;
      }
      if (item_exists(document, item::kServer) &&
          server_name(item_values(document, item::kServer), &name)) {
        ServerEntry& entry = index[name];
        entry.note = entry.note == 0 ? note_id(document) : kSeveralNotes;
      }
      close_document(document);
    }
  }
  close_view(view);
}

// A hash of the file's lines as read, to see that the lines written are those checked.
void hash_line(std::uint64_t* hash, const std::string& line) {
  for (unsigned char c : line) *hash = (*hash ^ c) * 0x100000001b3ULL;
  *hash = (*hash ^ '\n') * 0x100000001b3ULL;
}
constexpr std::uint64_t kHashStart = 0xcbf29ce484222325ULL;

// Reads every line of the file and checks it, and matches each document line with the
// documents of the database, before anything is written: a line that cannot be read, and an
// agent that a line before already named, throw at once; the first line that names a server
// it must not (several documents have it, or a line before named it: that would update one
// document twice, or add two documents for one server unless duplicates are allowed) throws
// once every line was read, so that a line that cannot be read is said first. Fills `index`
// (emptied first) and `warnings`; returns the hash of the lines.
std::uint64_t check_lines(LNDatabase& database, ImportFile& file, Duplicates duplicates,
                          ServerIndex& index, std::vector<std::string>* warnings) {
  index.clear();
  index_documents(database, index);
  warnings->clear();
  std::map<std::string, std::size_t> line_of_agent;
  std::optional<AdminError> mismatch;
  std::uint64_t hash = kHashStart;
  std::string text;
  std::string server;
  std::vector<ItemArgument> items;
  AgentDefinition agent;
  file.rewind();
  for (std::size_t number = 1; file.next_line(&text); ++number) {
    hash_line(&hash, text);
    if (is_blank_line(text)) continue;
    bool is_agent = false;
    std::string problem;
    if (!parse_import_line(text, &is_agent, &items, &agent, &problem))
      throw refused(file, number, problem);
    auto warn = [&](const std::string& warning) {
      warnings->push_back(file.name() + ":" + std::to_string(number) + ": " + warning);
    };
    if (is_agent) {
      auto [earlier, added] = line_of_agent.emplace(agent.name, number);
      if (!added)
        throw refused(file, number,
                      "the agent \"" + agent.name + "\" is on line " +
                          std::to_string(earlier->second) + " too");
      for (const std::string& warning : agent_name_warnings(agent.name)) warn(warning);
      if (!is_executable_file(agent.program))
        warn("agent \"" + printable(agent.name) + "\": its program " + printable(agent.program) +
             " is not an executable file here; the agent fails until it is");
      continue;
    }
    for (const std::string& warning : statistic_warnings(items)) warn(warning);
    if (mismatch || !line_server(items, &server)) continue;
    ServerEntry& entry = index[server];
    bool first = entry.first_line == 0;
    if (first) entry.first_line = number;
    auto again = [&] {
      return "the server \"" + printable(server) + "\" is on line " +
             std::to_string(entry.first_line) + " too";
    };
    if (entry.note == 0) {
      if (!first && duplicates == Duplicates::kRefuse)
        mismatch =
            refused(file, number,
                    again() + ": both would add a document for it (--allow-duplicate adds both)");
    } else if (entry.note == kSeveralNotes) {
      mismatch =
          refused(file, number,
                  "several documents have the server \"" + printable(server) + "\" (note ids " +
                      note_id_list(documents_by_server(database, server)) + ")");
    } else if (!first) {
      mismatch =
          refused(file, number, again() + ": both would update note " + std::to_string(entry.note));
    }
  }
  if (mismatch) throw *mismatch;
  return hash;
}

// Reads the lines again and stores them, each document line in the document that
// check_lines matched it with or in a new one, then the agents; inside the caller's write
// transaction. Throws when the lines are not those checked (`checked`, their hash).
ImportCounts write_lines(LNDatabase& database, ImportFile& file, const ServerIndex& index,
                         std::uint64_t checked) {
  ImportCounts counts;
  std::vector<AgentDefinition> agents;
  std::uint64_t hash = kHashStart;
  std::string text;
  std::string server;
  std::vector<ItemArgument> items;
  AgentDefinition agent;
  file.rewind();
  while (file.next_line(&text)) {
    hash_line(&hash, text);
    if (is_blank_line(text)) continue;
    bool is_agent = false;
    std::string problem;
    if (!parse_import_line(text, &is_agent, &items, &agent, &problem)) throw changed(file);
    if (is_agent) {
      agents.push_back(std::move(agent));
      continue;
    }
    std::int64_t note = 0;
    if (line_server(items, &server)) {
      auto found = index.find(server);
      if (found == index.end() || found->second.note == kSeveralNotes) throw changed(file);
      note = found->second.note;
    }
    LNDocument document;
    if (note == 0) {
      create_document(database, document);
      ItemValues form;
      form.texts = {kServerForm};
      set_item_values(document, kForm, form);
      ++counts.added;
    } else {
      open_document_by_id(database, note, document);
      ++counts.updated;
    }
    for (const auto& item : items) set_item_values(document, item.name, item.values);
    store_document(document, kNoOptions);
    close_document(document);
  }
  if (hash != checked) throw changed(file);
  for (const auto& line : agents) {
    set_agent(database, line.name, line.program, line.arguments);
    ++counts.agents;
  }
  return counts;
}

}  // namespace

void export_documents(LNDatabase& database, std::ostream& out) {
  for (const auto& document : server_documents(database)) out << document_line(document);
  for (const auto& agent : list_agents(database)) out << agent_line(agent);
}

ImportFile ImportFile::open(const std::string& path) {
  ImportFile file;
  if (path != "-") {
    file.name_ = path;
    file.file_ = std::fopen(path.c_str(), "rb");
    if (file.file_ == nullptr) throw AdminError(path + " cannot be read: " + std::strerror(errno));
    return file;
  }
  file.name_ = "standard input";
  file.file_ = std::tmpfile();
  std::string kept;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    std::size_t read = std::fread(chunk.data(), 1, chunk.size(), stdin);
    if (read > 0 && file.file_ != nullptr && std::fwrite(chunk.data(), 1, read, file.file_) != read)
      throw AdminError(std::string("standard input cannot be kept in a temporary file: ") +
                       std::strerror(errno));
    if (read > 0 && file.file_ == nullptr) kept.append(chunk.data(), read);
    if (read < chunk.size()) break;
  }
  if (std::ferror(stdin)) throw AdminError("standard input cannot be read");
  if (file.file_ == nullptr) return of_text(file.name_, std::move(kept));
  if (std::fflush(file.file_) != 0)
    throw AdminError(std::string("standard input cannot be kept in a temporary file: ") +
                     std::strerror(errno));
  return file;
}

ImportFile ImportFile::of_text(std::string name, std::string lines) {
  ImportFile file;
  file.name_ = std::move(name);
  file.buffer_ = std::move(lines);
  file.in_memory_ = true;
  return file;
}

ImportFile::ImportFile(ImportFile&& other) noexcept { *this = std::move(other); }

ImportFile& ImportFile::operator=(ImportFile&& other) noexcept {
  if (this != &other) {
    if (file_ != nullptr) std::fclose(file_);
    name_ = std::move(other.name_);
    file_ = std::exchange(other.file_, nullptr);
    buffer_ = std::move(other.buffer_);
    used_ = other.used_;
    at_end_ = other.at_end_;
    in_memory_ = other.in_memory_;
  }
  return *this;
}

ImportFile::~ImportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void ImportFile::rewind() {
  used_ = 0;
  if (in_memory_) return;
  std::rewind(file_);
  buffer_.clear();
  at_end_ = false;
}

bool ImportFile::fill() {
  if (in_memory_ || at_end_) return false;
  buffer_.resize(kReadChunk);
  std::size_t read = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  if (read < buffer_.size()) {
    if (std::ferror(file_)) throw AdminError(name_ + " cannot be read: " + std::strerror(errno));
    at_end_ = true;
  }
  buffer_.resize(read);
  used_ = 0;
  return read > 0;
}

bool ImportFile::next_line(std::string* line) {
  line->clear();
  bool any = false;
  for (;;) {
    if (used_ < buffer_.size()) {
      std::size_t end = buffer_.find('\n', used_);
      if (end != std::string::npos) {
        line->append(buffer_, used_, end - used_);
        used_ = end + 1;
        return true;
      }
      line->append(buffer_, used_, std::string::npos);
      used_ = buffer_.size();
      any = true;
    }
    if (!fill()) return any;
  }
}

ImportCounts import_documents(LNDatabase& database, ImportFile& file, Duplicates duplicates) {
  ServerIndex index;
  std::vector<std::string> warnings;
  // Each line finds the document it updates before the write lock, so that the lock is held
  // only for the writes, and again under it only when another writer committed since.
  std::int64_t version = database_version(database);
  std::uint64_t checked = check_lines(database, file, duplicates, index, &warnings);
  WriteTransaction transaction(database);
  if (database_version(database) != version)
    checked = check_lines(database, file, duplicates, index, &warnings);
  ImportCounts counts = write_lines(database, file, index, checked);
  transaction.commit();
  counts.warnings = std::move(warnings);
  return counts;
}

}  // namespace admin
