/*
 * Runs the update package script as a child process and checks what it produces against the real
 * update service. The first test packs the current build, inspects the archive's entries, serves
 * the manifest and package from a loopback HTTPS server, then takes a per-user copy through check,
 * download and install before running the installed programs. The other two cover refused input,
 * which must leave the output folder untouched, and a signing key whose password arrives on
 * standard input. The tests share one signing key per suite, while each gets a sandbox of its own
 * for folders and child processes.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "application/update_service/update_service.h"
#include "fakes/https_fake_server.h"
#include "fakes/update_signing_key.h"
#include "platform/testing/folder_snapshot.h"
#include "support/app_identity.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kEndpoint = "https://api.nuvari.test/desktop/updater/latest.json";
// The path part of kEndpoint. The fake server is told its replies by path, so the two must change
// together.
constexpr const char* kManifestPath = "/desktop/updater/latest.json";
// The first test spells out this host and path again when it builds the expected package URL, so a
// change here needs one there too.
constexpr const char* kBaseUrl = "https://api.nuvari.test/packages/desktop/";

// Runs `program` with `arguments` in `sandbox` (standard input from /dev/null, so a key's password
// is never waited for) and collects what it wrote.
Outcome run(const Sandbox& sandbox, const fs::path& program,
            const std::vector<std::string>& arguments) {
  return wait_agent(
      spawn_agent(sandbox, arguments, {std::nullopt, std::nullopt, program.string(), "run"}));
}

// The update package script run on this build, with a signing key made by the minisign tool for
// this run, and the update service of a per-user copy on a loopback update endpoint.
class UpdatePackageTest : public HttpsPeerTest {
 protected:
  // GoogleTest calls this once before the suite's first test, so the key is generated a single
  // time. Tests may only read it, since the next test uses the same one.
  static void SetUpTestSuite() { key_ = new UpdateSigningKey; }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  Outcome make_package(std::vector<std::string> arguments) const {
    return run(sandbox_, NUVARI_UPDATE_PACKAGE_SCRIPT, arguments);
  }

  // Options come as flag and value side by side, and the refusal test relies on that to replace
  // the value after a flag. The default key is evaluated at each call, so it is read after
  // SetUpTestSuite has set key_.
  std::vector<std::string> arguments_for(const fs::path& build, const fs::path& out,
                                         const fs::path& key = key_->secret_key_file()) const {
    return {"--key",   key.string(),   "--base-url", kBaseUrl,
            "--build", build.string(), "--out",      out.string()};
  }

  static UpdateSigningKey* key_;
  Sandbox sandbox_;
};

UpdateSigningKey* UpdatePackageTest::key_ = nullptr;

// The file names below `folder`, relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  // A set, because directory iteration has no fixed order. The folder may itself be a symlink such
  // as app/current: the paths found still begin with it, so app/current/bin/nuvari-node becomes
  // bin/nuvari-node.
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

// Holds copies of the header fields, because libarchive reuses its entry object for the next
// header and frees it with the reader.
struct PackedEntry {
  std::string path;
  mode_t type;
  mode_t permissions;
  la_int64_t uid;
  la_int64_t gid;
};

// The entries of a .tar.gz as they are packed.
std::vector<PackedEntry> entries_of(const fs::path& package) {
  std::vector<PackedEntry> entries;
  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  EXPECT_EQ(archive_read_open_filename(reader, package.c_str(), 64 * 1024), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  // Only headers are looked at; asking for the next one skips the file data in between.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    entries.push_back({archive_entry_pathname(entry), archive_entry_filetype(entry),
                       archive_entry_perm(entry), archive_entry_uid(entry),
                       archive_entry_gid(entry)});
  }
  archive_read_free(reader);
  return entries;
}

TEST_F(UpdatePackageTest, TheUpdateServiceInstallsThePackageMadeFromThisBuild) {
  const fs::path build = NUVARI_BUILD_DIR;
  const fs::path out = sandbox_.root() / "release";
  const auto made = make_package(arguments_for(build, out));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string version(kAppVersion);
  const std::string package_name = "nuvari-desktop-v2-" + version + "-linux-x86_64.tar.gz";
  // Standard output is exactly three lines in this order: the package, its signature and the
  // manifest.
  EXPECT_EQ(made.out, (out / package_name).string() + "\n" + (out / package_name).string() +
                          ".minisig\n" + (out / "latest.json").string() + "\n");

  // Root's, below "./" only, folders and files alone, writable by the owner alone.
  const auto entries = entries_of(out / package_name);
  // Without this an archive with no readable entries would pass the loop below, which would then
  // check nothing.
  EXPECT_FALSE(entries.empty());
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.path);
    EXPECT_TRUE(entry.path.starts_with("./"));
    for (const auto& part : fs::path(entry.path)) EXPECT_NE(part, "..");
    EXPECT_TRUE(entry.type == AE_IFDIR || entry.type == AE_IFREG);
    EXPECT_EQ(entry.uid, 0);
    EXPECT_EQ(entry.gid, 0);
    // Octal 022 is the write bit of group and others: 0755 & 022 is 0, while 0775 & 022 leaves 020
    // and fails.
    EXPECT_EQ(entry.permissions & 022, 0u);
  }

  const std::string manifest_text = read_whole_file(out / "latest.json");
  const json manifest = json::parse(manifest_text);
  EXPECT_EQ(manifest["version"], version);
  EXPECT_TRUE(manifest["pub_date"].is_string());
  const std::string package_path = "/packages/desktop/" + package_name;
  EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], "https://api.nuvari.test" + package_path);
  auto& server = start_server();
  server.reply("GET", kManifestPath, {200, manifest_text});
  server.reply("GET", package_path, {200, read_whole_file(out / package_name), "application/gzip"});

  // A per-user copy of a pre-release of this version, which any release of it supersedes.
  const std::string running = version + "-0";
  // In semantic versioning a pre-release sorts before its release and 0 is the lowest identifier,
  // so 1.2.0-0 comes before 1.2.0. That makes the package an update whatever version this build
  // has.
  const fs::path app = sandbox_.data() / "com.nuvari.desktop.v2/app";
  fs::create_directories(app / running / "bin");
  std::ofstream(app / running / "bin/nuvari_desktop_v2") << "old";
  // The link holds the bare folder name, resolved against app. The check after the install expects
  // the same relative form.
  fs::create_directory_symlink(running, app / "current");
  UpdateEnvironment environment;
  environment.http = client_for(server);
  // The public half of the key the script signed with; a different key here would not match the
  // package's signature.
  environment.settings = read_updater_settings(kEndpoint, key_->public_key_setting());
  environment.current_version = running;
  environment.download_folder = sandbox_.root() / "cache/updates";
  environment.installation =
      find_per_user_installation(app, app / running / "bin/nuvari_desktop_v2");
  // Checked before the environment is moved into the service, after which it can no longer be
  // relied on.
  ASSERT_TRUE(environment.installation.has_value());
  UpdateService updater(std::move(environment));

  auto handle = updater.check({});
  ASSERT_TRUE(handle) << handle.error();
  // Two layers: the outer result tells whether the check worked, the inner optional whether it
  // found an update. Only then may the rid be read, which names this offer to both download and
  // install.
  ASSERT_TRUE(handle->has_value()) << "the package's version is offered";
  auto bytes = updater.download((*handle)->rid, {});
  ASSERT_TRUE(bytes) << bytes.error();
  auto executable = updater.install((*handle)->rid, *bytes);
  ASSERT_TRUE(executable) << executable.error();
  // The returned path goes through the current link and not the version folder, so it stays valid
  // when a later update moves the link.
  EXPECT_EQ(*executable, app / "current/bin/nuvari_desktop_v2");
  EXPECT_EQ(fs::read_symlink(app / "current"), version);

  // The application folder: the executable, the runtime and every module the build has.
  const fs::path installed = app / "current";
  // Compared as a whole set, so a surplus file fails as well as a missing one. Modules are listed
  // from the build folder, so a new module is expected here without editing the test.
  std::set<std::string> expected = {"bin/nuvari_desktop_v2", "bin/nuvari-node",
                                    "bin/sidecar/index.mjs"};
  for (const auto& module : fs::directory_iterator(build / "lib/nuvari"))
    expected.insert("lib/nuvari/" + module.path().filename().string());
  EXPECT_EQ(files_below(installed), expected);
  EXPECT_EQ(read_whole_file(installed / "bin/sidecar/index.mjs"),
            read_whole_file(build / "bin/sidecar/index.mjs"));

  // nuvari-node is a program of its own that starts the system's Node.js, which the package depends
  // on, whatever Node.js the build's own runtime runs on; and that Node.js reads the installed
  // runtime.
  struct stat node_info {};
  // lstat does not follow links, so a nuvari-node that was merely a symlink to Node.js would fail
  // the regular file check.
  ASSERT_EQ(::lstat((installed / "bin/nuvari-node").c_str(), &node_info), 0);
  EXPECT_TRUE(S_ISREG(node_info.st_mode));
  EXPECT_NE(node_info.st_mode & S_IXUSR, 0u);
  const std::vector<std::string> print_version = {"-p", "process.execPath + ' ' + process.version"};
  const auto installed_node = run(sandbox_, installed / "bin/nuvari-node", print_version);
  EXPECT_EQ(installed_node.exit_code, 0) << installed_node.err;
  // Equal output means the same executable path and the same version, so both commands ended up in
  // the same Node.js.
  EXPECT_EQ(installed_node.out, run(sandbox_, "/usr/bin/node", print_version).out);
  // With --check Node.js parses the script without running it, so no runtime is started here.
  const auto checked = run(sandbox_, installed / "bin/nuvari-node",
                           {"--check", (installed / "bin/sidecar/index.mjs").string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;

  // The installed executable loads its modes module from the installed folder and answers as the
  // build's own does.
  Sandbox installed_run;
  // Each run gets a fresh sandbox, so neither can find files the other left and the outputs can be
  // compared.
  Sandbox built_run;
  const auto from_copy = run(installed_run, *executable, {"--database-migration-smoke"});
  const auto from_build = run(built_run, NUVARI_AGENT_EXECUTABLE, {"--database-migration-smoke"});
  EXPECT_EQ(from_copy.exit_code, 0) << from_copy.err;
  EXPECT_EQ(from_copy.out, from_build.out);
}

// A build folder of the test's own: its version and an install that holds `executable` alone.
fs::path fake_build(const fs::path& folder, const std::string& version,
                    const fs::path& executable = NUVARI_AGENT_EXECUTABLE) {
  fs::create_directories(folder);
  // CMake's cache format, NAME:TYPE=VALUE, which is where the version under test is planted.
  std::ofstream(folder / "CMakeCache.txt") << "CMAKE_PROJECT_VERSION:STATIC=" << version << "\n";
  // A one-line CMake install script. Given an executable that does not exist, the install step
  // itself fails, which the "unbuilt" case uses.
  std::ofstream(folder / "cmake_install.cmake")
      << "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/bin\" TYPE PROGRAM FILES \""
      << executable.string() << "\")\n";
  return folder;
}

TEST_F(UpdatePackageTest, RefusalsLeaveTheOutputFolderAsItWas) {
  const fs::path out = sandbox_.root() / "release";
  fs::create_directories(out);
  // Files of an earlier release give the snapshots something to lose if a refused run deletes or
  // overwrites output.
  std::ofstream(out / "latest.json") << "the manifest of the previous release";
  std::ofstream(out / "nuvari-desktop-v2-0.4.20-linux-x86_64.tar.gz") << "the previous package";
  std::ofstream(sandbox_.root() / "not-a-key.sec") << "untrusted comment: nothing\nAAAA\n";
  const fs::path build = NUVARI_BUILD_DIR;
  // Its executable is real, so the install step succeeds and the refusal comes from the files
  // still lacking.
  const fs::path incomplete = fake_build(sandbox_.root() / "incomplete", "0.5.0");
  fs::create_directories(sandbox_.root() / "unconfigured");

  struct Case {
    const char* what;
    std::string option;
    std::string value;
    std::string message;
  };
  // Each case changes one option of an otherwise valid call, so the message can be tied to that
  // option. The fake builds are created while this array is initialised, in folders beside the
  // output folder, and do not affect its snapshots.
  const Case cases[] = {
      {"an http base URL", "--base-url", "http://updates.nuvari.test/desktop", "must be https://"},
      {"a base URL with a query", "--base-url", "https://updates.nuvari.test/desktop?channel=beta",
       "must be https://"},
      {"a missing key", "--key", (sandbox_.root() / "missing.sec").string(), "does not exist"},
      {"a file that is no key", "--key", (sandbox_.root() / "not-a-key.sec").string(),
       "minisign could not sign"},
      {"a build without a configuration", "--build", (sandbox_.root() / "unconfigured").string(),
       "is not a configured build"},
      {"a build configured but never built", "--build",
       fake_build(sandbox_.root() / "unbuilt", "0.5.0",
                  sandbox_.root() / "unbuilt/bin/nuvari_desktop_v2")
           .string(),
       "failed: is it built?"},
      {"a build that lacks the runtime and the modules", "--build", incomplete.string(),
       "lacks what the package needs: bin/sidecar/index.mjs lib/nuvari/libnuvari_modes.so"},
      {"a four-part version", "--build", fake_build(sandbox_.root() / "four", "1.2.3.4").string(),
       "version '1.2.3.4' is not a semantic version"},
      {"a version with a leading zero", "--build",
       fake_build(sandbox_.root() / "zero", "0.04.1").string(),
       "version '0.04.1' is not a semantic version"},
      {"an unknown argument", "--sign", "yes", "unknown argument: --sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto arguments = arguments_for(build, out);
    // A known flag has the element after it replaced: --build sits at index 4, so index 5 gets the
    // new value. A flag not in the list, such as --sign, is appended with its value.
    auto given = std::find(arguments.begin(), arguments.end(), c.option);
    if (given != arguments.end()) {
      given[1] = c.value;
    } else {
      arguments.insert(arguments.end(), {c.option, c.value});
    }
    // Taken anew for each case, so a change is reported under the case that made it.
    const auto before = folder_snapshot(out);
    const auto refused = make_package(arguments);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(folder_snapshot(out), before);
  }

  // A refusal after the work began leaves no output folder where there was none.
  const fs::path fresh = sandbox_.root() / "fresh";
  // The cases above all had an existing output folder; this one starts without any, so a leftover
  // empty folder would show.
  auto arguments = arguments_for(incomplete, fresh);
  EXPECT_NE(make_package(arguments).exit_code, 0);
  EXPECT_FALSE(fs::exists(fresh));
}

// A key with a password signs with the password given on standard input; the password shows in no
// output, and a wrong one is refused like any other failure.
TEST_F(UpdatePackageTest, AKeysPasswordComesFromStandardInput) {
  const fs::path keys = sandbox_.root() / "keys";
  fs::create_directories(keys);
  const std::string password = "Rotating-Penguin-42";
  // minisign asks for a new password twice, so printf writes it twice. With sh -c the arguments
  // after the script become $0, $1 and $2: the password, the public key file and the secret key
  // file.
  const auto generated =
      run(sandbox_, "/bin/sh",
          {"-c", "printf '%s\\n%s\\n' \"$0\" \"$0\" | minisign -G -p \"$1\" -s \"$2\"", password,
           (keys / "key.pub").string(), (keys / "key.sec").string()});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  // The script with its standard input from `input`.
  auto make_package_reading = [&](const fs::path& input, const fs::path& out) {
    // Here $0 is the input file and "$@" the script with its options. exec replaces the shell, so
    // the exit code is the script's own.
    std::vector<std::string> arguments = {"-c", "exec \"$@\" <\"$0\"", input.string(),
                                          NUVARI_UPDATE_PACKAGE_SCRIPT};
    for (auto& argument : arguments_for(NUVARI_BUILD_DIR, out, keys / "key.sec"))
      arguments.push_back(std::move(argument));
    return run(sandbox_, "/bin/sh", arguments);
  };

  // Differs from the real password in the last digit only.
  std::ofstream(keys / "wrong") << "Rotating-Penguin-41\n";
  const fs::path out = sandbox_.root() / "release";
  const auto refused = make_package_reading(keys / "wrong", out);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("minisign could not sign"), std::string::npos) << refused.err;
  // The refused run must leave nothing behind, and the successful run below then creates the same
  // folder itself.
  EXPECT_FALSE(fs::exists(out));

  std::ofstream(keys / "password") << password << "\n";
  const auto made = make_package_reading(keys / "password", out);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out.find(password), std::string::npos);
  EXPECT_EQ(made.err.find(password), std::string::npos);
  const std::string package =
      (out / ("nuvari-desktop-v2-" + std::string(kAppVersion) + "-linux-x86_64.tar.gz")).string();
  // Checks the signature with the minisign tool and the public key alone. With no signature file
  // named, minisign reads the package's name plus .minisig, so this also proves the script put it
  // there.
  const auto verified =
      run(sandbox_, "/usr/bin/minisign", {"-V", "-p", (keys / "key.pub").string(), "-m", package});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

}  // namespace
}  // namespace nuvari::testing
