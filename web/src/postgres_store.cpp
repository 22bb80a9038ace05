// PostgreSQL's schema, its commit of a batch (one transaction, a savepoint per group, the
// notices of the robots it changed), its reads, and the listener of other instances' notices.
#include "postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "query_value.h"

namespace rover::web {

namespace {

// Keeps the fleet's state in PostgreSQL over three connections: one for the writer's batches, one
// for reads under a mutex, and one that a thread of its own uses for LISTEN. The constructor opens
// them in that order around the schema's creation, and starts the writer and the listening thread
// only once all of them work. A batch goes from typed writes through statement_for to SQL, first
// as one pipeline and, if that is refused, again statement by statement with savepoints. Its
// triggers turn row changes into notices, which the listening thread decodes into
// ChangesElsewhere, leaving out those of this instance's own writer. Rows and notices describe the
// same records, so a column added to one decoder has to be added to the other.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The schema text spells this name out in both of its pg_notify calls, so a change here must be
// made there too, or the listener hears nothing.
constexpr const char* notice_channel = "rover_changes";  // the schema's triggers notify on it
// The listening connection, once lost, is tried again after this, then twice as long each
// time up to the longest.
constexpr std::chrono::milliseconds listen_first_backoff{100};
// With the first value above, the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms for
// as long as the server stays away.
constexpr std::chrono::milliseconds listen_longest_backoff{5000};
// Used by relisten only; the connections opened in the constructor have their timeout among their
// connection parameters.
constexpr std::chrono::seconds listen_connect_timeout{5};
// Serialises the schema's creation by instances starting at the same time.
constexpr const char* schema_lock = "SELECT pg_advisory_xact_lock(7264811)";

// Run at every start, so each statement must be harmless on a database that already has it: IF NOT
// EXISTS, OR REPLACE, or a DROP before the CREATE. A command is pending while both delivered_at
// and cleared_at are NULL, and the partial index commands_pending repeats exactly that condition,
// as the queries must if they are to use it. The trigger on reports leaves out DELETE, so pruning
// sends no notices.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS commands (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  code INTEGER NOT NULL,
  queued_at BIGINT NOT NULL,
  delivered_at BIGINT,
  delivered_to TEXT,
  cleared_at BIGINT,
  robot TEXT NOT NULL DEFAULT 'robot',
  emergency INTEGER NOT NULL DEFAULT 0,
  confirmed_at BIGINT
);
CREATE TABLE IF NOT EXISTS reports (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  kind TEXT NOT NULL,
  value BIGINT NOT NULL,
  at BIGINT NOT NULL,
  peer TEXT NOT NULL,
  nid BIGINT,
  ip TEXT,
  app TEXT,
  robot TEXT NOT NULL DEFAULT 'robot',
  no_reading INTEGER NOT NULL DEFAULT 0,
  search_started_at BIGINT,
  search_start_value INTEGER
);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS robots (key TEXT PRIMARY KEY, last_heard_at BIGINT NOT NULL, last_heard_peer TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS robot_names (key TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS commands_pending ON commands (robot, id) WHERE delivered_at IS NULL AND cleared_at IS NULL;
CREATE INDEX IF NOT EXISTS commands_delivered ON commands (robot, id) WHERE delivered_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS reports_robot_kind ON reports (kind, robot, id);
CREATE INDEX IF NOT EXISTS reports_robot ON reports (robot, id);
CREATE INDEX IF NOT EXISTS reports_search ON reports (robot, id) WHERE search_started_at IS NOT NULL;
-- Every change notifies its row (as JSON, after a letter saying what changed), with its
-- transaction's commit, so that the other instances need read nothing back for the
-- changes robots make all the time; the same notice twice in one transaction is sent once.
--   r: a report; h: a contact; d: a command delivered; k: one confirmed; s: the settings;
--   q: a queue or a name changed otherwise; f (from rover_take_next): a fetch took nothing.
CREATE OR REPLACE FUNCTION rover_notify_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  what text := 'q';
BEGIN
  IF TG_TABLE_NAME = 'reports' THEN
    what := 'r';
  ELSIF TG_TABLE_NAME = 'robots' THEN
    what := 'h';
  ELSIF TG_TABLE_NAME = 'settings' THEN
    what := 's';
  ELSIF TG_TABLE_NAME = 'commands' AND TG_OP = 'UPDATE' THEN
    IF OLD.delivered_at IS NULL AND NEW.delivered_at IS NOT NULL THEN
      what := 'd';
    ELSIF OLD.confirmed_at IS NULL AND NEW.confirmed_at IS NOT NULL THEN
      what := 'k';
    END IF;
  END IF;
  PERFORM pg_notify('rover_changes', what || to_jsonb(COALESCE(NEW, OLD))::text);
  RETURN NULL;
END $$;
-- A fetch: the robot's oldest pending command, marked delivered; a row another
-- instance's fetch has locked is skipped, never waited for and delivered after it.
CREATE OR REPLACE FUNCTION rover_take_next(p_robot text, p_at bigint, p_peer text) RETURNS SETOF commands
LANGUAGE plpgsql AS $$
DECLARE
  taken commands;
BEGIN
  UPDATE commands SET delivered_at = p_at, delivered_to = p_peer WHERE id = (
    SELECT id FROM commands WHERE robot = p_robot AND delivered_at IS NULL AND cleared_at IS NULL
    ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING * INTO taken;
  IF FOUND THEN
    RETURN NEXT taken;
  ELSE
    PERFORM pg_notify('rover_changes', 'f' || jsonb_build_object('robot', p_robot, 'at', p_at, 'peer', p_peer)::text);
  END IF;
END $$;
DROP TRIGGER IF EXISTS commands_notify ON commands;
CREATE TRIGGER commands_notify AFTER INSERT OR UPDATE OR DELETE ON commands FOR EACH ROW EXECUTE FUNCTION rover_notify_change();
DROP TRIGGER IF EXISTS reports_notify ON reports;
CREATE TRIGGER reports_notify AFTER INSERT OR UPDATE ON reports FOR EACH ROW EXECUTE FUNCTION rover_notify_change();
DROP TRIGGER IF EXISTS robots_notify ON robots;
CREATE TRIGGER robots_notify AFTER INSERT OR UPDATE ON robots FOR EACH ROW EXECUTE FUNCTION rover_notify_change();
DROP TRIGGER IF EXISTS robot_names_notify ON robot_names;
CREATE TRIGGER robot_names_notify AFTER INSERT OR UPDATE OR DELETE ON robot_names FOR EACH ROW EXECUTE FUNCTION rover_notify_change();
DROP TRIGGER IF EXISTS settings_notify ON settings;
CREATE TRIGGER settings_notify AFTER INSERT OR UPDATE ON settings FOR EACH ROW EXECUTE FUNCTION rover_notify_change();
)sql";

// report_from reads these by position, so the order here and the column numbers there must change
// together.
constexpr const char* report_columns =
    "id, kind, value, at, peer, robot, nid, ip, app, no_reading, search_started_at, search_start_value";
// command_from reads these by position; the list is also selected from rover_take_next, which
// returns whole rows of commands.
constexpr const char* command_columns =
    "id, code, queued_at, robot, emergency, delivered_at, delivered_to, confirmed_at";

// Lets a unique_ptr own a libpq result, so that early returns and exceptions free it too.
struct ResultDeleter {
  // unique_ptr calls this only for a pointer that is not null.
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A parameter as text; none is SQL's NULL.
using Param = std::optional<std::string>;

// Runs one statement and waits for its result. Values travel apart from the SQL text as $1, $2 and
// so on, so they need no quoting; PQexecParams takes a single statement only, which is why the
// scripts of several statements in this file go through PQexec.
Result run(PGconn* db, const std::string& sql, const std::vector<Param>& params = {}) {
  // These pointers lead into the strings of params, which must stay alive and unchanged until the
  // call returns.
  std::vector<const char*> values;
  values.reserve(params.size());
  // A null pointer is how libpq is told of SQL's NULL; an empty string stays an empty string.
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  // No parameter types are given, so the server infers them from the statement; the last 0 asks
  // for results as text, which text and number rely on.
  return Result{
      PQexecParams(db, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0)};
}

// A statement that returns no rows ends with COMMAND_OK, a SELECT or a RETURNING with TUPLES_OK,
// even when it found none. A null result, an error and a statement skipped in an aborted pipeline
// all count as failure.
bool succeeded(const Result& r) {
  if (!r) return false;
  const ExecStatusType s = PQresultStatus(r.get());
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// libpq's messages end with a line end and may hold several lines: one line, for the log
// and the page.
std::string trimmed(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\t' || text[i + 1] == ' ')) ++i;
    // The indentation after the line end was skipped just above, so a continuation line is joined
    // by one space, however deep it was indented.
    if (i + 1 < text.size()) out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The result's own message comes first, since the connection's may belong to something else; a
// null result has none, and then the connection's is used. The text is never empty, which
// commit_one_by_one needs: it takes an empty error to mean that the group succeeded.
std::string error_of(PGconn* db, const Result& r) {
  std::string message = r ? PQresultErrorMessage(r.get()) : "";
  if (message.empty()) message = PQerrorMessage(db);
  message = trimmed(message);
  return message.empty() ? "unknown PostgreSQL error" : message;
}

// NULL and the empty string both come out empty; where the difference matters, as for
// search_started_at, the caller asks PQgetisnull itself.
std::string text(const PGresult* r, int row, int column) {
  return PQgetisnull(r, row, column) ? std::string{} : std::string{PQgetvalue(r, row, column)};
}

// NULL reads as 0, so a command not yet delivered has delivered_at 0 and one not confirmed has
// confirmed_at 0.
std::int64_t number(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return 0;
  const char* v = PQgetvalue(r, row, column);
  std::int64_t n = 0;
  // from_chars leaves n untouched when the text is no number or does not fit, so those cases give
  // 0 as well.
  std::from_chars(v, v + PQgetlength(r, row, column), n);
  return n;
}

// Turns one row of report_columns into a Report. A kind this build does not know gives nothing,
// and callers skip the row instead of showing it under a wrong kind.
std::optional<Report> report_from(const PGresult* r, int row) {
  const std::string kind = text(r, row, 1);
  Report out;
  if (kind == "status")
    out.kind = ReportKind::status;
  else if (kind == "rssi")
    out.kind = ReportKind::rssi;
  else if (kind == "telemetry")
    out.kind = ReportKind::telemetry;
  else
    return std::nullopt;
  out.id = number(r, row, 0);
  out.value = number(r, row, 2);
  out.at = number(r, row, 3);
  out.peer = text(r, row, 4);
  out.robot = text(r, row, 5);
  out.nid = number(r, row, 6);
  out.ip = text(r, row, 7);
  out.app = text(r, row, 8);
  out.no_reading = number(r, row, 9) != 0;
  // Tested for NULL and not for 0: only a report that followed a search has this column filled,
  // and after_search stays empty for the others.
  if (!PQgetisnull(r, row, 10)) {
    out.after_search = CoverageSearch{number(r, row, 10), static_cast<int>(number(r, row, 11))};
  }
  return out;
}

// Expects the columns of command_columns in their order. The nullable ones become 0 or an empty
// string through number and text.
Command command_from(const PGresult* r, int row) {
  Command c;
  c.id = number(r, row, 0);
  c.code = static_cast<int>(number(r, row, 1));
  c.queued_at = number(r, row, 2);
  c.robot = text(r, row, 3);
  c.emergency = number(r, row, 4) != 0;
  c.delivered_at = number(r, row, 5);
  c.delivered_to = text(r, row, 6);
  c.confirmed_at = number(r, row, 7);
  return c;
}

// Also takes bools, which convert to 1 or 0 and so fit the INTEGER columns emergency and
// no_reading.
std::string str(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string redacted_address(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    // libpq allocated the message, so libpq must free it. Its text is not passed on, since it may
    // quote parts of the address.
    PQfreemem(error);
    return "postgresql (an address libpq cannot read)";
  }
  std::string user, host, port, dbname;
  // The array holds every option libpq knows and ends with an entry whose keyword is null; options
  // the address leaves out have a null value.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    if (key == "user")
      user = o->val;
    else if (key == "host")
      host = o->val;
    else if (key == "port")
      port = o->val;
    else if (key == "dbname")
      dbname = o->val;
  }
  PQconninfoFree(options);
  return "postgresql://" + (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port) + "/" + dbname;
}

// Either leaves a store that is ready, with its schema in place and its threads running, or closes
// what it opened and throws with the redacted address in the message.
PostgresStore::PostgresStore(std::string conninfo, StoreOptions options, WallClock clock)
    : Store(options, std::move(clock)), conninfo_(std::move(conninfo)) {
  const std::string where = redacted_address(conninfo_);
  auto connect = [&] {
    // A server that does not answer fails the connection after 5 s, and TCP keep-alives
    // find out in about 25 s a server or network gone quiet under a connection that sends
    // nothing (the listener's), unless the address says otherwise (its own settings come
    // later and win).
    const char* keys[] = {"connect_timeout",  "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "dbname",          nullptr};
    // The 25 s are 10 s of silence and then 3 probes 5 s apart.
    const char* values[] = {"5", "10", "5", "3", conninfo_.c_str(), nullptr};
    // The last argument makes libpq expand dbname as a whole connection string, which is how the
    // address, URL or key=value, gets in.
    PGconn* c = PQconnectdbParams(keys, values, 1);
    // A failed attempt still returns an object that must be finished; the message is copied out
    // first, because it is freed along with the connection.
    if (PQstatus(c) != CONNECTION_OK) {
      std::string message = trimmed(PQerrorMessage(c));
      PQfinish(c);
      throw std::runtime_error("cannot connect to " + where + ": " + message);
    }
    return c;
  };
  // For steps the store cannot start without: a failure becomes an exception. PQexec runs a script
  // of several statements and stops at the first that fails.
  auto must = [&](PGconn* db, const std::string& sql) {
    Result r{PQexec(db, sql.c_str())};
    if (!succeeded(r)) throw std::runtime_error("database " + where + ": " + error_of(db, r));
  };
  PGconn* listen = nullptr;
  // A destructor does not run for an object whose constructor threw, so the connections opened so
  // far are closed in the handler below.
  try {
    db_ = connect();
    std::string error;
    // Sets up the writer's session before its first statement, so that the lock timeout already
    // holds for the schema's creation and for the wait on its lock.
    if (!writer_connected(error)) throw std::runtime_error("database " + where + ": " + error);
    // The advisory lock is taken inside the transaction and released by its end, so a second
    // instance starting meanwhile waits and then finds the tables there. The SET comes before
    // BEGIN and silences the notices that IF NOT EXISTS and DROP IF EXISTS give on an existing
    // schema.
    must(db_, std::string{"SET client_min_messages TO warning; BEGIN; "} + schema_lock + ";" + schema + "COMMIT");
    // On the writer's connection while no writer thread runs yet, so nothing else can be using it.
    prune();
    read_ = connect();
    // Listening before the service loads its state: no change after the load goes unheard.
    listen = connect();
    must(listen, std::string{"LISTEN "} + notice_channel);
  } catch (...) {
    PQfinish(listen);
    PQfinish(read_);
    PQfinish(db_);
    throw;
  }
  // Nothing after this may throw on account of a connection: the handler above is behind us and
  // db_ now belongs to the writer.
  start_writer();
  // The thread takes over the connection: listen_loop finishes it when it ends, and so the
  // destructor has only the other two to close.
  listen_thread_ = std::jthread([this, listen](std::stop_token stop) { listen_loop(stop, listen); });
}

// The threads end before what they use: the listening thread is joined first, then the writer is
// stopped, and only then are the connections closed.
PostgresStore::~PostgresStore() {
  listen_thread_.request_stop();
  if (listen_thread_.joinable()) listen_thread_.join();
  stop_writer();
  PQfinish(read_);
  PQfinish(db_);
}

// Makes sure the writer has a live connection with its session settings. writer_pid_ doubles as
// the mark of that: 0 means a session still to be set up, any other value is the server process
// behind the connection.
bool PostgresStore::writer_connected(std::string& error) {
  if (PQstatus(db_) != CONNECTION_OK) {
    // Reconnects in place with the same parameters, so db_ keeps its value, but the server sees a
    // new session.
    PQreset(db_);
    if (PQstatus(db_) != CONNECTION_OK) {
      error = trimmed(PQerrorMessage(db_));
      return false;
    }
    // Settings made with SET died with the old session, so they have to be sent again below.
    writer_pid_ = 0;
  }
  // The usual case, a connection already set up, costs no round trip.
  if (writer_pid_ != 0) return true;
  // synchronous_commit off: a commit survives a crash of rover-web, not of the server's machine.
  const std::string session = std::string{"SET synchronous_commit TO "} + (options_.flush_each_commit ? "on" : "off") +
                              "; SET lock_timeout TO " + str(options_.busy_timeout.count()) +
                              "; SET client_min_messages TO error";
  Result r{PQexec(db_, session.c_str())};
  if (!succeeded(r)) {
    error = error_of(db_, r);
    return false;
  }
  // Recorded only after the settings were accepted, so that a failed setup is tried again at the
  // next call. listen_loop compares notices with this value to drop this instance's own.
  writer_pid_ = PQbackendPID(db_);
  return true;
}

// Replaces the listener; an empty function turns the calls off. Since tell_listener holds the same
// mutex during its call, the function replaced here is no longer running once this returns.
void PostgresStore::on_change_elsewhere(std::function<void(const ChangesElsewhere&)> listener) {
  std::lock_guard lock{listener_mutex_};
  listener_ = std::move(listener);
}

namespace {

// A missing member, a JSON null and a value that is no integer all give 0, as number does for a
// NULL column, so a record looks the same whether it came by notice or by query.
std::int64_t member_number(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
std::string member_text(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// The counterpart of command_from for a row the trigger sent as JSON: found by column name, so the
// order of columns does not matter here.
Command command_of(const nlohmann::json& row) {
  Command c;
  c.id = member_number(row, "id");
  c.code = static_cast<int>(member_number(row, "code"));
  c.queued_at = member_number(row, "queued_at");
  c.robot = member_text(row, "robot");
  c.emergency = member_number(row, "emergency") != 0;
  c.delivered_at = member_number(row, "delivered_at");
  c.delivered_to = member_text(row, "delivered_to");
  c.confirmed_at = member_number(row, "confirmed_at");
  return c;
}

// The counterpart of report_from. Another instance may store a kind this one does not know; that
// gives nothing, and read_notice drops the notice.
std::optional<Report> report_of(const nlohmann::json& row) {
  const std::string kind = member_text(row, "kind");
  Report out;
  if (kind == "status")
    out.kind = ReportKind::status;
  else if (kind == "rssi")
    out.kind = ReportKind::rssi;
  else if (kind == "telemetry")
    out.kind = ReportKind::telemetry;
  else
    return std::nullopt;
  out.id = member_number(row, "id");
  out.value = member_number(row, "value");
  out.at = member_number(row, "at");
  out.peer = member_text(row, "peer");
  out.robot = member_text(row, "robot");
  out.nid = member_number(row, "nid");
  out.ip = member_text(row, "ip");
  out.app = member_text(row, "app");
  out.no_reading = member_number(row, "no_reading") != 0;
  // to_jsonb writes a NULL column as a JSON null, so the member being there is not enough: it must
  // also hold a number.
  if (auto it = row.find("search_started_at"); it != row.end() && it->is_number_integer()) {
    out.after_search =
        CoverageSearch{it->get<std::int64_t>(), static_cast<int>(member_number(row, "search_start_value"))};
  }
  return out;
}

}  // namespace

// Adds one notice to what is gathered for the listener. For example
// h{"key":"a","last_heard_at":5000,"last_heard_peer":"p"} becomes a contact of robot a at 5000
// from p. Requests keep the order they came in; settings and queue changes only mark what has to
// be read again.
void PostgresStore::read_notice(std::string_view payload, ChangesElsewhere& changes) {
  if (payload.empty()) return;
  const char what = payload.front();
  // The false asks for a discarded value in place of an exception on text that is not JSON; such a
  // value is no object, so the next line drops it.
  const nlohmann::json row = nlohmann::json::parse(payload.substr(1), nullptr, false);
  if (!row.is_object()) return;  // not one of this schema's
  RequestElsewhere request;
  request.robot = member_text(row, "robot");
  switch (what) {
    case 'r':
      request.kind = RequestElsewhere::Kind::report;
      request.report = report_of(row);
      if (!request.report) return;
      request.at = request.report->at;
      request.peer = request.report->peer;
      break;
    case 'h':
      request.kind = RequestElsewhere::Kind::contact;
      // Rows of the table robots name their robot in key, not in robot, so the value read above is
      // empty here and is replaced.
      request.robot = member_text(row, "key");
      request.at = member_number(row, "last_heard_at");
      request.peer = member_text(row, "last_heard_peer");
      break;
    case 'd':
      // Only the update that fills delivered_at gets this letter, so the row already holds the
      // time and peer of the fetch.
      request.kind = RequestElsewhere::Kind::fetch;
      request.command = command_of(row);
      request.at = request.command->delivered_at;
      request.peer = request.command->delivered_to;
      break;
    case 'f':
      // The same kind as a delivery but with no command set, which is how the listener tells a
      // fetch that took nothing.
      request.kind = RequestElsewhere::Kind::fetch;
      request.at = member_number(row, "at");
      request.peer = member_text(row, "peer");
      break;
    case 'k':
      request.kind = RequestElsewhere::Kind::confirmed;
      request.command = command_of(row);
      request.at = request.command->confirmed_at;
      break;
    // Just a flag, however many settings changed: the value in the notice is not used.
    case 's': changes.settings = true; return;
    default: {
      // A queue or a name: read again, since its order against this instance's own
      // changes cannot be told from the notice alone.
      std::string key = request.robot.empty() ? member_text(row, "key") : request.robot;
      if (!key.empty()) changes.robots.push_back(std::move(key));
      return;
    }
  }
  changes.requests.push_back(std::move(request));
}

// Runs on the listening thread with the mutex held, so a slow listener delays both the next
// notices and on_change_elsewhere.
void PostgresStore::tell_listener(const ChangesElsewhere& changes) {
  std::lock_guard lock{listener_mutex_};
  if (listener_) listener_(changes);
}

// Reconnects the listening connection and subscribes again. False with error left untouched means
// a stop was requested, so the caller has to look at the stop token before it reads the error.
bool PostgresStore::relisten(std::stop_token stop, PGconn* conn, std::string& error) {
  // Connecting without blocking, so that a stop is seen within a poll's wait; libpq's own
  // connect_timeout does not apply here, this deadline does.
  const auto deadline = std::chrono::steady_clock::now() + listen_connect_timeout;
  if (PQresetStart(conn) != 1) {
    error = trimmed(PQerrorMessage(conn));
    return false;
  }
  // libpq's protocol for a connection made in steps: behave at first as if it asked for writing,
  // wait for the socket, then let PQresetPoll say what to wait for next.
  for (PostgresPollingStatusType s = PGRES_POLLING_WRITING; s != PGRES_POLLING_OK; s = PQresetPoll(conn)) {
    if (s == PGRES_POLLING_FAILED) {
      error = trimmed(PQerrorMessage(conn));
      return false;
    }
    // The socket is asked for on every pass, since libpq may open another one while it tries the
    // next of the server's addresses.
    pollfd p{PQsocket(conn), static_cast<short>(s == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Each wait is 100 ms at most, and after each one that brought nothing the stop and the
    // deadline are checked.
    while (::poll(&p, 1, 100) == 0) {
      if (stop.stop_requested()) return false;
      if (std::chrono::steady_clock::now() > deadline) {
        error = "no answer within " +
                str(std::chrono::duration_cast<std::chrono::seconds>(listen_connect_timeout).count()) + " s";
        return false;
      }
    }
  }
  // A LISTEN belongs to its session and the reconnection started a new one; without this the
  // connection would look healthy and hear nothing.
  Result r{PQexec(conn, (std::string{"LISTEN "} + notice_channel).c_str())};
  if (!succeeded(r)) {
    error = error_of(conn, r);
    return false;
  }
  return true;
}

// The listening thread's whole life: while connected it gathers notices and passes them on, once
// the connection is lost it reconnects and asks for a full reload. It owns conn and finishes it on
// the way out.
void PostgresStore::listen_loop(std::stop_token stop, PGconn* conn) {
  // These two serve only to make the pause between attempts end at a stop; nothing else locks the
  // mutex or notifies the condition.
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  auto backoff = listen_first_backoff;
  // 0 while connected, otherwise when the loss was noticed. It makes the log line appear once per
  // outage and gives the length of the gap at its end.
  std::int64_t lost_at = 0;
  std::string lost_error;
  while (!stop.stop_requested()) {
    if (PQstatus(conn) != CONNECTION_OK) {
      if (lost_at == 0) {
        lost_at = clock_();
        lost_error = trimmed(PQerrorMessage(conn));
        if (lost_error.empty()) lost_error = "the connection was closed";
        std::cerr << "rover-web: lost the connection that hears other instances' changes (" << lost_error
                  << "); reconnecting\n";
        note_others_heard(false, lost_error);
      }
      std::string error;
      if (!relisten(stop, conn, error)) {
        if (stop.stop_requested()) break;
        // Attempts that fail for the same reason are not reported again; only a new reason is
        // passed on.
        if (error != lost_error) {
          lost_error = error;
          note_others_heard(false, lost_error);
        }
        // Bounded back-off: a server that is down is not hammered, one that is back is
        // heard again within the longest pause.
        std::unique_lock lock{sleep_mutex};
        // The predicate is never true, so this ends after the back-off or as soon as a stop is
        // requested, whichever comes first.
        sleeper.wait_for(lock, stop, backoff, [] { return false; });
        backoff = std::min(backoff * 2, listen_longest_backoff);
        continue;
      }
      backoff = listen_first_backoff;
      // Listening again: whatever changed in the gap is read now, so every change after the
      // read is heard and every one before it is in it.
      ChangesElsewhere gap;
      gap.everything = true;
      gap.settings = true;
      // The robots that may have changed unheard: those with a contact, those with a name, and
      // those with pending commands. UNION removes the duplicates. It runs after the LISTEN, so a
      // change made during the query arrives as a notice besides.
      Result keys{PQexec(conn,
                         "SELECT key FROM robots UNION SELECT key FROM robot_names UNION "
                         "SELECT DISTINCT robot FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL")};
      if (!succeeded(keys)) continue;  // lost again: the loss is handled above
      for (int i = 0; i < PQntuples(keys.get()); ++i) gap.robots.push_back(text(keys.get(), i, 0));
      std::cerr << "rover-web: hearing other instances' changes again after " << (clock_() - lost_at)
                << " ms; reloading " << gap.robots.size() << (gap.robots.size() == 1 ? " robot" : " robots") << "\n";
      // Reported before the reload is handed over; lost_at is cleared only after both, since the
      // log line above still needs it.
      note_others_heard(true);
      tell_listener(gap);
      lost_at = 0;
      lost_error.clear();
      continue;
    }
    // A bounded wait, so that a stop is seen within it.
    pollfd p{PQsocket(conn), POLLIN, 0};
    // Nothing came within 100 ms or the wait was interrupted: back to the top, where the stop and
    // the connection's state are checked.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!PQconsumeInput(conn)) continue;  // lost: reconnected above
    ChangesElsewhere changes;
    // One read of the socket can bring many notices, and all are taken before the listener is
    // called. Each is allocated by libpq and has to be freed, whether it was used or not.
    while (PGnotify* n = PQnotifies(conn)) {
      // Skips what this instance's own writer committed. A notice carries the process id of the
      // session that sent it, and writer_pid_ holds the writer's.
      if (n->be_pid != writer_pid_) read_notice(n->extra, changes);
      PQfreemem(n);
    }
    // If every notice was this instance's own or unreadable, there is nothing to tell.
    if (changes.requests.empty() && changes.robots.empty() && !changes.settings) continue;
    // All that came in meanwhile at once: a busy fleet's notices cost one read, not one each.
    std::sort(changes.robots.begin(), changes.robots.end());
    // unique only removes neighbours that are equal, hence the sort: b, a, b becomes a, b and
    // robot b is loaded once.
    changes.robots.erase(std::unique(changes.robots.begin(), changes.robots.end()), changes.robots.end());
    tell_listener(changes);
  }
  PQfinish(conn);
}

// Deletes reports by age and then by number, each only if its option is above 0. The newest report
// of each kind of each robot survives both, so that a robot silent for long still shows its last
// status and signal.
void PostgresStore::prune() {
  const std::string newest = "SELECT MAX(id) FROM reports GROUP BY robot, kind";
  if (options_.keep_reports_ms > 0) {
    // With the clock at 1,000,000 and 200,000 ms to keep, reports with a time below 800,000 go.
    run(db_, "DELETE FROM reports WHERE at < $1 AND id NOT IN (" + newest + ")",
        {str(clock_() - options_.keep_reports_ms)});
  }
  if (options_.keep_reports_per_robot > 0) {
    // Numbers each robot's reports from the newest down, all kinds together: with 100 to keep,
    // number 101 and older go, unless one is the newest of its kind.
    run(db_,
        "DELETE FROM reports WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY robot ORDER BY id "
        "DESC) AS n FROM reports) numbered WHERE n > $1) AND id NOT IN (" +
            newest + ")",
        {str(options_.keep_reports_per_robot)});
  }
}

namespace {

// One write as a statement; none for a contact, which is written once per batch.
struct Sql {
  std::string text;
  // In the order of $1, $2 and so on in the text; a parameter that is used twice there still
  // stands here once.
  std::vector<Param> params;
};

// The one place where a kind of write gets its SQL. Visiting with one lambda per alternative means
// that a new kind of Write does not compile until it is handled here. The statements with
// RETURNING do so because absorb reads their rows.
std::optional<Sql> statement_for(const Write& w) {
  return std::visit(
      Overloaded{
          [](const write::CommandQueued& q) -> std::optional<Sql> {
            // A limit of 0 means no limit: the row is inserted unconditionally and queue_lock_for
            // takes no lock.
            if (q.pending_limit == 0) {
              return Sql{
                  "INSERT INTO commands (code, queued_at, robot, emergency) VALUES ($1, $2, $3, $4) RETURNING id",
                  {str(q.command.code), str(q.command.queued_at), q.command.robot, str(q.command.emergency)}};
            }
            // Counted after queue_lock_for's lock: the count sees every queuing that held it before.
            return Sql{
                "INSERT INTO commands (code, queued_at, robot, emergency) SELECT $1, $2, $3, $4 WHERE "
                "(SELECT COUNT(*) FROM commands WHERE robot = $3 AND delivered_at IS NULL AND cleared_at IS NULL) < $5 "
                "RETURNING id",
                {str(q.command.code), str(q.command.queued_at), q.command.robot, str(q.command.emergency),
                 str(static_cast<std::int64_t>(q.pending_limit))}};
          },
          [](const write::CommandDelivered& d) -> std::optional<Sql> {
            // The condition lets a command be delivered once only, and never after it was cleared.
            // If it no longer holds, no row comes back, which absorb turns into a conflict.
            return Sql{
                "UPDATE commands SET delivered_at = $2, delivered_to = $3 "
                "WHERE id = $1 AND delivered_at IS NULL AND cleared_at IS NULL RETURNING id",
                {str(d.id), str(d.at), d.peer}};
          },
          [](const write::CommandConfirmed& c) -> std::optional<Sql> {
            // The first confirmation stands: a repeated one changes no row, so it moves no time
            // and fires no notice.
            return Sql{"UPDATE commands SET confirmed_at = $2 WHERE id = $1 AND confirmed_at IS NULL",
                       {str(c.id), str(c.at)}};
          },
          [](const write::QueueCleared& c) -> std::optional<Sql> {
            // Pending commands are marked, not deleted, so commands_between still finds them. Each
            // marked row fires the trigger, and since delivered_at stays NULL the letter is q.
            return Sql{
                "UPDATE commands SET cleared_at = $2 WHERE robot = $1 AND delivered_at IS NULL AND "
                "cleared_at IS NULL",
                {c.robot, str(c.at)}};
          },
          [](const write::ReportStored& s) -> std::optional<Sql> {
            // nid, ip and app are stored for telemetry only and are NULL for the other kinds, even
            // if the report has values in them.
            const Report& report = s.report;
            const bool telemetry = report.kind == ReportKind::telemetry;
            return Sql{
                "INSERT INTO reports (kind, value, at, peer, robot, nid, ip, app, no_reading, "
                "search_started_at, search_start_value) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                "RETURNING id",
                {std::string{to_string(report.kind)}, str(report.value), str(report.at), report.peer, report.robot,
                 telemetry ? Param{str(report.nid)} : Param{}, telemetry ? Param{report.ip} : Param{},
                 telemetry ? Param{report.app} : Param{}, str(report.no_reading),
                 report.after_search ? Param{str(report.after_search->started_at)} : Param{},
                 report.after_search ? Param{str(report.after_search->start_value)} : Param{}}};
          },
          [](const write::TelemetrySet& t) -> std::optional<Sql> {
            return Sql{
                "INSERT INTO settings (name, value) VALUES ('telemetry_value', $1) "
                "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                {str(t.value)}};
          },
          [](const write::RobotNamed& n) -> std::optional<Sql> {
            // An empty name means no name: the row goes, so load finds none for this robot.
            if (n.name.empty()) return Sql{"DELETE FROM robot_names WHERE key = $1", {n.robot}};
            return Sql{
                "INSERT INTO robot_names (key, name) VALUES ($1, $2) "
                "ON CONFLICT (key) DO UPDATE SET name = excluded.name",
                {n.robot, n.name}};
          },
          [](const write::NextCommandDelivered& n) -> std::optional<Sql> {
            // Chooses and marks the command in one statement on the server, so two instances
            // fetching for the same robot cannot take the same one. Gives one row, or none when
            // nothing was pending.
            return Sql{std::string{"SELECT "} + command_columns + " FROM rover_take_next($1, $2, $3)",
                       {n.robot, str(n.at), n.peer}};
          },
          [](const write::RobotHeard&) -> std::optional<Sql> { return std::nullopt; },
      },
      w);
}

// A queuing with a limit first takes the robot's queue lock (until its transaction ends),
// so that two instances queuing at once count one after the other; in a statement of its
// own, since a statement's snapshot is taken before it waits for a lock.
std::optional<Sql> queue_lock_for(const Write& w) {
  const auto* q = std::get_if<write::CommandQueued>(&w);
  if (!q || q->pending_limit == 0) return std::nullopt;
  // The first number keeps these locks apart from others, the second is a hash of the robot's key.
  // Two robots with the same hash would merely wait for each other. The lock ends with the
  // transaction, so it covers both the count and the insert up to the commit.
  return Sql{"SELECT pg_advisory_xact_lock(7264812, hashtext($1))", {q->command.robot}};
}

// Inserts the contact or moves it forward. The condition keeps an older contact, arriving late
// from another instance, from setting the time back; then no row changes and no notice is sent.
Sql heard_statement(const write::RobotHeard& h) {
  return Sql{
      "INSERT INTO robots (key, last_heard_at, last_heard_peer) VALUES ($1, $2, $3) "
      "ON CONFLICT (key) DO UPDATE SET last_heard_at = excluded.last_heard_at, last_heard_peer = "
      "excluded.last_heard_peer WHERE excluded.last_heard_at >= robots.last_heard_at",
      {h.robot, str(h.at), h.peer}};
}

constexpr const char* no_longer_pending = "the command is no longer pending";

// What a write's rows tell the submitter: the new row's id, the command taken. A conflict's
// reason: a delivery that found its command no longer pending, a queuing that found the
// queue full.
std::optional<std::string> absorb(const Write& w, const PGresult* rows, WriteResult& result) {
  // Without a limit the insert gives its row back, so no row here means that the count had reached
  // the limit.
  if (const auto* q = std::get_if<write::CommandQueued>(&w); q && PQntuples(rows) == 0) {
    return "the queue already holds " + std::to_string(q->pending_limit) + " commands";
  }
  if (std::holds_alternative<write::CommandQueued>(w) || std::holds_alternative<write::ReportStored>(w)) {
    result.ids.push_back(number(rows, 0, 0));
  } else if (std::holds_alternative<write::CommandDelivered>(w)) {
    if (PQntuples(rows) != 1) return no_longer_pending;
  } else if (std::holds_alternative<write::NextCommandDelivered>(w) && PQntuples(rows) == 1) {
    result.delivered = command_from(rows, 0);
  }
  return std::nullopt;
}

// Keeps one contact per robot for the whole batch, the latest by its time and not by its place:
// 5000, 7000, 6000 leaves 7000. At equal times the later in the batch wins, so its peer is stored.
void note_contact(const write::RobotHeard& h, std::map<std::string, write::RobotHeard>& heard) {
  auto [it, fresh] = heard.try_emplace(h.robot, h);
  if (!fresh && h.at >= it->second.at) it->second = h;
}

}  // namespace

// Returns one result per group, in the batch's order. Without a connection every group fails at
// once with the same reason and nothing is sent.
std::vector<WriteResult> PostgresStore::commit(std::vector<Group>& batch) {
  std::string error;
  if (!writer_connected(error)) {
    return std::vector<WriteResult>(batch.size(), {WriteResult::Status::failed, error, {}, {}});
  }
  // Refusals are rare: the whole batch goes in one pipeline, one round trip, and only when
  // a statement was refused is it run again one statement at a time with a savepoint per group.
  if (auto results = commit_pipelined(batch)) return *results;
  return commit_one_by_one(batch);
}

std::optional<std::vector<WriteResult>> PostgresStore::commit_pipelined(std::vector<Group>& batch) {
  // A conflict undoes its group: without savepoints that is only possible for a group of one.
  for (const Group& g : batch) {
    // A write conflicts when its statement succeeds but finds its condition no longer true. Alone
    // in its group it has then changed nothing and the others can commit; with other writes beside
    // it, those would have to be undone, which takes a savepoint.
    const bool may_conflict = std::any_of(g.writes.begin(), g.writes.end(), [](const Write& w) {
      return std::holds_alternative<write::CommandDelivered>(w) || queue_lock_for(w);
    });
    if (may_conflict && g.writes.size() > 1) return std::nullopt;
  }
  std::map<std::string, write::RobotHeard> heard;
  std::vector<std::pair<std::size_t, const Write*>> sent;  // the group and the write of each result
  bool ok = PQenterPipelineMode(db_) == 1;
  // Queues one statement without waiting for its result. ok stays false from the first failure on,
  // so later calls send nothing. libpq copies the values into its own buffer, so the pointers need
  // to live only for the call.
  auto send = [&](const std::string& sql, const std::vector<Param>& params) {
    std::vector<const char*> values;
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    ok = ok && PQsendQueryParams(db_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0) == 1;
  };
  send("BEGIN", {});
  for (std::size_t i = 0; i < batch.size(); ++i) {
    for (const Write& w : batch[i].writes) {
      if (const auto* h = std::get_if<write::RobotHeard>(&w)) {
        note_contact(*h, heard);
      } else if (auto sql = statement_for(w)) {
        if (auto lock = queue_lock_for(w)) {
          // The lock travels as a statement of its own before the insert. Its result has to be
          // counted like the others but tells the submitter nothing, hence the null write.
          send(lock->text, lock->params);
          sent.emplace_back(i, nullptr);
        }
        send(sql->text, sql->params);
        sent.emplace_back(i, &w);
      }
    }
  }
  // The map is ordered by robot, so instances storing contacts of the same robots at once lock
  // their rows in the same order and do not block each other in a circle.
  for (const auto& [robot, h] : heard) send(heard_statement(h).text, heard_statement(h).params);
  send("COMMIT", {});
  ok = ok && PQpipelineSync(db_) == 1;

  std::vector<WriteResult> results(batch.size());
  // Every result, each followed by a null, then the sync; a failure aborts the rest.
  const std::size_t expected = 1 + sent.size() + heard.size() + 1;
  bool refused = !ok;
  std::string error;
  for (std::size_t n = 0; ok && n < expected; ++n) {
    Result r{PQgetResult(db_)};
    if (!r) {
      ok = false;
      break;
    }
    while (PGresult* extra = PQgetResult(db_)) PQclear(extra);
    if (!succeeded(r)) {
      // Only the first failure says what went wrong; the statements after it merely report that
      // the pipeline was aborted.
      if (!refused) error = error_of(db_, r);
      refused = true;
      // Goes on reading after a refusal, since libpq cannot leave pipeline mode while results are
      // waiting.
      continue;
    }
    if (n >= 1 && n <= sent.size()) {
      const auto& [group, write] = sent[n - 1];
      if (!write) continue;
      // A conflict concerns its own group only: it replaces that group's result and does not set
      // refused, so the other groups still commit.
      if (auto conflict = absorb(*write, r.get(), results[group]))
        results[group] = {WriteResult::Status::conflict, *conflict, {}, {}};
    }
  }
  // The sync's own result ends the pipeline.
  for (int i = 0; ok && i < 100; ++i) {
    Result r{PQgetResult(db_)};
    if (r && PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    if (!r && PQstatus(db_) != CONNECTION_OK) ok = false;
  }
  if (PQexitPipelineMode(db_) != 1) {
    // Results still pending: this connection's state is unknown, so it starts afresh.
    PQreset(db_);
    writer_pid_ = 0;
    ok = false;
  }
  if (!ok && PQstatus(db_) != CONNECTION_OK) {
    // Lost mid-commit: whether it committed is unknown; the submitters hear of a failure.
    std::string lost = trimmed(PQerrorMessage(db_));
    return std::vector<WriteResult>(batch.size(), {WriteResult::Status::failed, lost.empty() ? error : lost, {}, {}});
  }
  if (!ok || refused) {
    // The refusal left the transaction aborted: it ends here, before the next try.
    Result{PQexec(db_, "ROLLBACK")};
    return std::nullopt;
  }
  return results;
}

// Runs the batch in one transaction, each group behind a savepoint, so that a refused or
// conflicting group is undone alone. If the transaction itself cannot go on, every group fails,
// those already run included, since their work is rolled back with it.
std::vector<WriteResult> PostgresStore::commit_one_by_one(std::vector<Group>& batch) {
  std::vector<WriteResult> results(batch.size());
  auto fail_all = [&](const std::string& error) {
    for (WriteResult& r : results) r = {WriteResult::Status::failed, error, {}, {}};
    return results;
  };
  auto step = [&](const char* sql) { return succeeded(Result{PQexec(db_, sql)}); };
  if (!step("BEGIN")) return fail_all(trimmed(PQerrorMessage(db_)));
  auto abandon = [&](const std::string& why) {
    step("ROLLBACK");
    return fail_all(why);
  };

  std::map<std::string, write::RobotHeard> heard;
  // The name grp is used again for each group: RELEASE removes it, and after a ROLLBACK TO the
  // next SAVEPOINT hides the old one.
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Any failed statement spoils PostgreSQL's whole transaction: a savepoint per group
    // keeps the others'.
    if (!step("SAVEPOINT grp")) return abandon(trimmed(PQerrorMessage(db_)));
    bool conflict = false;
    std::string error;
    for (const Write& w : batch[i].writes) {
      if (const auto* h = std::get_if<write::RobotHeard>(&w)) {
        note_contact(*h, heard);
        continue;
      }
      if (auto lock = queue_lock_for(w)) {
        Result locked = run(db_, lock->text, lock->params);
        if (!succeeded(locked)) {
          error = error_of(db_, locked);
          break;
        }
      }
      // There is always a statement here: contacts, the one kind without, were set aside above.
      const Sql sql = *statement_for(w);
      Result r = run(db_, sql.text, sql.params);
      if (!succeeded(r)) {
        error = error_of(db_, r);
        break;
      }
      if (auto why = absorb(w, r.get(), results[i])) {
        conflict = true;
        error = *why;
        break;
      }
    }
    if (error.empty()) {
      if (!step("RELEASE grp")) return abandon(trimmed(PQerrorMessage(db_)));
      continue;
    }
    // Undoes this group's writes and makes the transaction usable again after a failed statement;
    // without it every later statement would be refused.
    if (!step("ROLLBACK TO grp")) return abandon(error);
    // Replaces the whole result, so ids gathered before the failure are not handed out for rows
    // that no longer exist.
    results[i] = {conflict ? WriteResult::Status::conflict : WriteResult::Status::failed, error, {}, {}};
  }
  if (!heard.empty()) {
    // A contact that cannot be stored is no reason to refuse the reports of the batch.
    if (!step("SAVEPOINT heard")) return abandon(trimmed(PQerrorMessage(db_)));
    bool stored = true;
    for (const auto& [robot, h] : heard) {
      const Sql sql = heard_statement(h);
      stored = succeeded(run(db_, sql.text, sql.params));
      // After a failed statement the transaction refuses further ones until the rollback to the
      // savepoint, so trying the other contacts would be useless.
      if (!stored) break;
    }
    if (!step(stored ? "RELEASE heard" : "ROLLBACK TO heard")) return abandon(trimmed(PQerrorMessage(db_)));
  }
  // Until this succeeds none of the results holds, so its failure turns all of them into failures.
  Result done{PQexec(db_, "COMMIT")};
  if (!succeeded(done)) return abandon(error_of(db_, done));
  return results;
}

// ---- reads ----

StoredState PostgresStore::load(const std::function<bool(const std::string&)>& robot_filter) {
  return load_where(nullptr, robot_filter);
}

// Both the SQL and the filter are narrowed to these robots. An empty list becomes the array {},
// which matches no row, so only the setting is read.
StoredState PostgresStore::load_robots(const std::vector<std::string>& robots) {
  const std::set<std::string> wanted(robots.begin(), robots.end());
  return load_where(&robots, [&wanted](const std::string& key) { return wanted.contains(key); });
}

// Gathers each robot's contact, name, queue, last delivered command and last reports from several
// queries in one snapshot. only, if not null, limits the rows the server sends; robot_filter then
// decides which of them count.
StoredState PostgresStore::load_where(const std::vector<std::string>* only,
                                      const std::function<bool(const std::string&)>& robot_filter) {
  // A libpq connection serves one thread at a time; holding the mutex to the end also keeps other
  // reads out of this transaction.
  std::lock_guard lock{read_mutex_};
  if (PQstatus(read_) != CONNECTION_OK) PQreset(read_);
  StoredState state;
  // Gives the robot's entry, made at first mention, or null for a robot the filter refuses. So a
  // robot known only by its name or a pending command is in the state too.
  auto robot = [&](const std::string& key) -> StoredRobot* {
    if (!robot_filter(key)) return nullptr;
    return &state.robots[key];
  };
  std::vector<Param> params;
  if (only) {
    // A text array: each key quoted, its quotes and backslashes escaped.
    std::string array = "{";
    for (const std::string& key : *only) {
      if (array.size() > 1) array += ',';
      array += '"';
      for (char ch : key) {
        if (ch == '"' || ch == '\\') array += '\\';
        array += ch;
      }
      array += '"';
    }
    params.push_back(array + "}");
  }
  // The array is $1 wherever this is used, so a query with a parameter of its own has to number it
  // after that.
  auto where = [&](const char* column) {
    return only ? std::string{" AND "} + column + " = ANY($1::text[])" : std::string{};
  };
  auto rows = [&](const std::string& sql, const std::vector<Param>& p,
                  const std::function<void(const PGresult*, int)>& each) {
    Result r = run(read_, sql, p);
    if (!succeeded(r)) return;
    for (int i = 0; i < PQntuples(r.get()); ++i) each(r.get(), i);
  };
  // One snapshot: the queue is not seen without a delivery that took from it.
  Result begin{PQexec(read_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")};
  // WHERE true is there so that the condition from where can be added with AND, or nothing at all.
  rows("SELECT key, last_heard_at, last_heard_peer FROM robots WHERE true" + where("key"), params,
       [&](const PGresult* r, int i) {
         if (StoredRobot* s = robot(text(r, i, 0))) {
           s->last_heard_at = number(r, i, 1);
           s->last_heard_peer = text(r, i, 2);
         }
       });
  rows("SELECT key, name FROM robot_names WHERE true" + where("key"), params, [&](const PGresult* r, int i) {
    if (StoredRobot* s = robot(text(r, i, 0))) s->name = text(r, i, 1);
  });
  // Ordered by id, so pending lists the oldest first, the same order in which rover_take_next
  // takes them.
  rows(std::string{"SELECT "} + command_columns + " FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL" +
           where("robot") + " ORDER BY id",
       params, [&](const PGresult* r, int i) {
         Command c = command_from(r, i);
         if (StoredRobot* s = robot(c.robot)) s->pending.push_back(std::move(c));
       });
  // The highest id among each robot's delivered commands stands for the last one.
  rows(std::string{"SELECT "} + command_columns +
           " FROM commands WHERE id IN (SELECT MAX(id) FROM commands WHERE delivered_at IS NOT NULL" + where("robot") +
           " GROUP BY robot)",
       params, [&](const PGresult* r, int i) {
         Command c = command_from(r, i);
         if (StoredRobot* s = robot(c.robot)) s->last_delivered = std::move(c);
       });
  for (ReportKind kind : {ReportKind::status, ReportKind::rssi}) {
    std::vector<Param> p = params;
    p.push_back(std::string{to_string(kind)});
    // With a list of robots the array is $1 and the kind $2; without one the kind is the only
    // parameter.
    const std::string kind_param = only ? "$2" : "$1";
    rows(std::string{"SELECT "} + report_columns +
             " FROM reports WHERE id IN (SELECT MAX(id) FROM reports WHERE kind = " + kind_param + where("robot") +
             " GROUP BY robot)",
         p, [&](const PGresult* r, int i) {
           auto report = report_from(r, i);
           if (!report) return;
           if (StoredRobot* s = robot(report->robot)) {
             (kind == ReportKind::status ? s->last_status : s->last_rssi) = std::move(*report);
           }
         });
  }
  // Stored as text. If it is missing or cannot be read as an integer, telemetry_value keeps its
  // initial value.
  rows("SELECT value FROM settings WHERE name = 'telemetry_value'", {}, [&](const PGresult* r, int i) {
    if (auto n = parse_integer(text(r, i, 0), INT64_MIN, INT64_MAX)) state.telemetry_value = *n;
  });
  Result end{PQexec(read_, "COMMIT")};
  return state;
}

// sql is what follows FROM reports, from WHERE to LIMIT, and becomes part of the statement as it
// is, so values belong in params. A failed query gives an empty list, the same as one that found
// nothing.
std::vector<Report> PostgresStore::read_reports(const std::string& sql, const std::vector<std::string>& params) {
  std::lock_guard lock{read_mutex_};
  if (PQstatus(read_) != CONNECTION_OK) PQreset(read_);
  std::vector<Report> out;
  Result r = run(read_, std::string{"SELECT "} + report_columns + " FROM reports " + sql,
                 std::vector<Param>(params.begin(), params.end()));
  if (!succeeded(r)) return out;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // Rows of an unknown kind are left out, so there may be fewer reports than the LIMIT allows.
    if (auto report = report_from(r.get(), i)) out.push_back(std::move(*report));
  }
  return out;
}

// As read_reports, for what follows FROM commands; every row gives a command here, as there is no
// kind to refuse.
std::vector<Command> PostgresStore::read_commands(const std::string& sql, const std::vector<std::string>& params) {
  std::lock_guard lock{read_mutex_};
  if (PQstatus(read_) != CONNECTION_OK) PQreset(read_);
  std::vector<Command> out;
  Result r = run(read_, std::string{"SELECT "} + command_columns + " FROM commands " + sql,
                 std::vector<Param>(params.begin(), params.end()));
  if (!succeeded(r)) return out;
  for (int i = 0; i < PQntuples(r.get()); ++i) out.push_back(command_from(r.get(), i));
  return out;
}

namespace {
// A LIMIT that is to keep the newest rows needs descending order, while the callers return them
// ascending. Of ids 7, 8, 9 with a limit of 2, the query gives 9, 8 and this turns it into 8, 9.
template <class T>
std::vector<T> oldest_first(std::vector<T> newest_first) {
  return std::vector<T>(newest_first.rbegin(), newest_first.rend());
}
std::string count(std::size_t n) { return std::to_string(n); }
}  // namespace

// The newest reports of all kinds together, so frequent ones of one kind can crowd out the others
// within the limit.
std::vector<Report> PostgresStore::recent_reports(const std::string& robot, std::size_t limit) {
  return oldest_first(read_reports("WHERE robot = $1 ORDER BY id DESC LIMIT $2", {robot, count(limit)}));
}

std::vector<Report> PostgresStore::rssi_history(const std::string& robot, std::size_t limit) {
  return oldest_first(
      read_reports("WHERE kind = 'rssi' AND robot = $1 ORDER BY id DESC LIMIT $2", {robot, count(limit)}));
}

// The condition on search_started_at is the one of the partial index reports_search, which holds
// only such reports.
std::vector<Report> PostgresStore::search_reports(const std::string& robot, std::size_t limit) {
  return oldest_first(read_reports("WHERE robot = $1 AND search_started_at IS NOT NULL ORDER BY id DESC LIMIT $2",
                                   {robot, count(limit)}));
}

// By id, which is the order of queuing, not by the time of delivery.
std::vector<Command> PostgresStore::delivered_commands(const std::string& robot, std::size_t limit) {
  return oldest_first(
      read_commands("WHERE robot = $1 AND delivered_at IS NOT NULL ORDER BY id DESC LIMIT $2", {robot, count(limit)}));
}

// The range takes from and leaves out to, so 1000 to 2000 and 2000 to 3000 share no report.
// Ascending order under the limit keeps the first reports of the range, and no reversal is needed.
std::vector<Report> PostgresStore::reports_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                                   std::size_t limit) {
  return read_reports("WHERE robot = $1 AND at >= $2 AND at < $3 ORDER BY id LIMIT $4",
                      {robot, str(from), str(to), count(limit)});
}

// The same half-open range, but over the time of queuing, so commands still pending or cleared are
// in it as well.
std::vector<Command> PostgresStore::commands_between(const std::string& robot, std::int64_t from, std::int64_t to,
                                                     std::size_t limit) {
  return read_commands("WHERE robot = $1 AND queued_at >= $2 AND queued_at < $3 ORDER BY id LIMIT $4",
                       {robot, str(from), str(to), count(limit)});
}

}  // namespace rover::web
