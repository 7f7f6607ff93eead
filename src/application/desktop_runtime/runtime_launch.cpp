/*
 * Locates the Node.js program and its script beside the running executable, starts them as a child
 * process, and builds the configuration for such a child. Resolving only composes the paths;
 * whether the files exist is tested at launch, so the result of the first step feeds the second.
 * Building the configuration depends on neither and needs an open database.
 */
#include "application/desktop_runtime/runtime_launch.h"

#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/runtime_config.h"
#include "platform/folders.h"
#include "platform/linux/credential_store_selection.h"

namespace nuvari {
namespace {

constexpr std::string_view kRuntimeMissing = "MCPランタイムが見つかりません: ";
constexpr std::string_view kNoExecutableFolder = "アプリの実行ディレクトリを取得できません";

}  // namespace

Result<RuntimePaths> resolve_runtime_paths() {
  auto executable = running_executable_path();
  if (!executable) return fail(executable.error());
  const auto folder = executable->parent_path();
  if (folder.empty()) return fail(std::string(kNoExecutableFolder));
  // An executable at /opt/app/agent gives /opt/app/nuvari-node and /opt/app/sidecar/index.mjs.
  return RuntimePaths{folder / "nuvari-node", folder / "sidecar" / "index.mjs"};
}

Result<std::unique_ptr<ChildProcess>> launch_runtime(const RuntimePaths& paths,
                                                     const std::vector<std::string>& mode_variables,
                                                     bool pipe_stdout,
                                                     std::string_view start_failure,
                                                     int passed_descriptor) {
  for (const auto& path : {paths.node_executable, paths.script}) {
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a path that cannot be
    // examined is reported as missing too. A directory is refused, while a symbolic link to a
    // regular file passes.
    if (!std::filesystem::is_regular_file(path, error)) return fail(std::string(kRuntimeMissing) + path.string());
  }
  auto child = ChildProcess::launch({paths.node_executable,
                                     {paths.script.string()},
                                     environment_with(mode_variables),
                                     pipe_stdout,
                                     passed_descriptor});
  if (!child) return fail(std::string(start_failure) + child.error());
  return child;
}

Result<FreeJson> build_runtime_config_from(DesktopDatabase& database,
                                           const std::optional<std::string>& server_slug,
                                           const std::filesystem::path& log_directory,
                                           const UnsavedCredentialsById& unsaved) {
  // Opened anew for each call and held until the configuration is built; if that fails,
  // build_runtime_config never runs.
  auto store = open_agent_credential_store();
  if (!store) return fail(store.error());
  return build_runtime_config(database, **store, server_slug, LogState{log_directory}, unsaved);
}

}  // namespace nuvari
