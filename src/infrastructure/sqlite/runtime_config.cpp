/*
 * Turns the served rows of the connection, server and secret tables into one JSON configuration
 * for the MCP runtime. The rows are copied out in a first locked step, the master key is read with
 * the lock released, and a second locked step feeds the rows in order to a builder that gathers
 * the JSON. Tool entries, cached vectors and policies all carry the connection's runtime name, so
 * that name is settled before anything else of a connection is added. An error in one connection
 * ends the build, while a repeated name only skips its connection.
 */
#include "infrastructure/sqlite/runtime_config.h"

#include <set>
#include <vector>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/sqlite/row_reader.h"
#include "infrastructure/sqlite/runtime_serving.h"
#include "infrastructure/sqlite/secret_vault.h"
#include "infrastructure/sqlite/tool_embeddings.h"
#include "support/json_reader.h"

namespace nuvari {
namespace {

// The column order is the contract with the `>>` chain in `read_runtime_connections`: a column
// added here must be added there at the same place. The served condition relies on the aliases
// `c`, `v` and `s`. A null ?1 selects all servers. The ordering also decides which of two
// connections with the same runtime name is kept, since the builder keeps the first.
const std::string kSelectRuntimeConnections =
    "SELECT c.id,c.slug,c.transport_type,c.command,c.args,c.url,c.auth_type,s.id,s.credentials,"
    "v.slug,v.server_type,v.dynamic_search_enabled,v.request_redaction_policy,"
    "v.response_redaction_policy,v.toon_conversion_enabled FROM mcp_connection c "
    "JOIN mcp_server v ON v.id=c.server_id JOIN mcp_secret s ON s.id=c.secret_id WHERE " +
    std::string(kServedConnectionCondition) +
    " AND (?1 IS NULL OR v.slug=?1) ORDER BY v.display_order,v.id,c.display_order,c.id";
// A custom description takes the place of the tool's own one whenever it is not null.
constexpr std::string_view kSelectAllowedTools =
    "SELECT name,COALESCE(custom_description,description),input_schema FROM mcp_tool "
    "WHERE connection_id=?1 AND is_allowed=1 ORDER BY id";
// Rows cached for another embedding model or text version do not match and so count as not cached.
// The vector is the seventh column, read by its index 6 apart from the others.
constexpr std::string_view kSelectCachedEmbeddings =
    "SELECT t.name,t.description,t.custom_name,t.custom_description,e.content_hash,e.dim,e.vector "
    "FROM mcp_tool t JOIN mcp_tool_embedding_cache e ON e.tool_id=t.id "
    "WHERE t.connection_id=?1 AND t.is_allowed=1 AND e.model_id=?2 AND e.text_version=?3 "
    "ORDER BY t.id";

constexpr std::string_view kDuplicateNameWarning =
    "MCP connection left out: its runtime server name is already used";

// One row of `kSelectRuntimeConnections`, copied so that it outlives the statement and the first
// lock. Command and URL are optional because each transport needs only one of them; the entry
// functions check for the one they need.
struct RuntimeConnectionRow {
  std::int64_t connection_id = 0;
  std::string connection_slug;
  std::string transport_type;
  std::optional<std::string> command;
  std::string args;
  std::optional<std::string> url;
  std::string auth_type;
  std::int64_t secret_id = 0;
  // Still the stored text, such as a vault reference; `resolve_credential_reference` turns it into
  // the credentials object.
  std::string credentials;
  std::string server_slug;
  std::string server_type;
  bool dynamic_search = false;
  std::string request_policy;
  std::string response_policy;
  bool toon = false;
};

Result<std::vector<RuntimeConnectionRow>> read_runtime_connections(
    sqlite::Connection& connection, const std::optional<std::string>& server_slug) {
  auto statement = connection.prepare_cached(kSelectRuntimeConnections);
  if (!statement) return fail(statement.error());
  if (server_slug) {
    statement->bind(1, *server_slug);
  } else {
    // SQLite keeps a statement's bindings across a reset, so a reused statement could otherwise
    // still filter by an earlier slug.
    statement->bind_null(1);
  }
  std::vector<RuntimeConnectionRow> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return fail(step.error());
    if (!*step) return rows;
    RuntimeConnectionRow row;
    sqlite::RowReader reader(*statement);
    reader >> row.connection_id >> row.connection_slug >> row.transport_type >> row.command >>
        row.args >> row.url >> row.auth_type >> row.secret_id >> row.credentials >>
        row.server_slug >> row.server_type >> row.dynamic_search >> row.request_policy >>
        row.response_policy >> row.toon;
    // The whole chain is checked once here, before the row is kept.
    if (!reader.outcome()) return fail(reader.outcome().error());
    rows.push_back(std::move(row));
  }
}

// The allowed tools of a connection: their names and their tool entries.
struct AllowedTools {
  // Bare names go into the connection's own entry, prefixed ones into the shared tool list:
  // `search` of `github-work` is `search` here and `github-work__search` in `entries`.
  FreeJson names = FreeJson::array();
  std::vector<FreeJson> entries;
};

Result<AllowedTools> read_allowed_tools(sqlite::Connection& connection, std::int64_t connection_id,
                                        const std::string& runtime_name) {
  auto statement = connection.prepare_cached(kSelectAllowedTools);
  if (!statement) return fail(statement.error());
  statement->bind(1, connection_id);
  AllowedTools tools;
  while (true) {
    auto step = statement->step();
    if (!step) return fail(step.error());
    if (!*step) return tools;
    std::string name;
    std::string description;
    std::string input_schema;
    sqlite::RowReader reader(*statement);
    reader >> name >> description >> input_schema;
    if (!reader.outcome()) return fail(reader.outcome().error());
    // Parsing without exceptions marks bad text as discarded, and an empty object then stands in,
    // so one unreadable schema does not fail the whole build.
    auto schema = FreeJson::parse(input_schema, nullptr, false);
    if (schema.is_discarded()) schema = FreeJson::object();
    tools.entries.push_back({{"toolName", runtime_name + "__" + name},
                             {"description", std::move(description)},
                             {"inputSchema", std::move(schema)},
                             {"found", true}});
    // The name is moved only now because the entry above still builds its prefixed name from it.
    tools.names.push_back(std::move(name));
  }
}

// Puts every usable cached vector of the connection's allowed tools into `embeddings`; a vector
// whose hash no longer matches the tool's text, or that is malformed, is passed over.
Result<void> read_cached_embeddings(sqlite::Connection& connection, std::int64_t connection_id,
                                    const std::string& runtime_name, FreeJson& embeddings) {
  auto statement = connection.prepare_cached(kSelectCachedEmbeddings);
  if (!statement) return fail(statement.error());
  statement->bind(1, connection_id).bind(2, kEmbeddingModelId).bind(3, kEmbeddingTextVersion);
  while (true) {
    auto step = statement->step();
    if (!step) return fail(step.error());
    if (!*step) return {};
    std::string name;
    std::string description;
    std::optional<std::string> custom_name;
    std::optional<std::string> custom_description;
    std::string content_hash;
    std::int64_t dim = 0;
    sqlite::RowReader reader(*statement);
    reader >> name >> description >> custom_name >> custom_description >> content_hash >> dim;
    if (!reader.outcome()) return fail(reader.outcome().error());
    auto blob = statement->blob_at(6);
    if (!blob) return fail(blob.error());
    // Rebuilt from the tool's present names and descriptions, so an edit since the vector was
    // cached shows up as a different hash.
    const auto text = tool_embedding_text(name, description, custom_name, custom_description);
    if (embedding_content_hash(text) != content_hash) continue;
    auto vector = decode_embedding_vector(*blob, dim);
    if (!vector) continue;
    FreeJson values = FreeJson::array();
    // Widening a float to double is exact, so the values keep their full precision.
    for (float value : *vector) values.push_back(static_cast<double>(value));
    // The key has the same form as `toolName` in `read_allowed_tools`, which lets a vector be
    // matched to its tool entry.
    embeddings[runtime_name + "__" + name] = std::move(values);
  }
}

// Maps the stored upper-case policy to the runtime's spelling. The comparison is case-sensitive,
// and any other text gives "off".
std::string runtime_policy(std::string_view stored) {
  if (stored == "MASK") return "mask";
  if (stored == "BLOCK") return "block";
  if (stored == "DETECT_ONLY") return "detect-only";
  return "off";
}

// Takes only the non-empty texts at the top level: {"a":"x","b":"","c":5} gives ["x"]. Keys,
// numbers and nested objects are not collected.
FreeJson sensitive_values(const FreeJson& credentials) {
  FreeJson values = FreeJson::array();
  for (const auto& [key, value] : credentials.items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) values.push_back(value);
  }
  return values;
}

