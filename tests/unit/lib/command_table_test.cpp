/*
 * Pins the two command tables, one for organizations and one for personal use: their sizes, how a
 * name is looked up, and what single entries declare about their arguments and the way they run.
 * The tests read the tables directly or through `find_command` and run no command.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/command_table.h"

namespace nuvari {
namespace {

// A new organization command changes both counts of 22 here.
TEST(CommandTable, HoldsTwentyTwoAndFourDistinctCommands) {
  EXPECT_EQ(organization_commands().size(), 22u);
  EXPECT_EQ(personal_commands().size(), 4u);
  std::set<std::string_view> names;
  for (const auto& command : organization_commands()) names.insert(command.name);
  // The set drops duplicates, so one repeated name would leave 21.
  EXPECT_EQ(names.size(), 22u);
  // Each personal command must also be in the organization table.
  for (const auto& command : personal_commands()) EXPECT_TRUE(names.contains(command.name)) << command.name;
}

TEST(CommandTable, MatchesNamesExactly) {
  struct Case {
    const char* name;
    bool organization;
    bool personal;
  };
  // The near misses differ from a real name by one capital, a trailing space, a missing last
  // letter or an added underscore, so a lookup by prefix or without regard to case would fail
  // here.
  const Case cases[] = {
      {"tray_quit", true, true},
      {"open_external", true, true},
      {"tray_get_launch_mode", true, true},
      {"tray_set_panel_height", true, true},
      {"get_metadata", true, false},
      {"connect_with_organization_code", true, false},
      {"Tray_quit", false, false},
      {"tray_quit ", false, false},
      {"tray_qui", false, false},
      {"", false, false},
      {"plugin:event|listen", false, false},
      {"connect_with_organization_code_", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_command(organization_commands(), c.name) != nullptr, c.organization) << c.name;
    EXPECT_EQ(find_command(personal_commands(), c.name) != nullptr, c.personal) << c.name;
  }
}

TEST(CommandTable, DeclaresArgumentsAndHowEachRuns) {
  const auto* update_begin = find_command(organization_commands(), "update_install_begin");
  ASSERT_NE(update_begin, nullptr);
  EXPECT_EQ(update_begin->run, CommandRun::kAtOnce);
  // Checks the last slot read below before it is dereferenced. The order of the three keys is part
  // of what is tested.
  ASSERT_TRUE(update_begin->injected[2]);
  EXPECT_EQ(update_begin->injected[0]->key, "gate");
  EXPECT_EQ(update_begin->injected[1]->key, "authState");
  EXPECT_EQ(update_begin->injected[2]->key, "connectorState");

  const auto* connect = find_command(organization_commands(), "connect_with_organization_code");
  ASSERT_NE(connect, nullptr);
  // Runs as a task, unlike `update_install_begin` above, which runs at once.
  EXPECT_EQ(connect->run, CommandRun::kTask);
  ASSERT_TRUE(connect->page_argument);
  EXPECT_EQ(connect->page_argument->key, "code");
  EXPECT_EQ(connect->page_argument->type, PageArgumentType::kString);

  const auto* height = find_command(personal_commands(), "tray_set_panel_height");
  ASSERT_NE(height, nullptr);
  EXPECT_EQ(height->page_argument->type, PageArgumentType::kNumber);
}

}  // namespace
}  // namespace nuvari