// The bearer token of OAuth and bearer connections: the first text among "token", "accessToken"
// and "access_token", else the first text entry of the credentials.
std::optional<std::string> bearer_token(const FreeJson& credentials) {
  if (!credentials.is_object()) return std::nullopt;
  // The order is the precedence, and a key whose value is not text is passed over rather than
  // ending the search.
  for (const char* key : {"token", "accessToken", "access_token"}) {
    auto found = credentials.find(key);
    if (found != credentials.end() && found->is_string()) return found->get<std::string>();
  }
  // Reached when none of the three names holds text: {"expires":3600,"key":"abc"} gives "abc", as
  // the number is skipped.
  for (const auto& [key, value] : credentials.items()) {
    if (value.is_string()) return value.get<std::string>();
  }
  return std::nullopt;
}

// The whole credentials object becomes the process environment, one variable for each key. The
// runtime name starts each error text, so that a failed build tells which connection caused it.
Result<FreeJson> stdio_entry(const RuntimeConnectionRow& row, const std::string& name,
                             const FreeJson& credentials) {
  if (!row.command) return fail(name + ": STDIO commandが未設定です");
  // The column holds a JSON array of strings; text that does not read as one fails the connection.
  auto args = read_json<std::vector<std::string>>(row.args);
  if (!args) return fail(name + ": argsが不正です: " + args.error());
  return FreeJson{{"name", name},
                  {"transportType", row.transport_type},
                  {"command", *row.command},
                  {"args", std::move(*args)},
                  {"env", credentials}};
}

Result<FreeJson> http_entry(const RuntimeConnectionRow& row, const std::string& name,
                            const FreeJson& credentials) {
  if (!row.url) return fail(name + ": URLが未設定です");
  FreeJson entry{{"name", name}, {"transportType", row.transport_type}, {"url", *row.url}};
  // The runtime is told BEARER for OAuth as well, since by now both come down to a token in a
  // header.
  if (row.auth_type == "OAUTH" || row.auth_type == "BEARER") {
    entry["authType"] = "BEARER";
    entry["headers"] = FreeJson::object();
    // Credentials without any text leave the headers empty; the entry is still built.
    if (auto token = bearer_token(credentials)) {
      entry["headers"]["Authorization"] = "Bearer " + *token;
    }
  } else if (row.auth_type == "API_KEY") {
    entry["authType"] = "API_KEY";
    // For API keys the credentials object is itself the header map, with header names as keys.
    entry["headers"] = credentials;
  } else {
    // Any other type is passed on by its stored name, with no headers and without its credentials.
    entry["authType"] = row.auth_type;
    entry["headers"] = FreeJson::object();
  }
  return entry;
}

Result<FreeJson> connection_entry(const RuntimeConnectionRow& row, const std::string& name,
                                  const FreeJson& credentials) {
  if (row.transport_type == "STDIO") return stdio_entry(row, name, credentials);
  if (row.transport_type == "SSE" || row.transport_type == "STREAMABLE_HTTP") {
    return http_entry(row, name, credentials);
  }
  return fail(name + ": 未対応のtransportTypeです: " + row.transport_type);
}

// Gathers the configuration over one `add` for each row and hands it out with `take`. It holds
// references only, so the connection, the log and the unsaved credentials must outlive it, and the
// connection's lock must stay held while it is used.
class RuntimeConfigBuilder {
 public:
  RuntimeConfigBuilder(sqlite::Connection& connection, const LogState& log,
                       const UnsavedCredentialsById& unsaved)
      : connection_(connection), log_(log), unsaved_(unsaved) {}

  // Adds everything of one connection. A failure can leave its tools in `config_` without its
  // entry, so the builder must be dropped after an error, as `build_runtime_config` does.
  Result<void> add(const RuntimeConnectionRow& row, const std::optional<SecretBytes>& master_key) {
    const auto name = runtime_server_name(row.server_type, row.server_slug, row.connection_slug);
    // Different slugs can meet in one name: server `a-b` with connection `c` and server `a` with
    // `b-c` both give `a-b-c`.
    if (!names_.insert(name).second) {
      // Serving both would run one under the other's policy and file its audit rows wrongly.
      write_app_log(log_, "warn", kDuplicateNameWarning,
                    FreeJson{{"connectionId", row.connection_id}, {"name", name}});
      return {};
    }
    auto resolved = resolve_credential_reference(connection_, row.secret_id, row.credentials,
                                                 master_key);
    if (!resolved) return fail(resolved.error());
    // Resolving gives none for a connection without credentials; the empty object lets the steps
    // below treat both cases alike.
    const FreeJson credentials =
        credentials_in_use(row.secret_id, resolved->value_or(FreeJson::object()));

    auto tools = read_allowed_tools(connection_, row.connection_id, name);
    if (!tools) return fail(tools.error());
    // Only the entries are moved out here; the bare names are still needed for `allowedTools`.
    for (auto& entry : tools->entries) config_["tools"].push_back(std::move(entry));
    auto embedded = read_cached_embeddings(connection_, row.connection_id, name,
                                           config_["toolEmbeddings"]);
    if (!embedded) return embedded;
    config_["policies"][name] = {{"request", runtime_policy(row.request_policy)},
                                 {"response", runtime_policy(row.response_policy)},
                                 {"toon", row.toon}};

    auto entry = connection_entry(row, name, credentials);
    if (!entry) return fail(entry.error());
    (*entry)["sensitiveValues"] = sensitive_values(credentials);
    // Without allowed tools the connection has no tool rows at all (one whose rows are all
    // disallowed is not served): the runtime then serves what the upstream lists.
    if (!tools->names.empty()) (*entry)["allowedTools"] = std::move(tools->names);
    config_["configs"].push_back(std::move(*entry));
    return {};
  }

  // Moves the configuration out, so it must be the last call on the builder.
  FreeJson take(bool dynamic_search) {
    config_["dynamicSearch"] = dynamic_search;
    return std::move(config_);
  }

 private:
  // The stored credentials have a spent refresh token once a renewal's store failed: its renewed
  // ones are the valid ones.
  FreeJson credentials_in_use(std::int64_t secret_id, FreeJson stored) const {
    const auto kept = unsaved_.find(secret_id);
    if (kept != unsaved_.end() && still_replaces(kept->second, stored))
      return kept->second.credentials;
    return stored;
  }

  sqlite::Connection& connection_;
  const LogState& log_;
  const UnsavedCredentialsById& unsaved_;
  std::set<std::string> names_;
  // All keys exist from the start, so a build without any connection still returns the complete
  // shape with empty containers.
  FreeJson config_{{"configs", FreeJson::array()},
                   {"tools", FreeJson::array()},
                   {"toolEmbeddings", FreeJson::object()},
                   {"dynamicSearch", false},
                   {"policies", FreeJson::object()}};
};

}  // namespace

Result<FreeJson> build_runtime_config(DesktopDatabase& database, CredentialStore& store,
                                      const std::optional<std::string>& server_slug,
                                      const LogState& log, const UnsavedCredentialsById& unsaved) {
  auto rows = database.locked([&](sqlite::Connection& connection) {
    return read_runtime_connections(connection, server_slug);
  });
  if (!rows) return fail(rows.error());
  // The key between the two locks: the credential store may wait long (a keyring asking for its
  // password), and every other user of the database would wait behind it.
  std::optional<SecretBytes> master_key;
  // Without rows there is nothing to decrypt, and the credential store is left alone. A store
  // without a key is no error at this point: only a connection that refers to a vault secret fails
  // for it, in `resolve_credential_reference`.
  if (!rows->empty()) {
    auto read = read_master_key(store);
    if (!read) return fail(read.error());
    master_key = std::move(*read);
  }
  // The rows were read under the earlier lock, while secrets, tools and vectors are read now and
  // may be newer.
  return database.locked([&](sqlite::Connection& connection) -> Result<FreeJson> {
    RuntimeConfigBuilder builder(connection, log, unsaved);
    for (const auto& row : *rows) {
      if (auto added = builder.add(row, master_key); !added) return fail(added.error());
    }
    // For one server its own flag decides, taken from the first row. For all servers the flags are
    // not consulted: two rows that both have it off still give true, and no rows give false.
    const bool dynamic_search =
        server_slug ? (!rows->empty() && rows->front().dynamic_search) : !rows->empty();
    return builder.take(dynamic_search);
  });
}

}  // namespace nuvari
